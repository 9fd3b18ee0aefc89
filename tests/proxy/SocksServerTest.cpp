/*
 * Drives the SOCKS 4, 4a and 5 server over loopback sockets and checks the exact bytes it answers,
 * what its hooks are handed, and the events each connection leaves. Each test first sets the
 * server's flags and hooks. Then start() binds the server to a system-chosen port, and a raw
 * client, curl, or an OpenSSL client over TLS sends requests as byte vectors. The fixture's hooks
 * log every disconnect, every exception and every relayed write towards the client. A test can
 * therefore wait for a connection's end, then compare the whole event list once stopping has
 * joined all connection threads. Table-driven suites cover refusals, request parsing and BIND for
 * both protocol versions.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/TLS.h"
#include "platform/MainThread.h"
#include "proxy/IdSocksServerFix.h"
#include "proxy/SocksTestSupport.h"
#include "support/Command.h"
#include "support/RelayThrough.h"
#include "support/TestCertificate.h"

using namespace fixtures;
using namespace sockstest;

namespace {

// Address bytes in network order, spliced into requests and expected replies. kZero4 and kZero6
// are the all-zero IPv4 and IPv6 fields the server writes when it names no address.
const Bytes kLoopback4{127, 0, 0, 1};
const Bytes kZero4(4, 0);
const Bytes kZero6(16, 0);

// What the hooks were given.
struct Capture {
    // The text the request parsing produced: a dotted or IPv6 literal, or a domain name. username
    // and password stay empty unless authentication is needed, as the Socks4aTakesTheDomain and
    // Socks4UserIdWithAuthentication rows show.
    std::string host;
    uint16_t port = 0;
    TIdIPVersion ipVersion = TIdIPVersion::Id_IPv4;
    std::string username, password;
};

// Gives each test one server whose logging hooks are wired in SetUp. Tests add or replace hooks
// before start(), because the server only listens from then on.
class SocksServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainThread::SetMainThread();
        // Only bytes written to the client are reported. A CONNECT that answers 12 handshake bytes
        // and echoes 4 yields work() == {4}, so neither the replies nor the traffic towards the
        // origin reach work_ or counted_.
        server.OnRelayMoved = [this](RelayDirection direction, size_t bytes) {
            if (direction != RelayDirection::ToClient) return;
            work_.Add(static_cast<int64_t>(bytes));
            counted_ += static_cast<int64_t>(bytes);
        };
        // Disconnects and exceptions share one log in firing order. The exact-list checks expect
        // each connection's disconnect before its exception.
        server.OnDisconnect = [this](TIdServerContext&) { events_.Add("disconnect"); };
        server.OnException = [this](TIdServerContext&, const std::exception& e) {
            events_.Add(std::string("exception: ") + e.what());
        };
    }
    // Stops again for tests that never called stopAndTakeEvents, so no connection thread outlives
    // the logs it writes to.
    void TearDown() override { server.SetActive(false); }

    void start(bool six = false) {
        // Port 0 lets the system choose. The chosen port is read back from the binding once
        // SetActive(true) has returned, so flags and hooks are set before this call.
        server.Bindings.push_back(
            {six ? "::1" : "127.0.0.1", 0, six ? TIdIPVersion::Id_IPv6 : TIdIPVersion::Id_IPv4});
        server.SetActive(true);
        port = server.Bindings[0].Port;
    }

    // Refuses CONNECT and BIND, keeping what the hooks saw.
    void refuseAndCapture() {
        // One lambda serves both hooks, so CONNECT and BIND are recorded alike. Setting allowed to
        // false makes the server send its refusal reply and end the connection with Access Denied,
        // as the refusal and parse tables expect.
        auto capture = [this](TIdSocksServerContext& context, std::string& host, uint16_t& p,
                              bool& allowed) {
            captures_.Add(Capture{host, p, context.IPVersion, context.Username, context.Password});
            allowed = false;
        };
        server.OnBeforeSocksConnect = capture;
        server.OnBeforeSocksBind = capture;
    }

    // The message of the connection's exception event, once it has fired.
    std::string waitForException() {
        // Waits for the first event starting with the prefix. On a time-out it returns a marker
        // string instead, so the caller's EXPECT_EQ fails with a readable value rather than
        // indexing an empty list.
        if (!events_.WaitForCount(1, "exception: ")) return "<no exception event>";
        return events_.Starting("exception: ")[0];
    }

    // Stops the server (joining every connection thread) and answers the events seen.
    std::vector<std::string> stopAndTakeEvents() {
        // Stopping first means every disconnect and exception has been logged before the copy is
        // taken, so comparing the exact list is not racy.
        server.SetActive(false);
        return events_.Events();
    }

    std::vector<int64_t> work() { return work_.Events(); }
    int64_t counted() { return counted_; }

    // Answers the most recent capture. It is empty when neither hook ran, which the parse test
    // turns into a failed ASSERT.
    std::optional<Capture> captured() {
        const auto all = captures_.Events();
        if (all.empty()) return std::nullopt;
        return all.back();
    }

    EventLog events_;  // disconnects and exceptions
    // One entry per report towards the client, kept for tests that check each chunk's size.
    Recorder<int64_t> work_;
    std::atomic<int64_t> counted_{0};  // as the proxy item counts: each write to the client once
    Recorder<Capture> captures_;

    TIdSocksServer server;  // last, so it stops before the state its handlers use goes
    uint16_t port = 0;
};

// Adds up the per-report byte counts. In DeliversEverythingBeforeTheOriginsCloseInChunks, reports
// of at most 4096 bytes each must total 10000.
int64_t sum(const std::vector<int64_t>& reports) {
    int64_t total = 0;
    for (int64_t r : reports) total += r;
    return total;
}

// ---------------------------------------------------------------------------------------
// Requests that end in a refusal or a protocol error: the exact reply, then the one error.

struct RefusalCase {
    // Becomes the test's name suffix, through the last argument of INSTANTIATE_TEST_SUITE_P.
    const char* name;
    // The whole byte stream the client sends, greeting and request together, in one write.
    Bytes request;
    // Everything the server writes before closing, compared with all bytes read until end of
    // stream. Empty means the server closes without a word.
    Bytes reply;
    // The exception text the connection must end with. It must also be the second of exactly two
    // events.
    const char* error;
    // allow4 and allow5 feed AllowSocks4 and AllowSocks5, and needsAuth feeds NeedsAuthentication.
    // refuseHooks installs refuseAndCapture, so a well-formed request is denied.
    bool allow4 = true, allow5 = true, needsAuth = false, refuseHooks = false;
    // Shuts the client's sending side after the request, so a truncated field meets end of stream
    // instead of waiting for more bytes.
    bool halfClose = false;
};

class SocksRefusal : public SocksServerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SocksRefusal, WritesReplyThenClosesWithOneError) {
    const RefusalCase& c = GetParam();
    server.AllowSocks4 = c.allow4;
    server.AllowSocks5 = c.allow5;
    server.NeedsAuthentication = c.needsAuth;
    if (c.refuseHooks) refuseAndCapture();
    start();

    RawClient client(port);
    client.send(c.request);
    // Without the half-close, a request cut short would leave the server waiting for the rest, and
    // recvToEnd would not return.
    if (c.halfClose) client.shutdownWrite();
    EXPECT_EQ(client.recvToEnd(), c.reply);
    EXPECT_EQ(waitForException(), c.error);
    // Exactly one disconnect and one exception per connection; any further error from the same
    // connection would show up here.
    EXPECT_EQ(stopAndTakeEvents(),
              (std::vector<std::string>{"disconnect", std::string("exception: ") + c.error}));
}

// Builds a SOCKS 4 request for port 80: version 4, the command, the port in network order, four
// address bytes and the NUL-ended user id. For SOCKS 4a it then adds the NUL-ended domain. For
// example, socks4Request(1, kLoopback4, "bob") gives 4,1,0,80,127,0,0,1,'b','o','b',0.
Bytes socks4Request(uint8_t command, const Bytes& ip, const std::string& userId,
                    const std::string& domain = "") {
    Bytes out{4, command, 0, 80};
    out.insert(out.end(), ip.begin(), ip.end());
    out.insert(out.end(), userId.begin(), userId.end());
    out.push_back(0);
    // An empty domain is left out entirely rather than sent as a lone NUL.
    if (!domain.empty()) {
        out.insert(out.end(), domain.begin(), domain.end());
        out.push_back(0);
    }
    return out;
}

// The eight-byte SOCKS 4 reply with status 0x5B and zero port and address. Most SOCKS 4 refusals
// here get it; a failed SOCKS 4 login gets 0x5D instead.
const Bytes kV4Rejected{0, 0x5B, 0, 0, 0, 0, 0, 0};
// The method-selection reply choosing method 0, no authentication.
const Bytes kV5NoAuth{5, 0};
const Bytes kV5Ipv4Connect{5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
// 16385 characters long. kLong.substr(1), at 16384 characters, is still read as a user id. The
// full string ends the connection with Max line length exceeded and no reply.
const std::string kLong(16385, 'a');

// How some rows read. In Socks5UdpAssociateOfferingOnlyMethod2, the greeting 5,1,2 offers only
// method 2, yet the server still answers 5,0, then answers command 3 with status 7. In
// Socks5AddressTypeTwo, address type 2 gets status 8 after 5,0. In Socks5Ipv6RefusedGets22Bytes,
// the refusal is 2 + 4 + 16 + 2 = 22 bytes. In TruncatedDomainName, the name claims 10 bytes but
// only 2 come, so only the greeting reply is sent.
INSTANTIATE_TEST_SUITE_P(
    Table, SocksRefusal,
    ::testing::Values(
        RefusalCase{"VersionSixGetsNoReply", {6}, {}, "Wrong SOCKS-version"},
        RefusalCase{.name = "Socks5NotAllowedBeforeMoreIsRead",
                    .request = {5},
                    .reply = {5, 0xFF},
                    .error = "Wrong SOCKS-version",
                    .allow5 = false},
        RefusalCase{.name = "Socks4NotAllowed",
                    .request = {4},
                    .reply = kV4Rejected,
                    .error = "Wrong SOCKS-version",
                    .allow4 = false},
        RefusalCase{"Socks4UnknownCommand", socks4Request(3, kLoopback4, ""), kV4Rejected,
                    "Wrong SOCKS-Command"},
        RefusalCase{"Socks5UdpAssociateOfferingOnlyMethod2",
                    concat({{5, 1, 2}, {5, 3, 0, 1, 127, 0, 0, 1, 0, 80}}),
                    concat({kV5NoAuth, {5, 7, 0, 1}, kZero4, {0, 0}}), "Wrong SOCKS-Command"},
        RefusalCase{"Socks5AddressTypeTwo",
                    {5, 1, 0, 5, 1, 0, 2},
                    {5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0},
                    "Wrong SOCKS5-ATYP"},
        RefusalCase{.name = "Socks5AuthRequiredButNotOffered",
                    .request = {5, 1, 0},
                    .reply = {5, 0xFF},
                    .error = "Not supported",
                    .needsAuth = true},
        RefusalCase{.name = "Socks5LoginWithoutHandler",
                    .request = {5, 1, 2, 1, 1, 'u', 1, 'p'},
                    .reply = {5, 2, 1, 1},
                    .error = "Invalid Login",
                    .needsAuth = true},
        RefusalCase{.name = "Socks4LoginWithoutHandler",
                    .request = socks4Request(1, kLoopback4, "bob"),
                    .reply = {0, 0x5D, 0, 0, 0, 0, 0, 0},
                    .error = "Invalid Login",
                    .needsAuth = true},
        RefusalCase{.name = "Socks4ConnectRefusedByHook",
                    .request = socks4Request(1, kLoopback4, ""),
                    .reply = kV4Rejected,
                    .error = "Access Denied",
                    .refuseHooks = true},
        RefusalCase{.name = "Socks4BindRefusedByHook",
                    .request = socks4Request(2, kLoopback4, ""),
                    .reply = kV4Rejected,
                    .error = "Access Denied",
                    .refuseHooks = true},
        RefusalCase{.name = "Socks5Ipv6RefusedGets22Bytes",
                    .request = concat({{5, 1, 0, 5, 1, 0, 4}, Bytes(15, 0), {1, 0, 80}}),
                    .reply = concat({kV5NoAuth, {5, 2, 0, 4}, kZero6, {0, 0}}),
                    .error = "Access Denied",
                    .refuseHooks = true},
        RefusalCase{.name = "UserIdAtLimitIsRead",
                    .request = socks4Request(1, kLoopback4, kLong.substr(1)),
                    .reply = kV4Rejected,
                    .error = "Access Denied",
                    .refuseHooks = true},
        RefusalCase{"UserIdOverLimit",
                    socks4Request(1, kLoopback4, kLong),
                    {},
                    "Max line length exceeded."},
        RefusalCase{"DomainOverLimit",
                    socks4Request(1, {0, 0, 0, 1}, "", kLong),
                    {},
                    "Max line length exceeded."},
        RefusalCase{.name = "TruncatedMethods",
                    .request = {5, 2, 0},
                    .reply = {},
                    .error = "Connection Closed Gracefully.",
                    .halfClose = true},
        RefusalCase{.name = "TruncatedUserId",
                    .request = {4, 1, 0, 80, 127, 0, 0, 1, 'a', 'b'},
                    .reply = {},
                    .error = "Connection Closed Gracefully.",
                    .halfClose = true},
        RefusalCase{.name = "TruncatedDomainName",
                    .request = {5, 1, 0, 5, 1, 0, 3, 10, 'a', 'b'},
                    .reply = kV5NoAuth,
                    .error = "Connection Closed Gracefully.",
                    .halfClose = true},
        RefusalCase{.name = "TruncatedSubNegotiation",
                    .request = {5, 1, 2, 1, 4, 'u'},
                    .reply = {5, 2},
                    .error = "Connection Closed Gracefully.",
                    .needsAuth = true,
                    .halfClose = true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// What the request parsing hands to the hooks.

struct ParseCase {
    const char* name;
    Bytes request;
    Bytes reply;
    // The fields the hooks must see. An IPv6 host is compared as an address, not as text.
    Capture expected;
    // Binds the server to ::1 and connects the client over IPv6. The listener's family is the IP
    // version the hooks see for a domain name.
    bool sixListener = false;
    // Makes the server pick method 2. In EmptyLoginWithSubNegotiationVersionFive, the
    // sub-negotiation starts with 5 rather than 1 and carries empty fields, yet the server answers
    // 1,0 and goes on to the request.
    bool needsAuth = false;
};

class SocksParse : public SocksServerTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(SocksParse, HooksSeeTheRequest) {
    const ParseCase& c = GetParam();
    server.NeedsAuthentication = c.needsAuth;
    // Any login is accepted, so parsing reaches the request that follows the sub-negotiation.
    server.OnAuthenticate = [](TIdSocksServerContext&, bool& authenticated) {
        authenticated = true;
    };
    // Every parsed request is refused, so the connection ends with Access Denied right after the
    // hook has recorded it.
    refuseAndCapture();
    start(c.sixListener);

    RawClient client(port, c.sixListener);
    client.send(c.request);
    EXPECT_EQ(client.recvToEnd(), c.reply);
    EXPECT_EQ(waitForException(), "Access Denied");
    const auto got = captured();
    ASSERT_TRUE(got.has_value());
    // The same IPv6 address can be written in different forms, so both sides are parsed with
    // inet_pton and compared as 16 bytes. A host that is not an IPv6 literal is compared as text.
    in6_addr expected6{}, got6{};
    if (inet_pton(AF_INET6, c.expected.host.c_str(), &expected6) == 1) {
        ASSERT_EQ(inet_pton(AF_INET6, got->host.c_str(), &got6), 1) << got->host;
        EXPECT_EQ(std::memcmp(&expected6, &got6, sizeof got6), 0) << got->host;
    } else {
        EXPECT_EQ(got->host, c.expected.host);
    }
    EXPECT_EQ(got->port, c.expected.port);
    EXPECT_EQ(got->ipVersion, c.expected.ipVersion);
    EXPECT_EQ(got->username, c.expected.username);
    EXPECT_EQ(got->password, c.expected.password);
}

constexpr auto v4 = TIdIPVersion::Id_IPv4;
constexpr auto v6 = TIdIPVersion::Id_IPv6;
// The SOCKS 5 refusal reply with status 2 and a zero address of the listener's family: 4 + 4 + 2 =
// 10 bytes for IPv4 and 4 + 16 + 2 = 22 for IPv6.
const Bytes kV5Refused4 = concat({{5, 2, 0, 1}, kZero4, {0, 0}});
const Bytes kV5Refused6 = concat({{5, 2, 0, 4}, kZero6, {0, 0}});

INSTANTIATE_TEST_SUITE_P(
    Table, SocksParse,
    ::testing::Values(
        ParseCase{"Socks4ZeroAddressIsPlainSocks4",
                  socks4Request(1, kZero4, "u"),
                  kV4Rejected,
                  {"0.0.0.0", 80, v4, "", ""}},
        ParseCase{"Socks4aTakesTheDomain",
                  socks4Request(1, {0, 0, 0, 1}, "u", "ex.test"),
                  kV4Rejected,
                  {"ex.test", 80, v4, "", ""}},
        ParseCase{.name = "Socks4aTakesTheClientSocketFamily",
                  .request = socks4Request(1, {0, 0, 0, 9}, "", "ex.test"),
                  .reply = kV4Rejected,
                  .expected = {"ex.test", 80, v6, "", ""},
                  .sixListener = true},
        ParseCase{.name = "Socks4UserIdWithAuthentication",
                  .request = socks4Request(1, {10, 1, 2, 3}, "bob"),
                  .reply = kV4Rejected,
                  .expected = {"10.1.2.3", 80, v4, "bob", ""},
                  .needsAuth = true},
        ParseCase{"Socks5Ipv4",
                  {5, 1, 0, 5, 1, 0, 1, 10, 1, 2, 3, 0x1F, 0x90},
                  concat({kV5NoAuth, kV5Refused4}),
                  {"10.1.2.3", 8080, v4, "", ""}},
        ParseCase{"Socks5DomainAsSevenBitText",
                  {5, 1, 0, 5, 1, 0, 3, 3, 'a', 0xC3, 'b', 0, 80},
                  concat({kV5NoAuth, kV5Refused4}),
                  {"a\xEF\xBF\xBD"
                   "b",
                   80, v4, "", ""}},
        ParseCase{.name = "Socks5DomainOnIpv6Listener",
                  .request = {5, 1, 0, 5, 1, 0, 3, 2, 'h', 'x', 0, 80},
                  .reply = concat({kV5NoAuth, kV5Refused6}),
                  .expected = {"hx", 80, v6, "", ""},
                  .sixListener = true},
        ParseCase{
            "Socks5Ipv6",
            concat({{5, 1, 0, 5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8}, Bytes(11, 0), {1, 0x01, 0xBB}}),
            concat({kV5NoAuth, kV5Refused6}),
            {"2001:db8::1", 443, v6, "", ""}},
        ParseCase{.name = "EmptyLoginWithSubNegotiationVersionFive",
                  .request = {5, 1, 2, 5, 0, 0, 5, 1, 0, 1, 10, 1, 2, 3, 0, 80},
                  .reply = concat({{5, 2, 1, 0}, kV5Refused4}),
                  .expected = {"10.1.2.3", 80, v4, "", ""},
                  .needsAuth = true},
        ParseCase{
            .name = "LoginBytesAboveAsciiBecomeReplacement",
            .request = {5, 2, 0, 2, 1, 2, 'u', 0xE9, 2, 'p', 'w', 5, 1, 0, 1, 10, 1, 2, 3, 0, 80},
            .reply = concat({{5, 2, 1, 0}, kV5Refused4}),
            .expected = {"10.1.2.3", 80, v4, "u\xEF\xBF\xBD", "pw"},
            .needsAuth = true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocksServerTest, RefusedLoginSeesTheGivenCredentials) {
    server.NeedsAuthentication = true;
    std::string seen;
    server.OnAuthenticate = [&](TIdSocksServerContext& context, bool& authenticated) {
        seen = context.Username + "/" + context.Password;
        authenticated = false;
    };
    start();
    RawClient client(port);
    // Offers method 2, then sends sub-negotiation version 1 with the 3-byte user bob and the
    // 2-byte password pw. The refusal answers 5,2 then 1,1, and the hook still saw both fields.
    client.send(Bytes{5, 1, 2, 1, 3, 'b', 'o', 'b', 2, 'p', 'w'});
    EXPECT_EQ(client.recvToEnd(), (Bytes{5, 2, 1, 1}));
    EXPECT_EQ(waitForException(), "Invalid Login");
    EXPECT_EQ(seen, "bob/pw");
}

// Over TLS, a wait for more of a field can bring only part of a record: nothing to read
// yet, which is not the end of the stream.
TEST_F(SocksServerTest, Socks4UserIdInATlsRecordThatArrivesInPiecesIsRead) {
    static const TestCertificates certificates;
    TTaurusTLSServerIOHandler tls;
    tls.SetUp(TTaurusTLSVersion::TLSv1_2, certificates.Certificate("socks.crt"),
              certificates.KeyFile());
    std::atomic<int> serverFd{-1};
    // Runs as each connection is accepted. It moves the plain socket handler into a TLS handler,
    // so the SOCKS parsing that follows reads decrypted bytes. It also records the socket, so the
    // test can watch its unread bytes.
    server.OnConnect = [&](TIdServerContext& context) {
        auto io = std::make_unique<TTaurusTLSIOHandlerSocket>(
            context.Connection().IOHandler().Release(), tls);
        io->SetPassThrough(false);
        context.Connection().SetIOHandler(std::move(io));
        serverFd = context.Connection().Socket();
    };
    refuseAndCapture();
    start();

    RawClient client(port);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client.fd());
    // The handshake completes over the plain socket before any SOCKS byte is sent.
    ASSERT_EQ(SSL_connect(ssl), 1);
    const Bytes head{4, 1, 0, 80, 127, 0, 0, 1, 'b'};
    ASSERT_EQ(SSL_write(ssl, head.data(), static_cast<int>(head.size())), 9);
    // The next record goes out by hand, in two pieces.
    BIO* records = BIO_new(BIO_s_mem());
    // From here on, OpenSSL writes records into memory instead of the socket, so the test decides
    // when and how their bytes are sent.
    SSL_set0_wbio(ssl, records);
    const Bytes tail{'o', 'b', 0};
    ASSERT_EQ(SSL_write(ssl, tail.data(), static_cast<int>(tail.size())), 3);
    Bytes record(static_cast<size_t>(BIO_pending(records)));
    BIO_read(records, record.data(), static_cast<int>(record.size()));
    const int one = 1;  // each piece leaves at once
    setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The first five bytes are only the TLS record header, so the server cannot decrypt anything
    // yet.
    client.send(Bytes(record.begin(), record.begin() + 5));
    // Once the server has taken the first piece from its socket, it holds half a record.
    const auto deadline = Clock::now() + Patience;
    // Starting at 1 keeps the loop going until ioctl has reported an empty receive queue at least
    // once.
    int unread = 1;
    // Yields until the server's socket holds no unread bytes, or until the deadline. At that point
    // the server has taken the partial record into its TLS layer, so the rest is sent only once it
    // truly holds half a record.
    while (Clock::now() < deadline &&
           (serverFd < 0 || ioctl(serverFd, FIONREAD, &unread) != 0 || unread > 0))
        std::this_thread::yield();
    client.send(Bytes(record.begin() + 5, record.end()));

    SSL_set0_wbio(ssl, BIO_new(BIO_s_mem()));  // no close_notify into the socket
    Bytes reply(8);
    // The rejection arrives because refuseAndCapture denies the request once the user id b + ob =
    // bob has been read to its NUL.
    EXPECT_EQ(SSL_read(ssl, reply.data(), 8), 8);
    EXPECT_EQ(reply, kV4Rejected);
    EXPECT_EQ(waitForException(), "Access Denied");
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

// ChunkSize raises anything below 4096, zero and negatives included, to 4096, and caps anything
// above 4194304 at 4194304. Values in between pass unchanged: 65536 stays 65536, and 8388608
// becomes 4194304.
TEST(SocksServerChunk, BufferSizeIsClamped) {
    const struct {
        int32_t bufferSize, chunk;
    } cases[] = {{-1, 4096},     {0, 4096},          {1000, 4096},      {4096, 4096},
                 {65536, 65536}, {4194304, 4194304}, {8388608, 4194304}};
    for (const auto& c : cases) {
        // A fresh server per case, so no earlier BufferSize can affect the result.
        TIdSocksServer server;
        server.BufferSize = c.bufferSize;
        EXPECT_EQ(server.ChunkSize(), c.chunk) << c.bufferSize;
    }
}

// ---------------------------------------------------------------------------------------
// CONNECT against a loopback origin.

TEST_F(SocksServerTest, Socks5ConnectRepliesWithTheOutboundSocketAndRelays) {
    Origin origin(Origin::Echo);
    start();
    RawClient client(port);
    // Greeting with no authentication, then CONNECT with address type 1 to the origin's port.
    client.send(concat({{5, 1, 0, 5, 1, 0, 1}, kLoopback4, portBytes(origin.Port())}));
    // The 2-byte method reply followed by the 10-byte IPv4 CONNECT reply.
    const Bytes reply = client.recv(12);
    ASSERT_EQ(origin.PeerPorts().size(), 1u);
    // The proxy's own end of the outbound connection, not the destination.
    EXPECT_EQ(reply,
              concat({kV5NoAuth, {5, 0, 0, 1}, kLoopback4, portBytes(origin.PeerPorts()[0])}));
    client.send(std::string("ping"));
    EXPECT_EQ(client.recv(4), (Bytes{'p', 'i', 'n', 'g'}));
    client.shutdownWrite();
    EXPECT_EQ(client.recvToEnd(), Bytes{});
    EXPECT_EQ(waitForException(), "Connection Closed Gracefully.");
    EXPECT_EQ(stopAndTakeEvents(),
              (std::vector<std::string>{"disconnect", "exception: Connection Closed Gracefully."}));
    // Only the four echoed bytes are reported: neither the 12 handshake bytes nor the bytes sent
    // towards the origin count.
    EXPECT_EQ(work(), (std::vector<int64_t>{4}));
}

TEST_F(SocksServerTest, Socks4ConnectRepliesWithTheOutboundSocket) {
    Origin origin(sendAndCloseScript({'h', 'i'}));
    start();
    RawClient client(port);
    Bytes request{4, 1};
    // Built in two steps because in SOCKS 4 the port sits between the command and the address.
    request = concat({request, portBytes(origin.Port()), kLoopback4, {'u', 0}});
    client.send(request);
    const Bytes received = client.recvToEnd();
    client.shutdownWrite();  // the relay ends once both sides have ended
    ASSERT_EQ(origin.PeerPorts().size(), 1u);
    EXPECT_EQ(received,
              concat({{0, 0x5A}, portBytes(origin.PeerPorts()[0]), kLoopback4, {'h', 'i'}}));
    EXPECT_EQ(waitForException(), "Connection Closed Gracefully.");
}

TEST_F(SocksServerTest, Socks4aOnIpv6ListenerConnectsOverIpv6AndRepliesZeroAddress) {
    Origin origin(sendAndCloseScript({'6'}), {.ip = "::1"});
    start(true);
    RawClient client(port, true);
    client.send(concat({{4, 1}, portBytes(origin.Port()), {0, 0, 0, 1, 0, ':', ':', '1', 0}}));
    const Bytes received = client.recvToEnd();
    client.shutdownWrite();  // the relay ends once both sides have ended
    ASSERT_EQ(origin.PeerPorts().size(), 1u);
    // The 4-byte address field is zeros, while the port is still the proxy's outbound one.
    EXPECT_EQ(received, concat({{0, 0x5A}, portBytes(origin.PeerPorts()[0]), kZero4, {'6'}}));
}

TEST_F(SocksServerTest, ConnectToClosedPortRepliesFailureWithTheConnectError) {
    const uint16_t closedPort = UnusedPort();
    // The expected text is taken from EIdSocketError itself, so the test does not hard-code the
    // system's wording for a refused connect.
    const std::string refusedMessage = EIdSocketError(ECONNREFUSED).what();
    start();
    // Counts two events per connection, a disconnect and an exception. Each pass waits for its own
    // connection to end before the next starts, so the final list comes out in order.
    size_t expectedEvents = 0;
    for (const bool socks4 : {false, true}) {
        RawClient client(port);
        if (socks4)
            client.send(concat({{4, 1}, portBytes(closedPort), kLoopback4, {0}}));
        else
            client.send(concat({{5, 1, 0, 5, 1, 0, 1}, kLoopback4, portBytes(closedPort)}));
        // A SOCKS 4 failure is the usual 0x5B reply. SOCKS 5 answers status 4 with a zero IPv4
        // address after its method reply.
        EXPECT_EQ(client.recvToEnd(),
                  socks4 ? kV4Rejected : concat({kV5NoAuth, {5, 4, 0, 1}, kZero4, {0, 0}}));
        expectedEvents += 2;
        ASSERT_TRUE(events_.WaitForCount(expectedEvents));
    }
    const auto events = stopAndTakeEvents();
    EXPECT_EQ(events, (std::vector<std::string>{"disconnect", "exception: " + refusedMessage,
                                                "disconnect", "exception: " + refusedMessage}));
}

// The system would read the name only up to the NUL and reach 127.0.0.1; BIND's peer check
// would take it as 127.0.0.1. Refused before anything connects or listens.
TEST_F(SocksServerTest, DomainWithANulIsANameThatDoesNotResolve) {
    Origin origin(Origin::Echo);
    start();
    // The explicit length of 15 keeps the NUL and the text after it in the string.
    const std::string name("127.0.0.1\0.evil", 15);
    size_t exceptions = 0;
    // Command 1 is CONNECT and 2 is BIND; both must fail at name resolution.
    for (const uint8_t command : {uint8_t{1}, uint8_t{2}}) {
        SCOPED_TRACE(command == 1 ? "connect" : "bind");
        RawClient client(port);
        client.send(concat({{5, 1, 0, 5, command, 0, 3, static_cast<uint8_t>(name.size())},
                            asBytes(name),
                            portBytes(origin.Port())}));
        EXPECT_EQ(client.recvToEnd(), concat({kV5NoAuth, {5, 4, 0, 1}, kZero4, {0, 0}}));
        ASSERT_TRUE(events_.WaitForCount(++exceptions, "exception: "));
        // The NUL appears escaped as \0 in the message, and the rest comes from
        // gai_strerror(EAI_NONAME).
        EXPECT_EQ(events_.Starting("exception: ").back(),
                  std::string("Could not resolve host \"127.0.0.1\\0.evil\": ") +
                      gai_strerror(EAI_NONAME));
    }
    stopAndTakeEvents();
    // The echo origin saw no connection, so the name was never cut at the NUL.
    EXPECT_EQ(origin.Accepted(), 0);
}

TEST_F(SocksServerTest, StoppingEndsAPendingConnect) {
    const FullListener silent;
    std::atomic<bool> connecting{false};
    server.OnBeforeSocksConnect = [&](TIdSocksServerContext&, std::string&, uint16_t&, bool&) {
        connecting = true;
    };
    start();  // with the full connect time-out
    RawClient client(port);
    client.send(concat({{5, 1, 0, 5, 1, 0, 1}, kLoopback4, portBytes(silent.Port())}));
    // The hook runs just before the outbound connect, so once the flag is set the connect is under
    // way. Stopping must then end it with a graceful close rather than waiting out the time-out.
    ASSERT_TRUE(WaitFor([&] { return connecting.load(); }));
    const auto events = stopAndTakeEvents();  // a failure waits out the time-out instead
    // Only one connection ran, so the list holds exactly its disconnect and its exception.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "exception: Connection Closed Gracefully.");
}

// A client that closes while its connect or BIND is pending frees its thread and sockets at
// once, not after the full time-out.
TEST_F(SocksServerTest, ClientClosingEndsAPendingConnectOrBind) {
    const FullListener silent;
    std::atomic<bool> connecting{false};
    server.OnBeforeSocksConnect = [&](TIdSocksServerContext&, std::string&, uint16_t&, bool&) {
        connecting = true;
    };
    start();  // with the full time-outs
    size_t expectedEvents = 0;
    // Connect first, then BIND, against the same silent destination. Each pass waits for its two
    // events and for the server to hold no contexts, so the BIND pass starts on a clean server.
    for (const bool bind : {false, true}) {
        SCOPED_TRACE(bind ? "bind" : "connect");
        {
            RawClient client(port);
            client.send(concat({{5, 1, 0, 5, bind ? uint8_t{2} : uint8_t{1}, 0, 1},
                                kLoopback4,
                                portBytes(silent.Port())}));
            ASSERT_EQ(client.recv(2), kV5NoAuth);
            if (bind)
                ASSERT_EQ(client.recv(10).size(), 10u);  // the listener's reply: the wait is on
            else
                ASSERT_TRUE(WaitFor([&] { return connecting.load(); }));
        }  // closed: a FIN, not a reset
        expectedEvents += 2;
        ASSERT_TRUE(events_.WaitForCount(expectedEvents));
        // ContextCount reaching zero shows that the connection itself was released, not only that
        // its events fired.
        ASSERT_TRUE(WaitFor([&] { return server.ContextCount() == 0; }));
    }
    EXPECT_EQ(stopAndTakeEvents(),
              (std::vector<std::string>{"disconnect", "exception: Connection Closed Gracefully.",
                                        "disconnect", "exception: Connection Closed Gracefully."}));
}

// ---------------------------------------------------------------------------------------
// The relay.

TEST_F(SocksServerTest, DeliversEverythingBeforeTheOriginsCloseInChunks) {
    const Bytes data = asBytes(Pattern(10000));
    Origin origin(sendAndCloseScript(data));
    server.BufferSize = 1000;  // raised to 4096
    start();
    RawClient client(port);
    client.send(concat({{5, 1, 0, 5, 1, 0, 1}, kLoopback4, portBytes(origin.Port())}));
    ASSERT_EQ(client.recv(12).size(), 12u);
    EXPECT_EQ(client.recvToEnd(), data);
    client.shutdownWrite();
    EXPECT_EQ(waitForException(), "Connection Closed Gracefully.");
    // Chunks this small each go out in one send: one report per chunk, carrying its size.
    const auto reports = work();
    for (int64_t r : reports) EXPECT_LE(r, 4096);
    EXPECT_EQ(sum(reports), 10000);
}

// More than the client's socket takes at once: the rest waits in the relay, also after
// the origin has gone, and every byte is counted once.
TEST_F(SocksServerTest, DeliversABulkDownloadAfterTheOriginsClose) {
    // 16 << 20 is 16777216 bytes, far more than a socket's buffers hold at once.
    const Bytes data = asBytes(Pattern(16 << 20, 3));
    Origin origin(sendAndCloseScript(data));
    server.BufferSize = 65536;
    start();
    RawClient client(port);
    client.send(concat({{5, 1, 0, 5, 1, 0, 1}, kLoopback4, portBytes(origin.Port())}));
    ASSERT_EQ(client.recv(12).size(), 12u);
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print 16 MiB of bytes.
    EXPECT_TRUE(client.recvToEnd() == data);
    client.shutdownWrite();
    EXPECT_EQ(waitForException(), "Connection Closed Gracefully.");
    // counted_ totals every report, so a write reported twice or not at all would change this sum.
    EXPECT_EQ(counted(), static_cast<int64_t>(data.size()));
}

TEST_F(SocksServerTest, BytesTowardsTheDestinationAreNotReported) {
    Origin origin(sinkScript(100000));
    start();
    RawClient client(port);
    client.send(concat({{5, 1, 0, 5, 1, 0, 1}, kLoopback4, portBytes(origin.Port())}));
    ASSERT_EQ(client.recv(12).size(), 12u);
    client.send(asBytes(Pattern(100000)));
    EXPECT_EQ(client.recvToEnd(), (Bytes{'o', 'k'}));
    client.shutdownWrite();
    EXPECT_EQ(waitForException(), "Connection Closed Gracefully.");
    // 100000 bytes went towards the origin, yet the only report is the 2-byte answer back to the
    // client.
    EXPECT_EQ(work(), (std::vector<int64_t>{2}));
}

TEST_F(SocksServerTest, RelaysBothWaysIntact) {
    const Bytes data = asBytes(Pattern(300000, 7));
    Origin origin(Origin::Echo);
    server.BufferSize = 65536;
    start();
    RawClient client(port);
    client.send(concat({{5, 1, 0, 5, 1, 0, 1}, kLoopback4, portBytes(origin.Port())}));
    ASSERT_EQ(client.recv(12).size(), 12u);
    // Sending while reading, or both sides' socket buffers could fill.
    std::thread sender([&] { client.send(data); });
    const Bytes echoed = client.recv(data.size());
    sender.join();
    EXPECT_EQ(echoed, data);
    client.shutdownWrite();
    EXPECT_EQ(waitForException(), "Connection Closed Gracefully.");  // every report is in
    // No single report exceeds the 65536-byte chunk.
    for (int64_t r : work()) EXPECT_LE(r, 65536);
}

// The full-duplex echo through a SOCKS 5 CONNECT.
TEST_F(SocksServerTest, OriginThatAnswersBeforeReadingOnIsRelayedFullDuplex) {
    server.BufferSize = 65536;
    start();
    // Three blocks of 8 << 20 = 8388608 bytes each, echoed through the proxy. RelayThrough's
    // result is compared with the block count.
    const DuplexEcho echo{.block = 8 << 20, .blocks = 3};
    // The connector RelayThrough uses: a SOCKS 5 no-auth CONNECT to the given origin port, reading
    // the 12 reply bytes before handing the socket on.
    const auto socks5 = [&](uint16_t originPort) {
        Socket client = Socket::Connect(port);
        client.Send(asText(concat({{5, 1, 0, 5, 1, 0, 1}, kLoopback4, portBytes(originPort)})));
        EXPECT_EQ(client.Receive(12).size(), 12u);
        return client;
    };
    EXPECT_EQ(RelayThrough(socks5, echo), echo.blocks);
    waitForException();  // the relay has ended: every report is in
    // Writes to the client that took part of a chunk are each counted, none twice.
    EXPECT_EQ(counted(), static_cast<int64_t>(echo.Bytes()));
}

TEST_F(SocksServerTest, StoppingEndsAnIdleRelay) {
    Origin origin(Origin::Echo);
    start();
    RawClient client(port);
    client.send(concat({{5, 1, 0, 5, 1, 0, 1}, kLoopback4, portBytes(origin.Port())}));
    ASSERT_EQ(client.recv(12).size(), 12u);
    server.SetActive(false);  // returns only once the relay's thread has ended
    // With the relay ended by the stop, the client sees end of stream and nothing more.
    EXPECT_EQ(client.recvToEnd(), Bytes{});
}

// ---------------------------------------------------------------------------------------
// BIND.

struct BindCase {
    const char* name;
    bool socks4;
};

// Hides the differences between the SOCKS 4 and SOCKS 5 BIND exchanges, so each test runs for both
// versions.
class SocksBind : public SocksServerTest, public ::testing::WithParamInterface<BindCase> {
protected:
    // Sends a BIND naming 10.9.9.9 and answers the length of each reply.
    size_t sendBind(RawClient& client) {
        if (GetParam().socks4) {
            client.send(Bytes{4, 2, 0, 80, 10, 9, 9, 9, 0});
            return 8;
        }
        // SOCKS 5 first answers the greeting with 5,0. That reply is read off here, so callers
        // only see the 10-byte BIND replies.
        client.send(Bytes{5, 1, 0, 5, 2, 0, 1, 10, 9, 9, 9, 0, 80});
        EXPECT_EQ(client.recv(2), kV5NoAuth);
        return 10;
    }
    Bytes reply(uint8_t v4Status, uint8_t v5Status, const Bytes& address, uint16_t p) {
        // SOCKS 4 puts the port before the address. SOCKS 5 puts address type 1 and the address
        // first, and the port last.
        if (GetParam().socks4) return concat({{0, v4Status}, portBytes(p), address});
        return concat({{5, v5Status, 0, 1}, address, portBytes(p)});
    }
    // 0x5B for SOCKS 4 and status 1 for SOCKS 5, both with zero address and port.
    Bytes failure() { return reply(0x5B, 1, kZero4, 0); }
    // The port the first reply names for the peer to connect to.
    uint16_t listenPortIn(const Bytes& first) {
        // Reads the big-endian port from bytes 2 and 3 of a SOCKS 4 reply, or bytes 8 and 9 of a
        // SOCKS 5 one. For example, 0x9C,0x40 gives 156 * 256 + 64 = 40000.
        return GetParam().socks4 ? first[2] << 8 | first[3] : first[8] << 8 | first[9];
    }
};

TEST_P(SocksBind, AcceptsAnyPeerAndRelays) {
    std::string expectedSeen, peerSeen;
    // The hook leaves allowed untouched, so it only records the requested address and the peer's.
    server.OnVerifyBoundPeer = [&](TIdSocksServerContext&, const std::string& expected,
                                   const std::string& peer, bool&) {
        expectedSeen = expected;
        peerSeen = peer;
    };
    start();
    RawClient client(port);
    const size_t size = sendBind(client);
    const Bytes first = client.recv(size);
    ASSERT_EQ(first.size(), size);
    const uint16_t listenPort = listenPortIn(first);
    // The first reply names the listening port with a zero address.
    EXPECT_EQ(first, reply(0x5A, 0, kZero4, listenPort));

    RawClient peer(listenPort);
    // The second reply, sent after the hook has run, names the peer's address and the port it
    // connected from.
    EXPECT_EQ(client.recv(size), reply(0x5A, 0, kLoopback4, LocalPort(peer.fd())));
    EXPECT_EQ(expectedSeen, "10.9.9.9");
    EXPECT_EQ(peerSeen, "127.0.0.1");

    peer.send(std::string("hello"));
    EXPECT_EQ(client.recv(5), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    client.send(std::string("world"));
    EXPECT_EQ(peer.recv(5), (Bytes{'w', 'o', 'r', 'l', 'd'}));
    // Each end of stream is passed on; the other direction goes on until it ends too.
    peer.shutdownWrite();
    EXPECT_EQ(client.recvToEnd(), Bytes{});
    client.send(std::string("late"));
    EXPECT_EQ(peer.recv(4), (Bytes{'l', 'a', 't', 'e'}));
    client.shutdownWrite();
    EXPECT_EQ(peer.recvToEnd(), Bytes{});
    EXPECT_EQ(waitForException(), "Connection Closed Gracefully.");
}

TEST_P(SocksBind, NoPeerInTimeGivesFailureAfterTheFirstReply) {
    // A short accept time-out, so a peer that never comes ends the wait quickly.
    server.AcceptTimeout = 100;
    start();
    RawClient client(port);
    const size_t size = sendBind(client);
    const Bytes received = client.recvToEnd();
    // Both replies arrive before the close: the listener's first, then the failure.
    ASSERT_EQ(received.size(), 2 * size);
    EXPECT_EQ(Bytes(received.begin() + size, received.end()), failure());
    EXPECT_EQ(waitForException(), "Accept timed out.");
}

TEST_P(SocksBind, StoppingEndsTheWait) {
    start();
    RawClient client(port);
    const size_t size = sendBind(client);
    ASSERT_EQ(client.recv(size).size(), size);
    // Stopping happens while the server waits for a peer, right after the first reply.
    const auto events = stopAndTakeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "exception: Connection Closed Gracefully.");  // not a time-out
}

TEST_P(SocksBind, RefusedPeerIsClosed) {
    // Refuses every peer, so the one that connects is closed and the client gets the failure as
    // its second reply.
    server.OnVerifyBoundPeer = [](TIdSocksServerContext&, const std::string&, const std::string&,
                                  bool& allowed) { allowed = false; };
    start();
    RawClient client(port);
    const size_t size = sendBind(client);
    const Bytes first = client.recv(size);
    ASSERT_EQ(first.size(), size);
    const uint16_t listenPort = listenPortIn(first);
    RawClient peer(listenPort);
    EXPECT_EQ(client.recvToEnd(), failure());
    EXPECT_EQ(peer.recvToEnd(), Bytes{});
    EXPECT_EQ(waitForException(), "Peer IP mismatch");
}

TEST_F(SocksServerTest, Ipv6BindRepliesAnIpv4PeerAsMapped) {
    start();
    RawClient client(port);
    // An IPv6 destination makes the listener IPv6 (dual-stack); the peer comes over IPv4.
    client.send(concat({{5, 1, 0, 5, 2, 0, 4}, Bytes(15, 0), {1, 0, 80}}));
    ASSERT_EQ(client.recv(2), kV5NoAuth);
    const Bytes first = client.recv(22);
    ASSERT_EQ(first.size(), 22u);
    // In the 22-byte reply, version, status, reserved byte and type take 4 bytes and the address
    // 16, so the port sits at bytes 20 and 21.
    const uint16_t listenPort = first[20] << 8 | first[21];
    EXPECT_EQ(first, concat({{5, 0, 0, 4}, kZero6, portBytes(listenPort)}));
    RawClient peer(listenPort);
    // The IPv4 peer shows as an IPv4-mapped IPv6 address: ten zero bytes, 0xFF,0xFF, then
    // 127.0.0.1.
    EXPECT_EQ(client.recv(22), concat({{5, 0, 0, 4},
                                       Bytes(10, 0),
                                       {0xFF, 0xFF},
                                       kLoopback4,
                                       portBytes(LocalPort(peer.fd()))}));
}

INSTANTIATE_TEST_SUITE_P(Versions, SocksBind,
                         ::testing::Values(BindCase{.name = "Socks4", .socks4 = true},
                                           BindCase{.name = "Socks5", .socks4 = false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A real client.

struct CurlCase {
    const char* name;
    const char* option;
    const char* host;  // of the URL; a name is resolved by the proxy for 4a and 5-hostname
    bool login = false;
};

class SocksCurl : public SocksServerTest, public ::testing::WithParamInterface<CurlCase> {};

TEST_P(SocksCurl, FetchesThroughTheProxy) {
    // Skipped, not failed, where curl is missing.
    if (!HasCurl()) GTEST_SKIP() << "curl is not installed";
    const CurlCase& c = GetParam();
    Origin origin(AnswerHttp(HttpOk("through the proxy")));
    if (c.login) {
        server.NeedsAuthentication = true;
        server.OnAuthenticate = [](TIdSocksServerContext& context, bool& authenticated) {
            // Accepts only user bob with password s3cret, the pair sent through --proxy-user when
            // login is set.
            authenticated = context.Username == "bob" && context.Password == "s3cret";
        };
    }
    start();
    const std::string proxy = "127.0.0.1:" + std::to_string(port);
    const std::string url =
        std::string("http://") + c.host + ":" + std::to_string(origin.Port()) + "/";
    const std::string login = c.login ? " --proxy-user bob:s3cret" : "";
    // stderr is merged into the output, so a curl error appears in the status check's failure
    // message.
    const auto [status, body] = RunCommand("curl -s -S --max-time 20 " + std::string(c.option) +
                                           " " + proxy + login + " " + url + " 2>&1");
    EXPECT_EQ(status, 0) << body;
    EXPECT_EQ(body, "through the proxy");
    EXPECT_EQ(waitForException(), "Connection Closed Gracefully.");
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, SocksCurl,
    ::testing::Values(
        CurlCase{"Socks4", "--socks4", "127.0.0.1"}, CurlCase{"Socks4a", "--socks4a", "localhost"},
        CurlCase{"Socks5", "--socks5", "127.0.0.1"},
        CurlCase{"Socks5Hostname", "--socks5-hostname", "localhost"},
        CurlCase{.name = "Socks5Login", .option = "--socks5", .host = "127.0.0.1", .login = true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocksServerTest, CurlWithWrongPasswordIsRefused) {
    if (!HasCurl()) GTEST_SKIP() << "curl is not installed";
    server.NeedsAuthentication = true;
    server.OnAuthenticate = [](TIdSocksServerContext& context, bool& authenticated) {
        authenticated = context.Password == "s3cret";
    };
    start();
    const auto [status, body] =
        RunCommand("curl -s --max-time 20 --socks5 127.0.0.1:" + std::to_string(port) +
                   " --proxy-user bob:wrong http://127.0.0.1:9/ 2>&1");
    EXPECT_NE(status, 0);
    EXPECT_EQ(waitForException(), "Invalid Login");
}

}  // namespace
