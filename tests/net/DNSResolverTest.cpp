/*
 * Drives TIdDNSResolver against a local FakeDnsServer whose callback sees each raw query and
 * returns the reply bytes, or nothing to stay silent. Each test sets Host, Port and sometimes
 * QueryType or WaitingTime, calls Resolve, then checks QueryResult, the thrown EIdDnsResolverError
 * text, or the queries the server recorded. Together they cover answer parsing after a CNAME, AAAA
 * formatting, error codes and malformed replies, timeouts, cancellation through a socket, and
 * unusable server addresses.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/DNSResolver.h"
#include "net/Errors.h"
#include "support/DnsServer.h"

namespace {

using namespace fixtures;

// Each record must have the expected type; only the addresses are returned, in the order
// QueryResult holds them.
std::vector<std::string> Addresses(const TIdDNSResolver& dns, TDNSQueryType type) {
    std::vector<std::string> out;
    for (const auto& r : dns.QueryResult) {
        EXPECT_EQ(r.RecType, type);
        out.push_back(r.IPAddress);
    }
    return out;
}

TEST(DNSResolverTest, AnswerAfterCnameGivesTheAddressRecordsInOrder) {
    FakeDnsServer server("127.0.0.1", [](const Bytes& q) -> std::optional<Bytes> {
        const Bytes target = EncodeName("host.example.test");
        // A type 5 (CNAME) record comes first, so the resolver must read past it to the two type 1
        // (A) records and keep their order.
        return Reply(
            q, 0,
            {{{}, 5, target}, {target, 1, IPv4("192.0.2.7")}, {target, 1, IPv4("10.0.0.255")}});
    });
    TIdDNSResolver dns;
    dns.Host = "127.0.0.1";
    dns.Port = server.Port();
    dns.QueryType = TDNSQueryType::qtA;
    dns.Resolve("www.example.test");
    EXPECT_EQ(Addresses(dns, TDNSQueryType::qtA),
              (std::vector<std::string>{"192.0.2.7", "10.0.0.255"}));

    // One query: recursion desired, the name, type A, class IN.
    const auto queries = server.Queries();
    ASSERT_EQ(queries.size(), 1u);
    const Bytes& q = queries[0];
    // Byte 2 is the high flags byte of the 12-byte header; its lowest bit is the recursion-desired
    // flag.
    EXPECT_EQ(q[2] & 0x01, 1);  // RD
    Bytes question = EncodeName("www.example.test");
    Put16(question, 1);
    Put16(question, 1);
    // The question starts right after the 12-byte header: the encoded name, then type 1 and class
    // 1 as 16-bit values.
    EXPECT_EQ(Bytes(q.begin() + 12, q.end()), question);
}

TEST(DNSResolverTest, AaaaIsWrittenAsEightFullLowerCaseGroups) {
    // The IPv6 server address also shows that the query leaves from an IPv6 socket.
    for (const char* serverIP : {"127.0.0.1", "::1"}) {
        FakeDnsServer server(serverIP, [](const Bytes& q) -> std::optional<Bytes> {
            // The question ends with type (2 bytes) and class (2 bytes), so size - 3 is the low
            // byte of the type.
            EXPECT_EQ(q[q.size() - 3], 28);  // type AAAA
            return Reply(q, 0,
                         {{{}, 1, IPv4("192.0.2.1")},  // not the asked type: passed over
                          {{}, 28, IPv6("2001:DB8:abcd:12::ff")},
                          {{}, 28, IPv6("::1")}});
        });
        TIdDNSResolver dns;
        dns.Host = serverIP;
        dns.Port = server.Port();
        dns.QueryType = TDNSQueryType::qtAAAA;
        dns.Resolve("v6.example.test");
        // Each group is padded to four lower-case digits and no "::" shortening is used: "DB8"
        // becomes "0db8" and "::1" gives seven "0000" groups before "0001".
        EXPECT_EQ(Addresses(dns, TDNSQueryType::qtAAAA),
                  (std::vector<std::string>{"2001:0db8:abcd:0012:0000:0000:0000:00ff",
                                            "0000:0000:0000:0000:0000:0000:0000:0001"}))
            << serverIP;
        EXPECT_EQ(server.Queries().size(), 1u);
    }
}

TEST(DNSResolverTest, ErrorRepliesAndMalformedAnswersRaise) {
    struct Case {
        const char* what;
        std::function<Bytes(const Bytes&)> reply;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"NXDOMAIN", [](const Bytes& q) { return Reply(q, 3, {}); }, "NXDOMAIN"},
        {"SERVFAIL", [](const Bytes& q) { return Reply(q, 2, {}); }, "SERVFAIL"},
        {"REFUSED", [](const Bytes& q) { return Reply(q, 5, {}); }, "REFUSED"},
        {"short address",
         [](const Bytes& q) {
             return Reply(q, 0, {{{}, 1, {1, 2, 3}}});
         },
         "Malformed DNS answer"},
        {"missing record",
         [](const Bytes& q) {
             return Reply(q, 0, {{{}, 1, IPv4("192.0.2.1")}}, 2);
         },
         "Malformed DNS answer"},
        {"overlong record",
         [](const Bytes& q) {
             Bytes r = Reply(q, 0, {{{}, 1, IPv4("192.0.2.1")}});
             // The record ends with its 16-bit length and 4 address bytes, so size - 5 is the
             // length's low byte; 0x40 claims 64 bytes where only 4 follow.
             r[r.size() - 5] = 0x40;  // record length past the end
             return r;
         },
         "Malformed DNS answer"},
        {"bad label",
         [](const Bytes& q) {
             // A first byte of 0x80 has the top bits 10, which is neither a plain label length
             // (00) nor a compression pointer (11).
             return Reply(q, 0, {{{0x80, 0}, 1, IPv4("192.0.2.1")}});
         },
         "Malformed DNS answer"},
    };
    for (const Case& c : cases) {
        FakeDnsServer server("127.0.0.1",
                             [&](const Bytes& q) -> std::optional<Bytes> { return c.reply(q); });
        TIdDNSResolver dns;
        dns.Host = "127.0.0.1";
        dns.Port = server.Port();
        // Pre-filled so the check below shows that a failed Resolve leaves no earlier answer
        // behind.
        dns.QueryResult = {{TDNSQueryType::qtA, "192.0.2.99"}};  // a previous answer
        try {
            dns.Resolve("example.test");
            ADD_FAILURE() << c.what << ": no error";
        } catch (const EIdDnsResolverError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.what << ": " << e.what();
        }
        EXPECT_TRUE(dns.QueryResult.empty()) << c.what;
    }
}

TEST(DNSResolverTest, SilentServerTimesOutAfterTheWaitWithOneQuery) {
    FakeDnsServer server("127.0.0.1", [](const Bytes&) { return std::nullopt; });
    TIdDNSResolver dns;
    dns.Host = "127.0.0.1";
    dns.Port = server.Port();
    // 300 ms; the check allows 10 ms of timer slack below it, and the single recorded query shows
    // no retry is sent.
    dns.WaitingTime = 300;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(dns.Resolve("example.test"), EIdDnsResolverError);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(290));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
    EXPECT_EQ(server.Queries().size(), 1u);
}

// The wait for a silent server ends when the cancelling socket is shut down, and a query
// made after that ends at once.
TEST(DNSResolverTest, ShutDownCancellingSocketEndsTheWait) {
    FakeDnsServer server("127.0.0.1", [](const Bytes&) { return std::nullopt; });
    int cancel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, cancel), 0);
    TIdDNSResolver dns;
    dns.Host = "127.0.0.1";
    dns.Port = server.Port();
    // Sixty seconds, so only the cancelling socket can end the wait within the test.
    dns.WaitingTime = 60000;
    const auto failure = [&] {
        try {
            dns.Resolve("example.test", cancel[0]);
        } catch (const EIdDnsResolverError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    std::string waiting;
    std::thread lookup([&] { waiting = failure(); });
    EXPECT_TRUE(WaitFor([&] { return server.Queries().size() == 1; }));
    ::shutdown(cancel[0], SHUT_RDWR);
    lookup.join();
    EXPECT_EQ(waiting, "DNS query cancelled");
    // The socket stays shut down, so this second Resolve fails at once with the same message.
    EXPECT_EQ(failure(), "DNS query cancelled");
    ::close(cancel[0]);
    ::close(cancel[1]);
}

TEST(DNSResolverTest, ClosedServerPortFailsWithoutWaitingOut) {
    uint16_t port;
    {
        FakeDnsServer gone("127.0.0.1", [](const Bytes&) { return std::nullopt; });
        // The server is gone once the block ends, so nothing listens on this port any more.
        port = gone.Port();
    }
    TIdDNSResolver dns;
    dns.Host = "127.0.0.1";
    dns.Port = port;
    dns.WaitingTime = 60000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(dns.Resolve("example.test"), EIdDnsResolverError);
    // Well under the sixty-second WaitingTime: the failure must come from the closed port, not
    // from running out the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(DNSResolverTest, UnusableServerAddressRaises) {
    // An empty string, a host name, an incomplete dotted address, a bare "ff" and a scoped
    // link-local address each fail, and the message ends with the host as given.
    for (const char* host : {"", "dns.example.test", "1.2.3", "ff", "fe80::1%lo"}) {
        TIdDNSResolver dns;
        dns.Host = host;
        try {
            dns.Resolve("example.test");
            ADD_FAILURE() << host << ": no error";
        } catch (const EIdDnsResolverError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unusable DNS server address: ") + host);
        }
    }
}

}  // namespace
