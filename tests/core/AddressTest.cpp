#include "core/Address.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <limits>
#include <string>

#include "support/Fixtures.h"

TEST(Address, TextTests) {
    struct Case {
        std::string text;
        bool v4, v6, zero;
    } cases[] = {
        {"192.168.1.1", true, false, false},  {"999.1.1.1", true, false, false},
        {"1.2.3", false, false, false},       {"1.2.3.4.5", false, false, false},
        {" 1.2.3.4", false, false, false},    {"1.2.3.4 ", false, false, false},
        {"1.2.3.4\n", false, false, false},   {"1234.1.1.1", false, false, false},
        {"::1", false, true, false},          {"FE80::1", false, true, false},
        {"ff", false, true, false},           {"cafe", false, true, false},
        {":", false, false, false},           {"::ffff:1.2.3.4", false, false, false},
        {std::string(40, 'a'), false, false, false},
        {std::string(39, 'a'), false, true, false},
        {"fe80::1%eth0", false, false, false}, {"", false, false, false},
        {"0.0.0.0", true, false, true},       {"::", false, true, true},
        {"0:0:0:0:0:0:0:0", false, true, false}, {"00.0.0.0", true, false, false},
        {"example.com", false, false, false}, {std::string("1.2.3.4\0", 8), false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsIPv4(c.text), c.v4) << c.text;
        EXPECT_EQ(IsIPv6(c.text), c.v6) << c.text;
        EXPECT_EQ(IsIPv46(c.text), c.v4 || c.v6) << c.text;
        EXPECT_EQ(IsZeroIPv46(c.text), c.zero) << c.text;
    }
}

TEST(Address, PortRange) {
    struct Case {
        const char* text;
        bool allowZero, ok;
    } cases[] = {
        {"1", false, true},      {"65535", false, true}, {"0", false, false}, {"0", true, true},
        {"65536", true, false},  {"-1", true, false},    {"", true, false},   {"80 ", true, false},
        {"  80", false, true},   {"+80", false, true},   {"$50", false, true}, {"0x50", false, true},
        {"port", true, false},   {"$10000", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPortRange(c.text, c.allowZero), c.ok) << '"' << c.text << '"';
}

TEST(Address, ByteToSize) {
    struct Case {
        int64_t bytes;
        bool perSecond;
        const char* text;
    } cases[] = {
        {0, false, "0 B"},
        {1023, false, "1023 B"},
        {1024, false, "1024 B"},
        {1025, false, "1 KB"},
        {1536, false, "1.5 KB"},
        {1152, false, "1.13 KB"},
        {10000, false, "9.77 KB"},
        {1048575, false, "1024 KB"},
        {1048576, false, "1024 KB"},
        {1048577, false, "1 MB"},
        {10000000, false, "9.54 MB"},
        {5LL * 1024 * 1024 * 1024, false, "5 GB"},
        {INT64_MAX, false, "8 EB"},
        {2048, true, "2 KB/s"},
        {1664, true, "1.63 KB/s"},
        {0, true, "0 B/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(ByteToSize(c.bytes, c.perSecond), c.text) << c.bytes;
}

TEST(Address, ScaledSettingHoldsTo32Bits) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
    struct Case {
        int32_t value, unit, scaled;
    } cases[] = {
        {64, 1024, 65536}, {5, 1000, 5000}, {0, 1024, 0}, {2097151, 1024, 2147482624},
        {4194304, 1024, kMax}, {3000000, 1000, kMax}, {-3000000, 1000, kMin},
    };
    for (const Case& c : cases) EXPECT_EQ(ScaledSetting(c.value, c.unit), c.scaled) << c.value << " x " << c.unit;
}

TEST(Address, ByteToSizeUsesTheLocaleSeparator) {
    // Machines rarely have a decimal-comma locale installed: build one in a temporary
    // folder from the system's locale sources when they are there.
    fixtures::TempFolder folder;
    const std::string build = "localedef -i de_DE -f UTF-8 " + folder.Slash() +
                              "de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(build.c_str()) == 0) ::setenv("LOCPATH", folder.Path().c_str(), 1);
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma on this machine";
    const std::string text = ByteToSize(1536, false);
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
    EXPECT_EQ(text, "1,5 KB");
}

TEST(Address, GetUptime) {
    struct Case {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {59, "00:00:00"},        {60, "00:00:01"},        {3600, "00:01:00"},
        {86399, "00:23:59"},     {90061, "01:01:01"},     {8640000, "100:00:00"},
    };
    const TDateTime start = TDateTime::Now();
    for (const auto& c : cases) {
        EXPECT_EQ(GetUptime(start, start.AddSeconds(c.seconds)), c.text) << c.seconds;
        EXPECT_EQ(GetUptime(start.AddSeconds(c.seconds), start), c.text) << "reversed";
    }
    EXPECT_EQ(GetUptime(TDateTime::Now()), "00:00:00");
}
