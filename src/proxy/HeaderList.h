#pragma once
// An HTTP header block as received: lines in their order, a header found by name
// without regard to case, set in place or appended as "Name: value".
//
// Threads: belongs to one connection's thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TIdHeaderList {
public:
    std::vector<std::string> Lines;

    void Clear() { Lines.clear(); }
    void Add(std::string line) { Lines.push_back(std::move(line)); }
    size_t Count() const { return Lines.size(); }

    // The value of the first line with this name, blanks around it trimmed; empty when
    // there is none.
    std::string Values(std::string_view name) const;
    bool Has(std::string_view name) const { return indexOf(name).has_value(); }
    // The values of every line with this name, in order, blanks around each trimmed.
    std::vector<std::string_view> ValueList(std::string_view name) const;
    // Replaces the first line with this name, or appends one.
    void SetValue(std::string_view name, std::string_view value);
    // Drops every line with this name.
    void Remove(std::string_view name);

    // Names are read here without the blanks around them, which another reader may take
    // otherwise: a line that begins with a blank (an old-style continuation of the line
    // before) or has one before its colon. Both look at the lines from `from` on.
    bool HasBlankAroundName(size_t from) const;
    // Removes the blanks around each name (the text before a colon), so that the lines
    // read the same everywhere.
    void TrimNames(size_t from);

    // The lines, each followed by CR LF, then the empty line that ends the block.
    std::string Text() const;

private:
    std::optional<size_t> indexOf(std::string_view name) const;
};
