#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/Address.h"
#include "support/Fixtures.h"

TEST(Address, TextTests) {
    struct Case {
        std::string text;
        bool v4 = false, v6 = false, zero = false;
    } cases[] = {
        {.text = "192.168.1.1", .v4 = true},
        {.text = "999.1.1.1", .v4 = true},
        {.text = "1.2.3"},
        {.text = "1.2.3.4.5"},
        {.text = " 1.2.3.4"},
        {.text = "1.2.3.4 "},
        {.text = "1.2.3.4\n"},
        {.text = "1234.1.1.1"},
        {.text = "::1", .v6 = true},
        {.text = "FE80::1", .v6 = true},
        {.text = "ff", .v6 = true},
        {.text = "cafe", .v6 = true},
        {.text = ":"},
        {.text = "::ffff:1.2.3.4"},
        {.text = std::string(40, 'a')},
        {.text = std::string(39, 'a'), .v6 = true},
        {.text = "fe80::1%eth0"},
        {.text = ""},
        {.text = "0.0.0.0", .v4 = true, .zero = true},
        {.text = "::", .v6 = true, .zero = true},
        {.text = "0:0:0:0:0:0:0:0", .v6 = true},
        {.text = "00.0.0.0", .v4 = true},
        {.text = "example.com"},
        {.text = std::string("1.2.3.4\0", 8)},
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
        bool allowZero = false;
        bool ok;
    } cases[] = {
        {.text = "1", .ok = true},
        {.text = "65535", .ok = true},
        {.text = "0", .ok = false},
        {.text = "0", .allowZero = true, .ok = true},
        {.text = "65536", .allowZero = true, .ok = false},
        {.text = "-1", .allowZero = true, .ok = false},
        {.text = "", .allowZero = true, .ok = false},
        {.text = "80 ", .allowZero = true, .ok = false},
        {.text = "  80", .ok = true},
        {.text = "+80", .ok = true},
        {.text = "$50", .ok = true},
        {.text = "0x50", .ok = true},
        {.text = "port", .allowZero = true, .ok = false},
        {.text = "$10000", .allowZero = true, .ok = false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPortRange(c.text, c.allowZero), c.ok) << '"' << c.text << '"';
}

TEST(Address, ByteToSize) {
    struct Case {
        int64_t bytes;
        bool perSecond = false;
        const char* text;
    } cases[] = {
        {.bytes = 0, .text = "0 B"},
        {.bytes = 1023, .text = "1023 B"},
        {.bytes = 1024, .text = "1024 B"},
        {.bytes = 1025, .text = "1 KB"},
        {.bytes = 1536, .text = "1.5 KB"},
        {.bytes = 1152, .text = "1.13 KB"},
        {.bytes = 10000, .text = "9.77 KB"},
        {.bytes = 1048575, .text = "1024 KB"},
        {.bytes = 1048576, .text = "1024 KB"},
        {.bytes = 1048577, .text = "1 MB"},
        {.bytes = 10000000, .text = "9.54 MB"},
        {.bytes = 5LL * 1024 * 1024 * 1024, .text = "5 GB"},
        {.bytes = INT64_MAX, .text = "8 EB"},
        {.bytes = 2048, .perSecond = true, .text = "2 KB/s"},
        {.bytes = 1664, .perSecond = true, .text = "1.63 KB/s"},
        {.bytes = 0, .perSecond = true, .text = "0 B/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(ByteToSize(c.bytes, c.perSecond), c.text) << c.bytes;
}

TEST(Address, ScaledSettingHoldsTo32Bits) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max(),
                      kMin = std::numeric_limits<int32_t>::min();
    struct Case {
        int32_t value, unit, scaled;
    } cases[] = {
        {64, 1024, 65536},           {5, 1000, 5000},       {0, 1024, 0},
        {2097151, 1024, 2147482624}, {4194304, 1024, kMax}, {3000000, 1000, kMax},
        {-3000000, 1000, kMin},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scaledSetting(c.value, c.unit), c.scaled) << c.value << " x " << c.unit;
}

TEST(Address, ByteToSizeUsesTheLocaleSeparator) {
    // Machines rarely have a decimal-comma locale installed: build one in a temporary
    // folder from the system's locale sources when they are there.
    fixtures::TempFolder folder;
    const std::string build =
        "localedef -i de_DE -f UTF-8 " + folder.Slash() + "de_DE.UTF-8 >/dev/null 2>&1";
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
        {59, "00:00:00"},    {60, "00:00:01"},    {3600, "00:01:00"},
        {86399, "00:23:59"}, {90061, "01:01:01"}, {8640000, "100:00:00"},
    };
    const TDateTime start = TDateTime::Now();
    for (const auto& c : cases) {
        EXPECT_EQ(GetUptime(start, start.AddSeconds(c.seconds)), c.text) << c.seconds;
        EXPECT_EQ(GetUptime(start.AddSeconds(c.seconds), start), c.text) << "reversed";
    }
    EXPECT_EQ(GetUptime(TDateTime::Now()), "00:00:00");
}
