#pragma once
// Regular expressions (PCRE2): compiled once, matched from any thread.

#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

class TRegEx {
public:
    // Throws std::invalid_argument when the pattern does not compile.
    explicit TRegEx(std::string_view pattern, bool caseless = false);
    ~TRegEx();
    TRegEx(const TRegEx&) = delete;
    TRegEx& operator=(const TRegEx&) = delete;

    bool IsMatch(std::string_view subject) const;
    // On a match, groups holds the whole match first, then each capture group.
    bool Match(std::string_view subject, std::vector<std::string>& groups) const;

private:
    pcre2_real_code_8* code_;
};
