// TRegEx compiles a pattern once in UTF mode, optionally caseless, and attempts JIT compilation.
// IsMatch uses a reusable per-thread match block; Match allocates a block sized for the pattern so
// it can read every capture offset.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/RegEx.h"

#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

// One match block per thread, shared by every pattern: matching allocates nothing.
pcre2_match_data* threadMatchData() {
    // Created on a thread's first match and freed when that thread ends.
    thread_local MatchData data(pcre2_match_data_create(64, nullptr));
    if (!data) throw std::bad_alloc();
    return data.get();
}

}  // namespace

TRegEx::TRegEx(std::string_view pattern, bool caseless) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | (caseless ? PCRE2_CASELESS : 0), &error, &offset, nullptr);
    if (!code_) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        // offset is where in the pattern compilation failed.
        throw std::invalid_argument("Invalid regular expression at " + std::to_string(offset) +
                                    ": " + reinterpret_cast<const char*>(message));
    }
    // The result is ignored: without JIT, pcre2_match still matches, only more slowly.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

TRegEx::~TRegEx() { pcre2_code_free(code_); }

bool TRegEx::IsMatch(std::string_view subject) const {
    // A zero result, meaning the block had too few slots for the offsets, still counts as a match
    // here.
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                       threadMatchData(), nullptr) >= 0;
}

bool TRegEx::Match(std::string_view subject, std::vector<std::string>& groups) const {
    groups.clear();
    // Sized from the pattern, so the offsets of every group fit.
    MatchData data(pcre2_match_data_create_from_pattern(code_, nullptr));
    if (!data) throw std::bad_alloc();
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               0, 0, data.get(), nullptr);
    if (rc < 0) return false;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    // rc is one more than the highest group that took part; an unset group below it gives an empty
    // text, so "(a)|(b)" on "b" gives "b", "", "b".
    for (int i = 0; i < rc; ++i) {
        const PCRE2_SIZE start = ovector[2 * i], end = ovector[2 * i + 1];
        groups.emplace_back(start == PCRE2_UNSET ? std::string_view{}
                                                 : subject.substr(start, end - start));
    }
    return true;
}
