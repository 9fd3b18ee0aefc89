/*
 * Headers are found by name, without regard to case, by comparing the text before a line's first
 * colon with the blanks around it trimmed; a line without a colon never matches. Values and
 * SetValue act on the first matching line, while ValueList and Remove act on every one.
 * HasBlankAroundName and TrimNames look at the raw line text instead. Text serializes the block.
 */
#include "proxy/HeaderList.h"

#include <strings.h>

#include <algorithm>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool hasName(std::string_view line, std::string_view name) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view lineName = trimBlanks(line.substr(0, colon));
    // The equal-size test comes first, so strncasecmp compares whole names: " Host :" matches
    // "host", but "Hosts:" does not.
    return lineName.size() == name.size() &&
           ::strncasecmp(lineName.data(), name.data(), name.size()) == 0;
}

}  // namespace

std::optional<size_t> TIdHeaderList::indexOf(std::string_view name) const {
    for (size_t i = 0; i < Lines.size(); ++i)
        if (hasName(Lines[i], name)) return i;
    return std::nullopt;
}

std::string TIdHeaderList::Values(std::string_view name) const {
    const auto index = indexOf(name);
    if (!index) return {};
    const std::string_view line = Lines[*index];
    // Only the first colon splits, so "Host: a:8080" gives "a:8080".
    return std::string(trimBlanks(line.substr(line.find(':') + 1)));
}

std::vector<std::string_view> TIdHeaderList::ValueList(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const std::string& line : Lines)
        if (hasName(line, name))
            values.push_back(trimBlanks(std::string_view(line).substr(line.find(':') + 1)));
    return values;
}

void TIdHeaderList::SetValue(std::string_view name, std::string_view value) {
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    // The line takes the name as passed, so its case may differ from the line it replaces; later
    // lines with the same name stay.
    line.append(name).append(": ").append(value);
    if (const auto index = indexOf(name))
        Lines[*index] = std::move(line);
    else
        Lines.push_back(std::move(line));
}

void TIdHeaderList::Remove(std::string_view name) {
    std::erase_if(Lines, [name](const std::string& line) { return hasName(line, name); });
}

bool TIdHeaderList::HasBlankAroundName(size_t from) const {
    return std::any_of(Lines.begin() + std::min(from, Lines.size()), Lines.end(),
                       [](std::string_view line) {
                           const size_t colon = line.find(':');
                           // A colon at the very start is excluded; "Host :x" and " Host:x" both
                           // count.
                           return (!line.empty() && isBlank(line.front())) ||
                                  (colon != line.npos && colon > 0 && isBlank(line[colon - 1]));
                       });
}

void TIdHeaderList::TrimNames(size_t from) {
    for (size_t i = from; i < Lines.size(); ++i) {
        std::string& line = Lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view name = trimBlanks(std::string_view(line).substr(0, colon));
        // name.size() differs from colon only when blanks were trimmed; " Host : x" becomes "Host:
        // x", since the rest from the colon is kept as it is.
        if (name.size() != colon) line = std::string(name) + line.substr(colon);
    }
}

std::string TIdHeaderList::Text() const {
    // Two bytes per line for CR LF, plus two for the closing empty line; an empty list gives just
    // "\r\n".
    size_t size = 2;
    for (const auto& line : Lines) size += line.size() + 2;
    std::string text;
    text.reserve(size);
    for (const auto& line : Lines) text.append(line).append("\r\n");
    text.append("\r\n");
    return text;
}
