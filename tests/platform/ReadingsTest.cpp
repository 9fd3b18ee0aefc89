/*
 * Tests the readers that turn text into values. A strict 32-bit reader gives nothing on bad text
 * or overflow, and a saturating variant clamps instead. readNumber falls back to a default, and
 * readSwitch reads a boolean.
 */
#include <gtest/gtest.h>

#include "platform/Readings.h"

// Leading spaces are skipped, but a tab or a trailing space is not. $, x, X, 0x and 0X each mark
// hexadecimal, so "$50" and "0x50" both give 80, and a sign may come before the prefix, so "-$10"
// gives -16.
TEST(Readings, Int32) {
    struct Case {
        const char* text;
        std::optional<int32_t> value;
    } cases[] = {
        {"0", 0},
        {"80", 80},
        {"  80", 80},
        {"+80", 80},
        {"-80", -80},
        {"$50", 80},
        {"x50", 80},
        {"X50", 80},
        {"0x50", 80},
        {"0X50", 80},
        {"$ff", 255},
        {"-$10", -16},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", {}},
        {"-2147483649", {}},
        {"", {}},
        {" ", {}},
        {"+", {}},
        {"$", {}},
        {"0x", {}},
        {"80 ", {}},
        {"8 0", {}},
        {"80a", {}},
        {"abc", {}},
        {"\t80", {}},
        {"99999999999999999999", {}},
        {"1.5", {}},
    };
    // The text is quoted in the failure message so that leading or trailing blanks show.
    for (const auto& c : cases) EXPECT_EQ(readInt32(c.text), c.value) << '"' << c.text << '"';
}

// Numbers out of range clamp to INT32_MAX or INT32_MIN according to their sign, hexadecimal ones
// included, while text that is no number still gives nothing.
TEST(Readings, Int32SaturatedTakesTheNearerEnd) {
    struct Case {
        const char* text;
        std::optional<int32_t> value;
    } cases[] = {
        {"80", 80},
        {"2147483648", INT32_MAX},
        {"-2147483649", INT32_MIN},
        {"99999999999999999999", INT32_MAX},
        {"-99999999999999999999", INT32_MIN},
        {"$FFFFFFFFFF", INT32_MAX},
        {"99999999999x", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readInt32Saturated(c.text), c.value) << '"' << c.text << '"';
}

TEST(Readings, NumberFallsBackToDefault) {
    // The default comes back whenever the text does not read as a number, empty text included.
    EXPECT_EQ(readNumber("15", 5), 15);
    EXPECT_EQ(readNumber("", 5), 5);
    EXPECT_EQ(readNumber("many", 5), 5);
}

// Any number reads as a switch, nonzero being true. "true" and "false" match in any case, and
// empty or any other text, even " true", gives the default.
TEST(Readings, Switch) {
    struct Case {
        const char* text;
        bool def, value;
    } cases[] = {
        {.text = "1", .def = false, .value = true},
        {.text = "0", .def = true, .value = false},
        {.text = "-3", .def = false, .value = true},
        {.text = "$0", .def = true, .value = false},
        {.text = "True", .def = false, .value = true},
        {.text = "tRuE", .def = false, .value = true},
        {.text = "FALSE", .def = true, .value = false},
        {.text = "", .def = true, .value = true},
        {.text = "", .def = false, .value = false},
        {.text = "yes", .def = false, .value = false},
        {.text = "on", .def = true, .value = true},
        {.text = " true", .def = false, .value = false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readSwitch(c.text, c.def), c.value) << '"' << c.text << "\" default " << c.def;
}
