/*
 * Tests TRegEx matching, capture groups, case-insensitive patterns, rejection of bad patterns, and
 * one compiled pattern used from several threads at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/RegEx.h"

TEST(RegEx, MatchesAndCaptures) {
    const TRegEx re(R"(^(\d+)\.(\d+)$)");
    EXPECT_TRUE(re.IsMatch("10.20"));
    EXPECT_FALSE(re.IsMatch("10.x"));
    std::vector<std::string> groups;
    ASSERT_TRUE(re.Match("10.20", groups));
    // Match fills groups with the whole match first, then each capture in order.
    EXPECT_EQ(groups, (std::vector<std::string>{"10.20", "10", "20"}));
    EXPECT_FALSE(re.Match("nope", groups));
    // A failed Match leaves groups empty instead of keeping the earlier captures.
    EXPECT_TRUE(groups.empty());
}

TEST(RegEx, CaselessAndBadPatterns) {
    EXPECT_TRUE(TRegEx("^abc$", true).IsMatch("ABC"));
    EXPECT_FALSE(TRegEx("^abc$").IsMatch("ABC"));
    // A pattern that does not compile throws std::invalid_argument from the constructor.
    EXPECT_THROW(TRegEx("(unclosed"), std::invalid_argument);
    EXPECT_FALSE(TRegEx("^.+$").IsMatch("\xff\xfe"));  // not UTF-8: no match, no crash
}

TEST(RegEx, OnePatternMatchesFromManyThreads) {
    const TRegEx re(R"(^[0-9a-f]{4}$)", true);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int n = 0; n < 5000; ++n)
                if (!re.IsMatch("BEEF") || re.IsMatch("BEEFS")) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}
