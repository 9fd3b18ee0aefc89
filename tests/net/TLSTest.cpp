/*
 * Tests a TLS transport over loopback sockets, built from a server handler, client settings and a
 * per-connection transport that starts in pass-through mode and switches to TLS only when told.
 * LoopbackServer accepts clients and runs a serving function for each on its own thread, over a
 * transport built on a duplicate of the accepted descriptor, and logs how each connection ended.
 * detectTLS peeks at a connection's first two bytes and switches it to TLS. The fixture's SetUp
 * gives the server TLS 1.2 and valid.crt, and tests reconfigure the server and client before
 * building a loopback. The cases cover version minimums, certificate trust, unusable files, end of
 * stream, data held inside the TLS layer, writes to a gone peer, shutdown from another thread, the
 * TCP server and client, and waiting across connections.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "NetFixtures.h"
#include "net/Errors.h"
#include "net/TCPClient.h"
#include "net/TCPServer.h"
#include "net/TLS.h"
#include "platform/MainThread.h"
#include "support/Origin.h"
#include "support/TestCertificate.h"

namespace {

using namespace std::chrono_literals;

// The function-local static is built on the first call and then shared by every test in the
// process, so certificate files are made once.
const TestCertificates& certificates() {
    static const TestCertificates certs;
    return certs;
}

// A raw loopback client descriptor, for a transport to own.
int connectTo(uint16_t port) { return fixtures::Socket::Connect(port).Release(); }

// Send may take fewer bytes than offered, so the loop adds what it returns and resends the
// remainder.
void sendText(TIdIOHandlerSocket& io, const std::string& text) {
    for (size_t sent = 0; sent < text.size();)
        sent += io.Send(reinterpret_cast<const uint8_t*>(text.data()) + sent, text.size() - sent);
}

// Up to and without the line feed; what came before the end when the stream ends first.
std::string readLine(TIdIOHandlerSocket& io) {
    // Reading one byte at a time takes nothing past the line feed from the transport, so bytes
    // that follow stay available for later reads.
    std::string line;
    uint8_t c;
    while (io.Recv(&c, 1) == 1 && c != '\n') line += static_cast<char>(c);
    return line;
}

// Accepts loopback clients and serves each on its own thread with a TLS transport in
// pass-through mode. Every connection's end is recorded: "" or the error's class and text.
class LoopbackServer {
public:
    using Serve = std::function<void(TTaurusTLSIOHandlerSocket&)>;

    // origin_ is declared last, so it starts serving only after the other members exist; its
    // callback captures this. The handler is held by reference and must outlive this object.
    LoopbackServer(const TTaurusTLSServerIOHandler& handler, Serve serve)
        : handler_(handler),
          serve_(std::move(serve)),
          origin_([this](fixtures::Peer& peer) { serveOne(peer.fd()); }) {}

    uint16_t Port() const { return origin_.Port(); }

    // The ends of the first n connections, in the order they ended; waits up to 10 s.
    std::vector<std::string> WaitForEnds(size_t n) {
        // Callers check the size of the result, because a wait that runs out of time returns fewer
        // ends than asked.
        ends_.WaitForCount(n);
        return ends_.Events();
    }

private:
    // The transport owns a dup of fd, so closing its copy leaves fd open for the shutdown below.
    // io is destroyed when the try block ends, so anything its teardown sends goes out before the
    // stream ends. Exceptions that are not Exception are not caught here.
    void serveOne(int fd) {
        std::string end;
        try {
            TTaurusTLSIOHandlerSocket io(::dup(fd), handler_);
            serve_(io);
        } catch (const Exception& e) {
            // For example "ETaurusTLSError: TLS handshake failed: ...", which the tests match as a
            // prefix.
            end = std::string(e.ClassName()) + ": " + e.what();
        }
        ::shutdown(fd, SHUT_RDWR);  // the end of the stream for the client
        ends_.Add(end);
    }

    const TTaurusTLSServerIOHandler& handler_;
    Serve serve_;
    fixtures::EventLog ends_;
    fixtures::Origin origin_;  // last: its threads use the members above
};

// The listener's detection: a connection whose first two bytes are a TLS handshake
// record is switched to TLS.
void detectTLS(TTaurusTLSIOHandlerSocket& io) {
    // A client that sends nothing within half a second, such as one waiting for the server to
    // speak, is left plain instead of blocking detection.
    const timeval halfSecond{0, 500000};
    ::setsockopt(io.Socket(), SOL_SOCKET, SO_RCVTIMEO, &halfSecond, sizeof halfSecond);
    uint8_t first[2];
    // MSG_PEEK leaves the bytes in the socket, so the TLS handshake or the plain read still sees
    // them.
    const ssize_t got = ::recv(io.Socket(), first, 2, MSG_PEEK);
    // A zero timeval removes the timeout, so later reads block again.
    const timeval none{0, 0};
    ::setsockopt(io.Socket(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    // A timeout, an error or a single byte gives got below 2, and the connection stays in
    // pass-through.
    if (got == 2 && first[0] == 0x16 && first[1] == 0x03) io.SetPassThrough(false);
}

// Detects TLS, then answers one line with what it speaks.
void detectAndEcho(TTaurusTLSIOHandlerSocket& io) {
    detectTLS(io);

    const std::string line = readLine(io);
    // The reply names what was spoken, e.g. "TLSv1.3 hello" over TLS or "plain hello" otherwise.
    sendText(io,
             (io.PassThrough() ? std::string("plain") : io.ProtocolVersion()) + " " + line + "\n");
    uint8_t rest;
    io.Recv(&rest, 1);  // until the client closes
}

class TLSTest : public ::testing::Test {
protected:
    // The default server setup; tests that call server.SetUp again replace it before building a
    // loopback.
    void SetUp() override {
        server.SetUp(TTaurusTLSVersion::TLSv1_2, certificates().Certificate("valid.crt"),
                     certificates().KeyFile());
    }

    std::unique_ptr<TTaurusTLSIOHandlerSocket> tlsClient(uint16_t port) {
        auto io = std::make_unique<TTaurusTLSIOHandlerSocket>(connectTo(port), client);
        // StartClient runs the handshake, so a refused handshake throws from here and no transport
        // is returned.
        io->StartClient();
        return io;
    }

    TTaurusTLSServerIOHandler server;
    TTaurusTLSClientSettings client;
};

// A client with no version minimum reaches TLS 1.3 against the server's 1.2 minimum, while a
// client whose first byte is not a handshake record is answered in plain text.
TEST_F(TLSTest, ClientHelloTurnsConnectionToTLSWhilePlainClientStaysPlain) {
    client.SetUp(TTaurusTLSVersion::None);
    LoopbackServer loopback(server, detectAndEcho);

    auto tls = tlsClient(loopback.Port());
    EXPECT_FALSE(tls->PassThrough());
    sendText(*tls, "hello\n");
    EXPECT_EQ(readLine(*tls), "TLSv1.3 hello");

    TIdIOHandlerSocket plain(connectTo(loopback.Port()));
    // The first byte 0x05 fails the handshake check, so detection leaves this connection plain.
    sendText(plain, "\x05\x01\x02\n");
    EXPECT_EQ(readLine(plain), "plain \x05\x01\x02");
}

// A handshake record header followed by junk makes detection switch to TLS and the handshake fail;
// the server logs that failure and keeps accepting.
TEST_F(TLSTest, FailedHandshakeEndsThatConnectionOnly) {
    client.SetUp(TTaurusTLSVersion::None);
    LoopbackServer loopback(server, detectAndEcho);
    {
        TIdIOHandlerSocket broken(connectTo(loopback.Port()));
        // The length is given because the literal holds a zero byte: 5 header bytes, 7 for
        // "garbage" and a line feed make 13.
        sendText(broken, std::string("\x16\x03\x01\x00\x05garbage\n", 13));
        uint8_t alert[64];
        size_t got = 1;
        // Drains whatever the server sends back until Recv returns 0; the bound of 16 reads keeps
        // a server that never closes from hanging the test.
        for (int i = 0; i < 16 && got > 0; ++i) got = broken.Recv(alert, sizeof alert);
        EXPECT_EQ(got, 0u);  // the server dropped it after its alert
    }
    auto ends = loopback.WaitForEnds(1);
    ASSERT_EQ(ends.size(), 1u);
    // rfind with position 0 returns 0 only when the string starts with the prefix.
    EXPECT_EQ(ends[0].rfind("ETaurusTLSError: TLS handshake failed: ", 0), 0u) << ends[0];

    // A new TLS client is still served normally after the failed one.
    auto tls = tlsClient(loopback.Port());
    sendText(*tls, "again\n");
    EXPECT_EQ(readLine(*tls), "TLSv1.3 again");
}

// serverMax and clientMax are OpenSSL protocol version constants passed to
// SSL_CTX_set_max_proto_version; agreed is the text ProtocolVersion is expected to report.
struct VersionCase {
    const char* name;
    TTaurusTLSVersion serverMin;
    int serverMax;  // 0: none
    TTaurusTLSVersion clientMin;
    int clientMax;
    const char* agreed;  // nullptr: refused
    // Lets gtest print a case by its name.
    friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }
};

class TLSVersionTest : public TLSTest, public ::testing::WithParamInterface<VersionCase> {};

// Minimums go through SetUp and maximums straight to OpenSSL on each Context(); a refused case
// must throw in the client and log a handshake failure on the server.
TEST_P(TLSVersionTest, MinimumVersionMeansWhatItSays) {
    const VersionCase& c = GetParam();
    server.SetUp(c.serverMin, certificates().Certificate("valid.crt"), certificates().KeyFile());
    if (c.serverMax) SSL_CTX_set_max_proto_version(server.Context(), c.serverMax);
    client.SetUp(c.clientMin);
    if (c.clientMax) SSL_CTX_set_max_proto_version(client.Context(), c.clientMax);
    LoopbackServer loopback(server, detectAndEcho);

    if (c.agreed) {
        auto tls = tlsClient(loopback.Port());
        EXPECT_EQ(tls->ProtocolVersion(), c.agreed);
        sendText(*tls, "hi\n");
        EXPECT_EQ(readLine(*tls), std::string(c.agreed) + " hi");
    } else {
        EXPECT_THROW(tlsClient(loopback.Port()), ETaurusTLSError);
        auto ends = loopback.WaitForEnds(1);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].rfind("ETaurusTLSError: TLS handshake failed", 0), 0u) << ends[0];
    }
}

// For example NoneIsMin12: the server keeps the 1.2 minimum the fixture gave it, the client is
// capped at 1.1, so the handshake is refused; Min12ReachesTLS13 has no cap on either side, so they
// agree on 1.3. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Versions, TLSVersionTest,
    ::testing::Values(VersionCase{"ServerMin13RefusesClientMax12", TTaurusTLSVersion::TLSv1_3, 0,
                                  TTaurusTLSVersion::TLSv1_2, TLS1_2_VERSION, nullptr},
                      VersionCase{"ClientMin12RefusesServerMax11", TTaurusTLSVersion::TLSv1,
                                  TLS1_1_VERSION, TTaurusTLSVersion::TLSv1_2, 0, nullptr},
                      VersionCase{"NoneIsMin12", TTaurusTLSVersion::None, 0,
                                  TTaurusTLSVersion::TLSv1, TLS1_1_VERSION, nullptr},
                      VersionCase{"Min10ReachesTLS10", TTaurusTLSVersion::TLSv1, TLS1_VERSION,
                                  TTaurusTLSVersion::TLSv1, 0, "TLSv1"},
                      VersionCase{"Min11ReachesTLS11", TTaurusTLSVersion::TLSv1_1, 0,
                                  TTaurusTLSVersion::TLSv1_1, TLS1_1_VERSION, "TLSv1.1"},
                      VersionCase{"Min12ReachesTLS13", TTaurusTLSVersion::TLSv1_2, 0,
                                  TTaurusTLSVersion::TLSv1_2, 0, "TLSv1.3"}),
    [](const auto& info) { return std::string(info.param.name); });

// None: a server handler keeps the minimum it had; client settings are TLS 1.2.
TEST_F(TLSTest, NoneKeepsTheServerMinimumAndIsTLS12ForAClient) {
    // The server's second SetUp passes None, so it keeps the 1.3 minimum from the first, and a
    // client capped at 1.2 is refused.
    const std::string cert = certificates().Certificate("valid.crt");
    server.SetUp(TTaurusTLSVersion::TLSv1_3, cert, certificates().KeyFile());
    server.SetUp(TTaurusTLSVersion::None, cert, certificates().KeyFile());
    client.SetUp(TTaurusTLSVersion::TLSv1_2);
    SSL_CTX_set_max_proto_version(client.Context(), TLS1_2_VERSION);
    {
        // The inner scope ends this loopback, whose threads read the handler, before the handler
        // is set up again.
        LoopbackServer loopback(server, detectAndEcho);
        EXPECT_THROW(tlsClient(loopback.Port()), ETaurusTLSError);
    }
    server.SetUp(TTaurusTLSVersion::TLSv1, cert, certificates().KeyFile());
    SSL_CTX_set_max_proto_version(server.Context(), TLS1_1_VERSION);
    // Setting the client to None after TLSv1 gives it a 1.2 minimum, which a server capped at 1.1
    // cannot meet.
    client.SetUp(TTaurusTLSVersion::TLSv1);
    client.SetUp(TTaurusTLSVersion::None);
    LoopbackServer loopback(server, detectAndEcho);
    EXPECT_THROW(tlsClient(loopback.Port()), ETaurusTLSError);
}

TEST_F(TLSTest, OutboundTrustsAnySelfSignedServerAndOffersItsCertificate) {
    // Static because the verify callback is a captureless lambda that converts to a function
    // pointer; atomic because the server thread writes it while the test thread reads it.
    static std::atomic<bool> sawClientCertificate;
    struct Case {
        const char* certificate;
        long fromDays, toDays;
        bool withClientCertificate = false;
    } cases[] = {
        {.certificate = "expired.crt", .fromDays = -60, .toDays = -30},
        {.certificate = "future.crt", .fromDays = 30, .toDays = 60},
        {.certificate = "valid.crt", .fromDays = 0, .toDays = 30, .withClientCertificate = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certificate);
        server.SetUp(TTaurusTLSVersion::TLSv1_2,
                     certificates().Certificate(c.certificate, c.fromDays, c.toDays),
                     certificates().KeyFile());
        // Only to see whether the client presents one: this server asks but accepts all.
        sawClientCertificate = false;
        // SSL_VERIFY_PEER makes the server request a client certificate, and OpenSSL calls this
        // callback only while verifying one that was sent; returning 1 accepts it.
        SSL_CTX_set_verify(server.Context(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) {
            sawClientCertificate = true;
            return 1;
        });
        if (c.withClientCertificate)
            client.SetUp(TTaurusTLSVersion::TLSv1_3, certificates().Certificate("client.crt"),
                         certificates().KeyFile());
        else
            client.SetUp(TTaurusTLSVersion::TLSv1_3);
        LoopbackServer loopback(server, detectAndEcho);

        auto tls = tlsClient(loopback.Port());
        sendText(*tls, "x\n");
        EXPECT_EQ(readLine(*tls), "TLSv1.3 x");
        // The echo came back, so the handshake and any client certificate check have finished by
        // now.
        EXPECT_EQ(sawClientCertificate, c.withClientCertificate);
    }
}

// Each unusable certificate or key must throw from both server and client SetUp with the expected
// message prefix, and leave both unset, even though the fixture had already set the server up.
TEST_F(TLSTest, FilesThatCannotBeUsedRaiseAndLeaveNothingSetUp) {
    const TestCertificates& certs = certificates();
    const std::string cert = certs.Certificate("valid.crt");
    const std::string missing = certs.Path("missing.pem");
    const std::string garbage = certs.TextFile("garbage.pem", "not a certificate\n");
    const std::string otherKey = certs.OtherKey("other.key");
    struct Case {
        std::string certFile, keyFile, message;
    } cases[] = {
        {missing, certs.KeyFile(), "Could not load the certificate file \"" + missing + "\": "},
        {garbage, certs.KeyFile(), "Could not load the certificate file \"" + garbage + "\": "},
        {cert, missing, "Could not load the key file \"" + missing + "\": "},
        {cert, otherKey, "Could not load the key file \"" + otherKey + "\": key values mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        for (bool isServer : {true, false}) {
            try {
                if (isServer)
                    server.SetUp(TTaurusTLSVersion::TLSv1_2, c.certFile, c.keyFile);
                else
                    client.SetUp(TTaurusTLSVersion::TLSv1_2, c.certFile, c.keyFile);
                // Reached only when SetUp did not throw.
                ADD_FAILURE() << "no error";
            } catch (const ETaurusTLSError& e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            }
        }
        // A failed SetUp clears the earlier setup rather than keeping it.
        EXPECT_FALSE(server.IsSetUp());
        EXPECT_FALSE(client.IsSetUp());
    }
    // A connected socket pair stands in for a network connection; the transport owns fds[0].
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TTaurusTLSIOHandlerSocket io(fds[0], server);
    // A transport whose server handler is not set up refuses to switch to TLS.
    EXPECT_THROW(io.SetPassThrough(false), ETaurusTLSError);
    ::close(fds[1]);
}

// Whether the server ends with close_notify or with a bare end of stream, the client reads the
// line, then Recv returns 0 and RecvReady returns 0.
TEST_F(TLSTest, CloseNotifyAndBareEndOfStreamBothReadAsEnd) {
    client.SetUp(TTaurusTLSVersion::None);
    for (bool closeNotify : {true, false}) {
        SCOPED_TRACE(closeNotify ? "close_notify" : "bare end");
        // In the bare case SHUT_WR sends the end of stream before the transport's teardown could
        // send close_notify.
        LoopbackServer loopback(server, [closeNotify](TTaurusTLSIOHandlerSocket& io) {
            io.SetPassThrough(false);
            sendText(io, "bye\n");
            // Returning sends close_notify.
            if (!closeNotify) ::shutdown(io.Socket(), SHUT_WR);
        });
        auto tls = tlsClient(loopback.Port());
        EXPECT_EQ(readLine(*tls), "bye");
        uint8_t c;
        EXPECT_EQ(tls->Recv(&c, 1), 0u);
        // 0 reports the end, as distinct from the -1 returned when nothing is ready.
        EXPECT_EQ(tls->RecvReady(&c, 1), 0);
    }
}

// After a TLS 1.3 handshake the client socket turns readable with session tickets only; RecvReady
// must return -1 at once and not block waiting for data.
TEST_F(TLSTest, ReadableSocketWithOnlyProtocolTrafficDoesNotBlockTheReader) {
    client.SetUp(TTaurusTLSVersion::TLSv1_3);
    LoopbackServer loopback(server, [](TTaurusTLSIOHandlerSocket& io) {
        io.SetPassThrough(false);
        io.Handshake();  // a TLS 1.3 server sends its session tickets now
        pollfd p{io.Socket(), POLLIN, 0};
        // The client speaks first; should its reader block, this unblocks it and it fails.
        if (::poll(&p, 1, 5000) == 0) sendText(io, "late\n");
        // Consumes the client's "go" line before answering it.
        const std::string line = readLine(io);
        sendText(io, "abcd");  // one record
        uint8_t c;
        io.Recv(&c, 1);
    });
    auto tls = tlsClient(loopback.Port());
    pollfd p{tls->Socket(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the tickets
    uint8_t buf[8];
    // Had the reader blocked, the server's "late" line would arrive after 5 s and this would
    // return data instead of -1.
    EXPECT_EQ(tls->RecvReady(buf, sizeof buf), -1);
    EXPECT_FALSE(tls->HasPending());

    sendText(*tls, "go\n");
    // Reading one byte decrypts the whole four-byte record, leaving three bytes in the TLS layer.
    EXPECT_EQ(tls->Recv(buf, 1), 1u);
    EXPECT_EQ(buf[0], 'a');
    // The rest of the record sits in the TLS layer, not in the socket.
    EXPECT_TRUE(tls->HasPending());
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // The buffered bytes are returned without the socket being readable.
    EXPECT_EQ(tls->RecvReady(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "bcd");
    EXPECT_FALSE(tls->HasPending());
}

// The server handshakes and returns, closing the connection; later writes must raise a socket
// error instead of killing the process with SIGPIPE.
TEST_F(TLSTest, WritingToAGonePeerRaisesInsteadOfSIGPIPE) {
    client.SetUp(TTaurusTLSVersion::None);
    LoopbackServer loopback(server, [](TTaurusTLSIOHandlerSocket& io) {
        io.SetPassThrough(false);
        io.Handshake();
    });
    auto tls = tlsClient(loopback.Port());
    // Waits until the server side has closed before writing.
    ASSERT_EQ(loopback.WaitForEnds(1).size(), 1u);
    const std::vector<uint8_t> block(65536, 'x');
    // 1000 blocks of 64 KiB are far more than socket buffers hold, so a write reaches the closed
    // peer.
    EXPECT_THROW(
        {
            for (int i = 0; i < 1000; ++i) tls->Send(block.data(), block.size());
        },
        EIdSocketError);
}

// A read blocked on one thread returns once another thread shuts the transport down; the server
// waits for a byte that never comes, so only the shutdown can end the read.
TEST_F(TLSTest, ShutdownFromAnotherThreadEndsABlockedRead) {
    client.SetUp(TTaurusTLSVersion::None);
    LoopbackServer loopback(server, [](TTaurusTLSIOHandlerSocket& io) {
        io.SetPassThrough(false);
        uint8_t c;
        io.Recv(&c, 1);
    });
    auto tls = tlsClient(loopback.Port());
    // The end of the stream, or a reset when the server's close_notify meets our shut
    // socket first: either way the read returns.
    auto read = std::async(std::launch::async, [&]() -> std::string {
        try {
            uint8_t c;
            return std::to_string(tls->Recv(&c, 1));
        } catch (const EIdSocketError&) {
            // A socket error counts as the end here, so both outcomes read as "0".
            return "0";
        }
    });
    tls->Shutdown();
    // fixtures::Patience bounds the wait, so a read that stays blocked fails the test instead of
    // hanging it.
    ASSERT_EQ(read.wait_for(fixtures::Patience), std::future_status::ready);
    EXPECT_EQ(read.get(), "0");
}

// The same detection on the TCP server, through its connections.
class DetectingServer : public TIdCustomTCPServer {
public:
    // Binds an ephemeral loopback port and, through OnContextCreated, runs detection on each new
    // connection before DoExecute reads from it.
    explicit DetectingServer(TTaurusTLSServerIOHandler& tls) {
        Bindings = {{"127.0.0.1", 0, TIdIPVersion::Id_IPv4}};
        IOHandler = &tls;
        OnContextCreated = [](TIdServerContext& c) {
            // dynamic_cast to a reference throws std::bad_cast if the connection's handler is not
            // a TLS transport.
            detectTLS(dynamic_cast<TTaurusTLSIOHandlerSocket&>(c.Connection().IOHandler()));
        };
        SetActive(true);
    }
    // Deactivates before members are destroyed.
    ~DetectingServer() override { SetActive(false); }
    uint16_t Port() const { return Bindings[0].Port; }

protected:
    // Reads one line and answers it, prefixed with the protocol version or "plain".
    bool DoExecute(TIdServerContext& context) override {
        TIdTCPConnection& c = context.Connection();
        const std::string line = c.ReadLn();
        auto& io = dynamic_cast<TTaurusTLSIOHandlerSocket&>(c.IOHandler());
        c.WriteLn((io.PassThrough() ? std::string("plain") : io.ProtocolVersion()) + " " + line);
        return true;
    }
};

TEST_F(TLSTest, TCPServerAndClientCarryTLSBehindTheirConnections) {
    MainThread::SetMainThread();
    client.SetUp(TTaurusTLSVersion::TLSv1_2);
    DetectingServer tcp(server);
    // The null entry connects without TLS, so the same server must serve a plain and a TLS client.
    const TTaurusTLSClientSettings* const settings[] = {&client, nullptr};
    for (const TTaurusTLSClientSettings* tls : settings) {
        TIdTCPClient outbound;
        outbound.Host = "127.0.0.1";
        outbound.Port = tcp.Port();
        outbound.TLS = tls;
        auto connection = outbound.Connect();
        connection->WriteLn("hello");
        EXPECT_EQ(connection->ReadLn(), tls ? "TLSv1.3 hello" : "plain hello");
    }
}

// A client with a 1.3 minimum meets a server capped at 1.2, and Connect itself throws.
TEST_F(TLSTest, FailedOutboundHandshakeRaisesFromConnect) {
    client.SetUp(TTaurusTLSVersion::TLSv1_3);
    server.SetUp(TTaurusTLSVersion::TLSv1_2, certificates().Certificate("valid.crt"),
                 certificates().KeyFile());
    SSL_CTX_set_max_proto_version(server.Context(), TLS1_2_VERSION);
    LoopbackServer loopback(server, detectAndEcho);
    TIdTCPClient outbound;
    outbound.Host = "127.0.0.1";
    outbound.Port = loopback.Port();
    outbound.TLS = &client;
    EXPECT_THROW(outbound.Connect(), ETaurusTLSError);
}

// A relay's wait must not block in a TLS read when the socket held only session tickets:
// the remote waits for the client to speak first, as most protocols do.
TEST_F(TLSTest, WaitOnSeveralConnectionsPassesOverTLSProtocolTraffic) {
    // The server sends session tickets after the handshake, then waits up to 5 s for the client to
    // speak; the relay's waits must report neither connection readable until real data comes.
    client.SetUp(TTaurusTLSVersion::TLSv1_3);
    LoopbackServer loopback(server, [](TTaurusTLSIOHandlerSocket& io) {
        io.SetPassThrough(false);
        io.Handshake();
        pollfd p{io.Socket(), POLLIN, 0};
        if (::poll(&p, 1, 5000) == 0) sendText(io, "late\n");  // a blocked reader fails
        sendText(io, readLine(io) + "!\n");
        uint8_t c;
        io.Recv(&c, 1);
    });
    TIdTCPClient outbound;
    outbound.Host = "127.0.0.1";
    outbound.Port = loopback.Port();
    outbound.TLS = &client;
    auto remote = outbound.Connect();
    auto pair = fixtures::MakeSocketPair();
    TIdTCPConnection local(std::make_unique<TIdIOHandlerSocket>(pair.fd));

    TIdTCPConnection* both[] = {&local, remote.get()};
    bool readable[2];
    // 300 ms is long enough for the tickets to arrive, and neither connection may count as
    // readable because of them.
    WaitForAnyReadable(both, 300, readable);  // the tickets arrive meanwhile
    EXPECT_FALSE(readable[0]);
    EXPECT_FALSE(readable[1]);

    pair.peer.Send("ping\n");
    WaitForAnyReadable(both, 5000, readable);
    ASSERT_TRUE(readable[0]);
    // Forwards the local input to the remote, then consumes exactly that much, so the same bytes
    // are not forwarded twice.
    remote->Write(local.InputBuffer());
    local.Consume(local.InputBufferSize());
    WaitForAnyReadable(both, 5000, readable);
    ASSERT_TRUE(readable[1]);
    EXPECT_EQ(remote->ReadLn(), "ping!");
}

// Megabytes each way through one thread that alternates writing and waiting, as a relay
// does: records split across reads and data held inside the TLS layer must all surface.
TEST_F(TLSTest, BulkEchoThroughAWaitingConnectionArrivesWhole) {
    // Echoes 3 MiB through a TLS server whose 5000-byte reads end inside records, while the client
    // alternates writing pieces and waiting.
    client.SetUp(TTaurusTLSVersion::None);
    LoopbackServer loopback(server, [](TTaurusTLSIOHandlerSocket& io) {
        io.SetPassThrough(false);
        uint8_t buf[5000];  // odd sizes: reads end inside records
        while (const size_t got = io.Recv(buf, sizeof buf))
            sendText(io, std::string(reinterpret_cast<char*>(buf), got));
    });
    TIdTCPClient outbound;
    outbound.Host = "127.0.0.1";
    outbound.Port = loopback.Port();
    outbound.TLS = &client;
    auto connection = outbound.Connect();

    std::string sent, received;
    // Bytes vary with position, so lost, duplicated or reordered bytes change the comparison.
    for (size_t i = 0; i < 3 * 1024 * 1024; ++i) sent += static_cast<char>(i * 7 + i / 251);
    size_t written = 0;
    TIdTCPConnection* one[] = {connection.get()};
    bool readable[1];
    while (received.size() < sent.size()) {
        if (written < sent.size()) {
            // 3145728 bytes in 12345-byte pieces make 254 full writes and a last one of 10098.
            const size_t piece = std::min<size_t>(12345, sent.size() - written);
            connection->Write(
                std::span(reinterpret_cast<const uint8_t*>(sent.data()) + written, piece));
            written += piece;
        }
        // While writing, a zero timeout only polls; reading between writes keeps the echoed data
        // from filling both sides' buffers and stopping the server's sends and the client's
        // writes.
        WaitForAnyReadable(one, written < sent.size() ? 0 : 5000, readable);
        if (written == sent.size()) {
            // Once everything is written, a 5 s wait with nothing readable means the data stalled.
            ASSERT_TRUE(readable[0]) << "stalled at " << received.size();
        }
        const auto input = connection->InputBuffer();
        received.append(reinterpret_cast<const char*>(input.data()), input.size());
        connection->Consume(input.size());
    }
    // EXPECT_TRUE avoids printing megabytes of data on failure.
    EXPECT_TRUE(received == sent);
}

// Carries a TLS server's bytes to its client one byte per segment, so the client sees
// every record arrive in pieces; the client's bytes go up as they are.
class Dribble {
    // Also the size of the forwarding buffer.
    static constexpr size_t bufferSize = 4096;

public:
    // server_ connects first; the client's end is pair_[0], and pair_[1] is bridged to the server
    // by two threads.
    explicit Dribble(uint16_t serverPort) : server_(connectTo(serverPort)) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) != 0)
            throw std::runtime_error("socketpair");
        // The upward thread carries client bytes in pieces of up to 4096, and the downward one
        // sends server bytes one at a time.
        up_ = std::thread([this] { forward(pair_[1], server_, bufferSize); });
        down_ = std::thread([this] { forward(server_, pair_[1], 1); });
    }
    // Shutting both bridged descriptors makes blocked recv calls return, so the threads can be
    // joined before the descriptors are closed; pair_[0] belongs to the caller's transport.
    ~Dribble() {
        ::shutdown(pair_[1], SHUT_RDWR);
        ::shutdown(server_, SHUT_RDWR);
        up_.join();
        down_.join();
        ::close(pair_[1]);
        ::close(server_);
    }
    // The client's end; the caller's transport takes it over.
    int ClientFd() const { return pair_[0]; }

private:
    // Relays until the source ends or fails, then ends the destination's write side so the end of
    // stream passes through.
    static void forward(int from, int to, size_t piece) {
        char buf[bufferSize];
        for (ssize_t n; (n = ::recv(from, buf, sizeof buf, 0)) > 0;)
            for (ssize_t i = 0, sent = 0; i < n; i += sent) {
                const size_t length = std::min(piece, static_cast<size_t>(n - i));
                // MSG_NOSIGNAL turns a write to a gone peer into an error return instead of
                // SIGPIPE; on that error the thread returns without the shutdown.
                sent = ::send(to, buf + i, length, MSG_NOSIGNAL);
                if (sent <= 0) return;
            }
        ::shutdown(to, SHUT_WR);
    }

    int server_;
    int pair_[2];
    std::thread up_, down_;
};

// Part of a record is no input yet: a wait for input goes on for the rest, without a limit
// or until its time is up, rather than answer that nothing came.
TEST_F(TLSTest, WaitForInputOutlastsRecordsArrivingInPieces) {
    // Each 3000-byte text arrives one byte per segment, and CheckForDataOnSource must keep waiting
    // through the partial record and then report data.
    client.SetUp(TTaurusTLSVersion::None);
    const std::string text(3000, 't');
    LoopbackServer loopback(server, [&text](TTaurusTLSIOHandlerSocket& io) {
        io.SetPassThrough(false);
        sendText(io, text);  // a record each
        sendText(io, text);
        uint8_t c;
        io.Recv(&c, 1);  // until the client closes
    });
    Dribble dribble(loopback.Port());
    TIdTCPConnection connection(
        std::make_unique<TTaurusTLSIOHandlerSocket>(dribble.ClientFd(), client));
    // The connection was built with a TLS transport, so the static_cast holds; the handshake also
    // runs through the one-byte bridge.
    static_cast<TTaurusTLSIOHandlerSocket&>(connection.IOHandler()).StartClient();
    // -1 waits without a limit; 10000 waits up to 10 s.
    for (const int timeoutMs : {-1, 10000}) {
        SCOPED_TRACE(timeoutMs);
        ASSERT_TRUE(connection.CheckForDataOnSource(timeoutMs));
        EXPECT_EQ(connection.ReadString(text.size()), text);
    }
}

}  // namespace
