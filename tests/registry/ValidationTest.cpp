/*
 * Checks the four item validators, CheckProxyServer, CheckPortMapper, CheckDomainResolver and
 * CheckAccessRestriction, against tables of inputs paired with the single message each call must
 * raise. Each table row calls one validator through the fixture, and expectMessages compares both
 * the returned flag and what takeErrors answers. Within one validator, each row's inputs are
 * chosen so that every earlier check passes and only the named one fails, which pins down the
 * order in which the fields are tested. A last case shows that while the form is starting, the
 * message goes to the log instead of the error list.
 */
#include <gtest/gtest.h>

#include <functional>

#include "RegistryFixture.h"
#include "registry/Items.h"

// Each case: the routine's call and the one message it shows (empty: it passes).
namespace {

// One table row: a call that answers whether the input passed, and the one message it must raise,
// where an empty message means the call must pass and raise nothing.
struct Case {
    std::function<bool()> check;
    std::string message;
};

}  // namespace

// Adds a table runner to the registry fixture, whose takeErrors answers the messages the
// validators raised.
class ValidationTest : public RegistryFixture {
protected:
    // N is deduced from the array that is passed, so each table is written as a plain braced list
    // with no count kept beside it.
    template <size_t N>
    void expectMessages(const Case (&cases)[N]) {
        for (size_t i = 0; i < N; ++i) {
            // A failing row is reported with its index in the table, because the lambdas
            // themselves print nothing useful.
            SCOPED_TRACE(i);
            const Case& c = cases[i];
            // The flag and the message must agree: true exactly when no message is expected.
            EXPECT_EQ(c.check(), c.message.empty());
            // Exactly one message is allowed per failing call, so a validator that reported a
            // second field, or repeated its first, would fail here.
            EXPECT_EQ(takeErrors(), c.message.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{c.message});
        }
    }
};

// A blank or control-only name counts as not specified. The reserved name matches in any letter
// case. The address must be a literal IP, so "localhost" is refused. Port 0 and 65536 fall outside
// the range, while "$FFFF" is accepted. For the port mapper, a target that is the listening
// address and port is refused: "$50" is 80 in hexadecimal, an IPv4-mapped loopback matches "::",
// and a wildcard listener matches any 127.x target. The access restriction port accepts 0.
TEST_F(ValidationTest, FirstFailingTestIsReportedWithItsMessage) {
    const Case cases[] = {
        {[] { return CheckProxyServer("Web", "0.0.0.0", "1080", "", ""); }, ""},
        {[] { return CheckProxyServer(" \t\x01", "bad", "0", "", ""); },
         "Proxy server name not specified"},
        {[] { return CheckProxyServer("QuorVane", "bad", "0", "", ""); },
         "Proxy server name is reserved: QuorVane"},
        {[] { return CheckProxyServer("Web", "localhost", "0", "", ""); },
         "Invalid proxy server IP address specified: localhost"},
        {[] { return CheckProxyServer("Web", "::", "0", "", ""); },
         "Invalid proxy server port number specified: 0"},
        {[] { return CheckProxyServer("Web", "::1", "65536", "", ""); },
         "Invalid proxy server port number specified: 65536"},
        {[] { return CheckProxyServer("Web", "::1", "$FFFF", "", ""); },
         ""},  // read as the creation reads it

        {[] { return CheckProxyServer("Web", "::1", "1", " user ", " pass "); }, ""},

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
    // Runs every row in order, so a failure names the row by its index.
    expectMessages(cases);
}

// A text with a line break would break the settings file's lines, another control
// character or a name's outer blank would not come back as it went: each is refused with
// the field's message, after the tests before it.
TEST_F(ValidationTest, TextsTheSettingsFileCannotHoldAreRefused) {
    // In the proxy rows, a bad user name with port 0 still reports the port first. The user name
    // and password messages leave out the text they refused. An access restriction target with a
    // line break is reported before its bad port "x".
    const Case cases[] = {
        {[] { return CheckProxyServer("B\nx", "::", "0", "", ""); },
         "Invalid proxy server name specified: B\nx"},
        {[] { return CheckProxyServer("Web ", "::", "1", "", ""); },
         "Invalid proxy server name specified: Web "},
        {[] {
             // The leading blank is not stripped before the reserved-name check, so this name
             // fails as invalid rather than as reserved.
             return CheckProxyServer(" quorvane", "::", "1", "", "");
         },  // not trimmed as reserved
         "Invalid proxy server name specified:  quorvane"},
        {[] { return CheckProxyServer("Web", "127.0.0.1\n", "1", "", ""); },
         "Invalid proxy server IP address specified: 127.0.0.1\n"},
        {[] { return CheckProxyServer("Web", "::", "0", "a\rb", ""); },
         "Invalid proxy server port number specified: 0"},
        {[] { return CheckProxyServer("Web", "::", "1", "a\rb", "p\n"); },
         "Invalid proxy server user name specified"},
        {[] { return CheckProxyServer("Web", "::", "1", "a b", "p\x01q"); },
         "Invalid proxy server password specified"},

        {[] { return CheckPortMapper("B\nx", "127.0.0.1", "80", "10.0.0.1", "80"); },
         "Invalid port mapper name specified: B\nx"},
        {[] { return CheckPortMapper(" M", "127.0.0.1", "80", "10.0.0.1", "80"); },
         "Invalid port mapper name specified:  M"},
        {[] { return CheckPortMapper("M", "127.0.0.1", "80", "example.org\r\n", "80"); },
         "Invalid port mapper IP address or domain specified: example.org\r\n"},

        {[] { return CheckDomainResolver("example.org\t"); },
         "Invalid domain resolver name specified: example.org\t"},
        {[] { return CheckDomainResolver("example.org "); },
         "Invalid domain resolver name specified: example.org "},

        {[] { return CheckAccessRestriction("R\x1b", "0.0.0.0", "0", "a", "0"); },
         "Invalid access restriction name specified: R\x1b"},
        {[] { return CheckAccessRestriction("R", "0.0.0.0", "0", "a\x7f", "0"); },
         "Invalid access restriction IP address or domain specified: a\x7f"},
        {[] { return CheckAccessRestriction("R", "0.0.0.0", "0", "a\nb", "x"); },
         "Invalid access restriction IP address or domain specified: a\nb"},
    };
    // Uses the same runner as the first table, so each row is again checked for a matching flag
    // and exactly one message.
    expectMessages(cases);
}

// With FStart set, a refused input still answers false, but its message becomes a log line tagged
// "[Main] " and nothing reaches takeErrors.
TEST_F(ValidationTest, DuringStartUpTheMessageIsALogLine) {
    form->FStart = true;
    EXPECT_FALSE(CheckDomainResolver("127.0.0.1"));
    EXPECT_TRUE(takeErrors().empty());
    EXPECT_EQ(
        Texts(),
        (std::vector<std::string>{"[Main] Invalid domain resolver name specified: 127.0.0.1"}));
}
