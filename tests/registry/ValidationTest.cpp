#include <gtest/gtest.h>

#include <functional>

#include "RegistryFixture.h"
#include "registry/Items.h"

using ValidationTest = RegistryFixture;

// Each case: the routine's call and the one message it shows (empty: it passes).
TEST_F(ValidationTest, FirstFailingTestIsReportedWithItsMessage) {
    struct Case {
        std::function<bool()> check;
        std::string message;
    } cases[] = {
        {[] { return CheckProxyServer("Web", "0.0.0.0", "1080"); }, ""},
        {[] { return CheckProxyServer(" \t\x01", "bad", "0"); }, "Proxy server name not specified"},
        {[] { return CheckProxyServer("QuorVane", "bad", "0"); },
         "Proxy server name is reserved: QuorVane"},
        {[] { return CheckProxyServer(" quorvane", "::", "1"); }, ""},  // not trimmed for this test
        {[] { return CheckProxyServer("Web", "localhost", "0"); },
         "Invalid proxy server IP address specified: localhost"},
        {[] { return CheckProxyServer("Web", "::", "0"); },
         "Invalid proxy server port number specified: 0"},
        {[] { return CheckProxyServer("Web", "::1", "65536"); },
         "Invalid proxy server port number specified: 65536"},
        {[] { return CheckProxyServer("Web", "::1", "$FFFF"); },
         ""},  // read as the creation reads it

        {[] { return CheckPortMapper("", "x", "0", "", "0"); }, "Port mapper name not specified"},
        {[] { return CheckPortMapper("quorvane", "x", "0", "", "0"); },
         "Port mapper name is reserved: quorvane"},
        {[] { return CheckPortMapper("M", "x", "0", "", "0"); },
         "Invalid port mapper IP address specified: x"},
        {[] { return CheckPortMapper("M", "127.0.0.1", "0", "", "0"); },
         "Invalid port mapper IP address or domain specified: "},
        {[] { return CheckPortMapper("M", "127.0.0.1", "0", " ", "0"); },
         "Invalid port mapper port number specified: 0"},
        {[] { return CheckPortMapper("M", "127.0.0.1", "80", " ", "0"); },
         "Invalid port mapper port number specified: 0"},
        {[] { return CheckPortMapper("M", "127.0.0.1", "80", "example.org", "8080"); }, ""},
        // Its own listening address and port: every connection would come back to it.
        {[] { return CheckPortMapper("M", "127.0.0.1", "80", "127.0.0.1", "$50"); },
         "Invalid port mapper port number specified: $50"},
        {[] { return CheckPortMapper("M", "::", "80", "::ffff:7f00:1", "80"); },
         "Invalid port mapper port number specified: 80"},
        {[] { return CheckPortMapper("M", "0.0.0.0", "80", "127.0.0.2", "80"); },
         "Invalid port mapper port number specified: 80"},
        {[] { return CheckPortMapper("M", "0.0.0.0", "80", "0.0.0.0", "80"); },
         "Invalid port mapper port number specified: 80"},
        {[] { return CheckPortMapper("M", "127.0.0.1", "80", "127.0.0.2", "80"); }, ""},
        {[] { return CheckPortMapper("M", "0.0.0.0", "80", "::1", "80"); }, ""},  // IPv4 only
        {[] { return CheckPortMapper("M", "0.0.0.0", "80", "198.51.100.1", "80"); }, ""},
        {[] { return CheckPortMapper("M", "0.0.0.0", "80", "127.0.0.1", "81"); }, ""},

        {[] { return CheckDomainResolver(" "); }, "Domain resolver name not specified"},
        {[] { return CheckDomainResolver("QUORVANE"); },
         "Domain resolver name is reserved: QUORVANE"},
        {[] { return CheckDomainResolver("10.0.0.1"); },
         "Invalid domain resolver name specified: 10.0.0.1"},
        {[] { return CheckDomainResolver("::"); }, "Invalid domain resolver name specified: ::"},
        {[] { return CheckDomainResolver("example.org"); }, ""},

        {[] { return CheckAccessRestriction("", "", "", "", ""); },
         "Access restriction name not specified"},
        {[] { return CheckAccessRestriction("quorVANE", "", "", "", ""); },
         "Access restriction name is reserved: quorVANE"},
        {[] { return CheckAccessRestriction("R", "", "", "", ""); },
         "Invalid access restriction IP address specified: "},
        {[] { return CheckAccessRestriction("R", "0.0.0.0", "", "", ""); },
         "Invalid access restriction IP address or domain specified: "},
        {[] { return CheckAccessRestriction("R", "0.0.0.0", "-1", "a", ""); },
         "Invalid access restriction port number specified: -1"},
        {[] { return CheckAccessRestriction("R", "0.0.0.0", "0", "a", "x"); },
         "Invalid access restriction port number specified: x"},
        {[] { return CheckAccessRestriction("R", "0.0.0.0", "0", "a", "0"); },
         ""},  // 0 is any port
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        EXPECT_EQ(c.check(), c.message.empty());
        EXPECT_EQ(takeErrors(), c.message.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{c.message});
    }
}

TEST_F(ValidationTest, DuringStartUpTheMessageIsALogLine) {
    form->FStart = true;
    EXPECT_FALSE(CheckDomainResolver("127.0.0.1"));
    EXPECT_TRUE(takeErrors().empty());
    EXPECT_EQ(
        Texts(),
        (std::vector<std::string>{"[Main] Invalid domain resolver name specified: 127.0.0.1"}));
}
