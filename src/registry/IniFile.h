#pragma once
// The settings file's INI document, and the whole-file reads and writes it is made of.
// Plain values, main thread.
//
// Reading: a leading byte-order mark is skipped; every line is stripped of blanks; empty
// lines and lines beginning with ";" are ignored; "[name]" opens a section (a name that
// repeats an earlier section's adds nothing: its lines are ignored); "key=value" lines,
// split at the first "=", belong to the section above; lines above the first header and
// lines without "=" are ignored. Section names are matched exactly, keys in any case.
// Writing: the byte-order mark, then per section "[name]", one "key=value" per key and an
// empty line, each line ending in one line feed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Exception.h"

QV_DECLARE_EXCEPTION(EFOpenError, Exception);
QV_DECLARE_EXCEPTION(EFCreateError, Exception);

class IniDocument {
public:
    struct Section {
        std::string Name;
        std::vector<std::pair<std::string, std::string>> Keys;

        // The value of the first key line of that name in any letter case, or none.
        std::optional<std::string_view> Find(std::string_view key) const;
        void Write(std::string key, std::string value) {
            Keys.emplace_back(std::move(key), std::move(value));
        }
    };

    static IniDocument Parse(std::string_view text);

    // In the order of their first header.
    const std::vector<Section>& Sections() const { return sections_; }
    // Appends a section; the caller gives each a name of its own.
    Section& AddSection(std::string name);
    void Clear() { sections_.clear(); }

    std::string Text() const;

private:
    std::vector<Section> sections_;
};

// The whole content of the file at path (links followed), or none when there is no
// regular file there. A file that exists but cannot be read raises EFOpenError.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// Replaces the file at path (at the end of its links) with text, readable and writable by
// the owner only. The text goes to a temporary file beside it, reaches the disk, and is
// renamed over the file, so the file holds either its former or its new content whatever
// happens. Raises EFCreateError, with the former file untouched, on any failure.
void writeWholeFileAtomically(const std::filesystem::path& path, std::string_view text);
