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

namespace {

using Bytes = std::vector<uint8_t>;

Bytes EncodeName(const std::string& name) {
    Bytes out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

void Put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

struct Record {
    Bytes owner;  // encoded name; empty: a pointer to the question's name
    unsigned type;
    Bytes data;
};

Bytes IPv4(const char* text) {
    Bytes b(4);
    inet_pton(AF_INET, text, b.data());
    return b;
}

Bytes IPv6(const char* text) {
    Bytes b(16);
    inet_pton(AF_INET6, text, b.data());
    return b;
}

// An answer to `query`: its ID and question, the given code, and the records (class IN).
// `answerCount` overrides the count in the header, to describe records that are missing.
Bytes Reply(const Bytes& query, unsigned rcode, const std::vector<Record>& records,
            std::optional<unsigned> answerCount = std::nullopt) {
    Bytes r(query.begin(), query.begin() + 2);
    r.push_back(0x81);                                // QR, RD
    r.push_back(static_cast<uint8_t>(0x80 | rcode));  // RA
    Put16(r, 1);
    Put16(r, answerCount.value_or(records.size()));
    Put16(r, 0);
    Put16(r, 0);
    r.insert(r.end(), query.begin() + 12, query.end());  // the question
    for (const Record& rec : records) {
        if (rec.owner.empty()) {
            r.push_back(0xC0);
            r.push_back(12);
        } else {
            r.insert(r.end(), rec.owner.begin(), rec.owner.end());
        }
        Put16(r, rec.type);
        Put16(r, 1);
        Put16(r, 0);
        Put16(r, 300);
        Put16(r, rec.data.size());
        r.insert(r.end(), rec.data.begin(), rec.data.end());
    }
    return r;
}

// A DNS server on a loopback address and an ephemeral port that answers each query with
// what `respond` makes of it (nothing: stays silent).
class FakeDnsServer {
public:
    using Responder = std::function<std::optional<Bytes>(const Bytes& query)>;

    FakeDnsServer(const std::string& ip, Responder respond) : respond_(std::move(respond)) {
        sockaddr_storage addr{};
        socklen_t len;
        if (inet_pton(AF_INET, ip.c_str(), &reinterpret_cast<sockaddr_in&>(addr).sin_addr) == 1) {
            addr.ss_family = AF_INET;
            len = sizeof(sockaddr_in);
        } else {
            inet_pton(AF_INET6, ip.c_str(), &reinterpret_cast<sockaddr_in6&>(addr).sin6_addr);
            addr.ss_family = AF_INET6;
            len = sizeof(sockaddr_in6);
        }
        fd_ = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
        thread_ = std::thread([this] { Serve(); });
    }

    ~FakeDnsServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);  // wakes the receive
        thread_.join();
        ::close(fd_);
    }

    uint16_t Port() const { return port_; }

    std::vector<Bytes> Queries() {
        std::lock_guard lock(mutex_);
        return queries_;
    }

private:
    void Serve() {
        while (!stop_) {
            uint8_t buf[1500];
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (stop_ || n < 12) continue;
            Bytes query(buf, buf + n);
            {
                std::lock_guard lock(mutex_);
                queries_.push_back(query);
            }
            if (auto reply = respond_(query))
                ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from),
                         fromLen);
        }
    }

    Responder respond_;
    int fd_;
    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Bytes> queries_;
    std::thread thread_;
};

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
    EXPECT_EQ(q[2] & 0x01, 1);  // RD
    Bytes question = EncodeName("www.example.test");
    Put16(question, 1);
    Put16(question, 1);
    EXPECT_EQ(Bytes(q.begin() + 12, q.end()), question);
}

TEST(DNSResolverTest, AaaaIsWrittenAsEightFullLowerCaseGroups) {
    // The IPv6 server address also shows that the query leaves from an IPv6 socket.
    for (const char* serverIP : {"127.0.0.1", "::1"}) {
        FakeDnsServer server(serverIP, [](const Bytes& q) -> std::optional<Bytes> {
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
             r[r.size() - 5] = 0x40;  // record length past the end
             return r;
         },
         "Malformed DNS answer"},
        {"bad label",
         [](const Bytes& q) {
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
    dns.WaitingTime = 300;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(dns.Resolve("example.test"), EIdDnsResolverError);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(290));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
    EXPECT_EQ(server.Queries().size(), 1u);
}

TEST(DNSResolverTest, ClosedServerPortFailsWithoutWaitingOut) {
    uint16_t port;
    {
        FakeDnsServer gone("127.0.0.1", [](const Bytes&) { return std::nullopt; });
        port = gone.Port();
    }
    TIdDNSResolver dns;
    dns.Host = "127.0.0.1";
    dns.Port = port;
    dns.WaitingTime = 60000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(dns.Resolve("example.test"), EIdDnsResolverError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(DNSResolverTest, UnusableServerAddressRaises) {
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
