/*
 * Tests the TCP port mapper end to end over loopback. Each test sets the server up through
 * Configure, which binds one listening address, points it at a mapped host and port and logs each
 * event into an EventLog; it then activates the server, connects a client socket and talks through
 * the server to an Origin that acts as the remote. The tests check the order of events for each
 * way a connection ends, byte-exact relaying of large and full-duplex transfers, forwarding of
 * bytes sent early, IPv6 on the outbound side, clients disconnected at context creation, and the
 * outbound TLS settings. All TLS origins share one certificate and key, made once by TLSMaterial.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <optional>

#include "mapper/IdMappedPortTCPFix.h"
#include "platform/MainThread.h"
#include "support/Origin.h"
#include "support/RelayThrough.h"
#include "support/TestCertificate.h"

using namespace fixtures;

namespace {

// Both graceful endings log this as an exception event, and it is compared whole.
const std::string ClosedGracefully = "Exception: Connection Closed Gracefully.";

// Listens on listenIP and forwards to mappedHost:mappedPort, recording the events.
void Configure(TIdMappedPortTCP& server, EventLog& events, uint16_t mappedPort,
               const std::string& mappedHost = "127.0.0.1",
               const std::string& listenIP = "127.0.0.1") {
    MainThread::SetMainThread();
    TIdSocketHandle binding;
    binding.IP = listenIP;
    binding.IPVersion = IsV6(listenIP) ? TIdIPVersion::Id_IPv6 : TIdIPVersion::Id_IPv4;
    server.Bindings = {binding};
    server.MappedHost = mappedHost;
    server.MappedPort = mappedPort;
    // The handlers capture events by reference, and each test declares the log before the server,
    // so the log outlives the server.
    server.OnConnect = [&](TIdServerContext&) { events.Add("Connect"); };
    server.OnDisconnect = [&](TIdServerContext&) { events.Add("Disconnect"); };
    server.OnOutboundDisconnect = [&](TIdServerContext&) { events.Add("OutboundDisconnect"); };
    // The message goes after the "Exception: " prefix, which is why the expected strings carry it.
    server.OnException = [&](TIdServerContext&, const std::exception& error) {
        events.Add(std::string("Exception: ") + error.what());
    };
}

uint16_t ListenPort(const TIdMappedPortTCP& server) { return server.Bindings[0].Port; }

struct CountingIntercept : TIdConnectionIntercept {
    // Atomic because Receive runs on the server's connection threads while the test reads the
    // count.
    std::atomic<int64_t> bytes{0};
    // The large transfer expects this to equal the upload's size, so only the client-to-remote
    // bytes reach it.
    void Receive(std::span<const uint8_t> data) override { bytes += data.size(); }
};

}  // namespace

namespace {

// An expired self-signed certificate and its key, as PEM files, made once.
struct TLSMaterial {
    TestCertificates files;
    const std::string certFile = files.Certificate("origin.crt", -30, -1);
    const std::string keyFile = files.KeyFile();

    // A function-local static makes the files once, on first use, and shares them with every later
    // test.
    static TLSMaterial& Get() {
        static TLSMaterial material;
        return material;
    }
};

// A TLS origin between the given versions that asks for, but does not check, a client
// certificate.
SSL_CTX* OriginContext(int minVersion, int maxVersion) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, TLSMaterial::Get().certFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, TLSMaterial::Get().keyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    // SSL_VERIFY_PEER makes the origin ask for a client certificate, and the callback accepts
    // whatever comes, so a test can see whether one was sent without the handshake depending on
    // it.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    return ctx;
}

}  // namespace

TEST(MappedPortTCP, EachEndingFiresItsEventsInOrder) {
    // Logged twice, as both exception events, when the outbound connect is refused.
    const std::string refused = "Exception: Socket Error # 111\nConnection refused";
    enum class Remote { Serving, Refusing, Stalled };
    struct Case {
        const char* name;
        Remote remote;
        Origin::Script origin;
        std::function<void(Socket&, TIdMappedPortTCP&, EventLog&)> act;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"remote closes first",
         Remote::Serving,
         [](Peer& p) { p.Send("bye"); },
         [](Socket& c, TIdMappedPortTCP&, EventLog&) {
             EXPECT_EQ(c.Receive(3), "bye");
             EXPECT_TRUE(c.SeesEnd());
             c.ShutdownWrite();  // the relay ends once both sides have ended
         },
         {"Connect", "OutboundDisconnect", "Disconnect", ClosedGracefully}},
        {"client closes first",
         Remote::Serving,
         Origin::Echo,
         [](Socket& c, TIdMappedPortTCP&, EventLog&) {
             c.Send("ping");
             EXPECT_EQ(c.Receive(4), "ping");
             // Closing the client first logs no OutboundDisconnect.
             c.Close();
         },
         {"Connect", "Disconnect", ClosedGracefully}},
        {"server stops",
         Remote::Serving,
         Origin::Echo,
         [](Socket& c, TIdMappedPortTCP& server, EventLog&) {
             c.Send("ping");
             EXPECT_EQ(c.Receive(4), "ping");
             server.SetActive(false);
             EXPECT_TRUE(c.SeesEnd());
         },
         {"Connect", "Disconnect", ClosedGracefully}},
        {"remote unreachable",
         Remote::Refusing,
         nullptr,
         [](Socket& c, TIdMappedPortTCP&, EventLog&) { EXPECT_TRUE(c.SeesEnd()); },
         {"Connect", refused, "Disconnect", refused}},
        {"server stops while connecting",
         Remote::Stalled,
         nullptr,
         [](Socket& c, TIdMappedPortTCP& server, EventLog& events) {
             // Waiting for "Connect" makes the stop land while the outbound connection is still
             // pending.
             ASSERT_TRUE(events.WaitForCount(1));
             server.SetActive(false);
             EXPECT_TRUE(c.SeesEnd());
         },
         {"Connect", ClosedGracefully, "Disconnect", ClosedGracefully}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::optional<Origin> origin;
        uint16_t mappedPort = 0;
        int remoteFd = -1;
        std::optional<FullListener> stalled;
        if (test.remote == Remote::Serving) {
            origin.emplace(test.origin);
            mappedPort = origin->Port();
        } else if (test.remote == Remote::Refusing) {
            // A bound socket that never listens refuses the connect, which makes the refused case.
            remoteFd = Bound("127.0.0.1");  // never listens
            mappedPort = LocalPort(remoteFd);
        } else {
            mappedPort = stalled.emplace().Port();
        }
        EventLog events;
        TIdMappedPortTCP server;
        Configure(server, events, mappedPort);
        server.SetActive(true);
        {
            Socket client = Socket::Connect(ListenPort(server));
            test.act(client, server, events);
            ASSERT_TRUE(events.WaitForCount(test.expected.size()));
        }
        server.SetActive(false);  // no thread left to add anything
        EXPECT_EQ(events.Events(), test.expected);
        if (origin) {
            // Each ending must also close the connection to the origin.
            EXPECT_TRUE(origin->WaitAllDone()) << "outbound connection left open";
        }
        if (remoteFd >= 0) ::close(remoteFd);
    }
}

TEST(MappedPortTCP, LargeTransferPassesUnchangedBothWays) {
    const std::string upload = Pattern(8 << 20, 1);
    const std::string download = Pattern(12 << 20, 2);
    std::string uploaded(upload.size(), '\0');
    Origin origin([&](Peer& peer) {
        // The origin sends on its own thread while it receives, so neither direction's socket
        // buffers fill up and stall the other.
        std::thread sender([&] { peer.SendAll(download.data(), download.size()); });
        peer.ReceiveInto(uploaded.data(), uploaded.size());
        sender.join();
    });
    EventLog events;
    CountingIntercept counter;
    TIdMappedPortTCP server;
    // A 64 KiB buffer makes the 8 MiB upload cross at least 128 reads.
    server.BufferSize = 64 * 1024;
    Configure(server, events, origin.Port());
    // This replaces Configure's OnConnect, so no "Connect" is logged; the intercept is attached to
    // each connection instead.
    server.OnConnect = [&](TIdServerContext& context) {
        context.Connection().Intercept = &counter;
    };
    server.SetActive(true);

    Socket client = Socket::Connect(ListenPort(server));
    // The client sends on its own thread while it downloads, for the same reason as the origin.
    std::thread sender([&] { client.SendAll(upload.data(), upload.size()); });
    std::string downloaded(download.size(), '\0');
    const bool downloadedAll =
        client.ReceiveInto(downloaded.data(), downloaded.size()) == download.size();
    const bool uploadedAll = origin.WaitAllDone();
    if (!downloadedAll || !uploadedAll) client.Shutdown();  // a stalled sender fails
    sender.join();
    ASSERT_TRUE(downloadedAll);
    ASSERT_TRUE(uploadedAll);
    // The origin's end must reach the client through the mapper as an end of stream.
    EXPECT_TRUE(client.SeesEnd());
    EXPECT_TRUE(downloaded == download);
    EXPECT_TRUE(uploaded == upload);
    server.SetActive(false);
    // Read after the server stops, so no connection thread can still add to it.
    EXPECT_EQ(counter.bytes, static_cast<int64_t>(upload.size()));
}

// The full-duplex echo through the mapper, to a plain remote and to a TLS one.
TEST(MappedPortTCP, RemoteThatAnswersBeforeReadingOnIsRelayedFullDuplex) {
    // The origin allows TLS 1.2 to 1.3 and serves both passes; the context is freed after the
    // loop.
    SSL_CTX* ctx = OriginContext(TLS1_2_VERSION, TLS1_3_VERSION);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        EventLog events;
        TIdMappedPortTCP server;
        server.BufferSize = 64 * 1024;
        // 4 turns outbound TLS on for the TLS pass; 0 leaves the outbound side plain.
        server.TLSVersion = tls ? 4 : 0;
        // RelayThrough picks the remote port; this starts the server towards it and returns a
        // client connected to the listening port.
        const auto mapped = [&](uint16_t remotePort) {
            Configure(server, events, remotePort);
            server.SetActive(true);
            return Socket::Connect(ListenPort(server));
        };
        const DuplexEcho echo{.block = 1 << 20, .blocks = tls ? 16u : 64u, .seed = 3};
        // RelayThrough returns the count of blocks echoed back, which must be all of them: 16
        // blocks of 1 MiB over TLS and 64 plain.
        EXPECT_EQ(RelayThrough(mapped, echo, {.tls = tls ? ctx : nullptr}), echo.blocks);
    }
    SSL_CTX_free(ctx);
}

TEST(MappedPortTCP, BytesSentBeforeTheOutboundConnectionAreForwarded) {
    Origin origin(Origin::Echo);
    EventLog events;
    TIdMappedPortTCP server;
    Latch sent;
    Configure(server, events, origin.Port());
    // Holding OnConnect on the latch until the client has sent makes the bytes wait at the mapper
    // before it goes on with the connection.
    server.OnConnect = [&](TIdServerContext&) { sent.Wait(); };
    server.SetActive(true);

    Socket client = Socket::Connect(ListenPort(server));
    client.Send("early bytes");
    sent.Open();
    // 11 is the length of "early bytes".
    EXPECT_EQ(client.Receive(11), "early bytes");
}

TEST(MappedPortTCP, IPv6RemoteIsReachedOverIPv6WhateverTheListeningFamily) {
    for (const std::string listenIP : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(listenIP);
        std::string seenFrom;
        Origin origin(
            [&](Peer& peer) {
                seenFrom = peer.IP();
                Origin::Echo(peer);
            },
            {.ip = "::1"});
        EventLog events;
        TIdMappedPortTCP server;
        Configure(server, events, origin.Port(), "::1", listenIP);
        server.SetActive(true);
        Socket client = Socket::Connect(ListenPort(server), listenIP);
        client.Send("six");
        EXPECT_EQ(client.Receive(3), "six");
        client.Close();
        ASSERT_TRUE(origin.WaitAllDone());
        // The origin sees the connection come from "::1", so the mapper reached it over IPv6 even
        // for a client that came over IPv4.
        EXPECT_EQ(seenFrom, "::1");
    }
}

TEST(MappedPortTCP, ClientClosedOnContextCreatedIsNotForwarded) {
    Origin origin(Origin::Echo);
    EventLog events;
    TIdMappedPortTCP server;
    std::atomic<bool> refuseNext{true};
    Configure(server, events, origin.Port());
    server.OnContextCreated = [&](TIdServerContext& context) {
        // exchange(false) returns true only for the first context, so only the first client is
        // disconnected.
        if (refuseNext.exchange(false)) context.Connection().Disconnect();
    };
    server.SetActive(true);

    Socket refused = Socket::Connect(ListenPort(server));
    EXPECT_TRUE(refused.SeesEnd());
    // The listener handles clients one after the other, so once the next one is served
    // the refused one has been dealt with.
    Socket admitted = Socket::Connect(ListenPort(server));
    admitted.Send("next");
    EXPECT_EQ(admitted.Receive(4), "next");
    // One accept at the origin means the refused client was never forwarded.
    EXPECT_EQ(origin.Accepted(), 1);
    admitted.Close();
    // The three events all belong to the admitted client; the refused one logs none.
    ASSERT_TRUE(events.WaitForCount(3));
    server.SetActive(false);
    EXPECT_EQ(events.Events(),
              (std::vector<std::string>{"Connect", "Disconnect", ClosedGracefully}));
}

// The origin's certificate is self-signed and expired throughout: every connection that
// works shows it accepted.
TEST(MappedPortTCP, OutboundTLSFollowsTheVersionAndCertificateSettings) {
    struct Case {
        const char* name;
        int originMax;
        int32_t tlsVersion;
        bool clientCert = false;
        bool missingKey = false;
        const char* negotiated;  // null: the connection fails
    };
    // From the cases: tlsVersion 4 fails against an origin capped at 1.2 but 5 succeeds there, and
    // 3 works with a client certificate against a 1.3 origin.
    const Case cases[] = {
        {.name = "TLS 1.3, no client certificate",
         .originMax = TLS1_3_VERSION,
         .tlsVersion = 4,
         .negotiated = "TLSv1.3"},
        {.name = "client certificate offered",
         .originMax = TLS1_3_VERSION,
         .tlsVersion = 3,
         .clientCert = true,
         .negotiated = "TLSv1.3"},
        {.name = "above 4 means at least TLS 1.2",
         .originMax = TLS1_2_VERSION,
         .tlsVersion = 5,
         .negotiated = "TLSv1.2"},
        {.name = "minimum the remote lacks",
         .originMax = TLS1_2_VERSION,
         .tlsVersion = 4,
         .negotiated = nullptr},
        {.name = "key file missing",
         .originMax = TLS1_3_VERSION,
         .tlsVersion = 3,
         .clientCert = true,
         .missingKey = true,
         .negotiated = nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Every origin accepts from TLS 1.2; only its maximum varies by case.
        SSL_CTX* ctx = OriginContext(TLS1_2_VERSION, test.originMax);
        std::string version;
        bool sawClientCert = false;
        std::optional<Origin> origin;
        origin.emplace(
            [&](Peer& peer) {
                // Recorded on the origin's thread and read only after the origin has been
                // destroyed.
                version = SSL_get_version(peer.Tls());
                sawClientCert = SSL_get0_peer_certificate(peer.Tls()) != nullptr;
                Origin::Echo(peer);
            },
            OriginOptions{.tls = ctx});
        EventLog events;
        TIdMappedPortTCP server;
        Configure(server, events, origin->Port());
        server.TLSVersion = test.tlsVersion;
        if (test.clientCert) {
            server.CertFile = TLSMaterial::Get().certFile;
            server.KeyFile =
                test.missingKey ? server.CertFile + ".missing" : TLSMaterial::Get().keyFile;
        }
        server.SetActive(true);
        {
            Socket client = Socket::Connect(ListenPort(server));
            if (test.negotiated) {
                client.Send("secret");
                EXPECT_EQ(client.Receive(6), "secret");
            } else {
                EXPECT_TRUE(client.SeesEnd());
                // A failed connection logs four events: "Connect", an exception, "Disconnect", and
                // the same exception again.
                ASSERT_TRUE(events.WaitForCount(4));
                const auto seen = events.Events();
                EXPECT_EQ(seen[0], "Connect");
                EXPECT_NE(seen[1].find("Exception: "), std::string::npos);
                EXPECT_EQ(seen[2], "Disconnect");
                EXPECT_EQ(seen[3], seen[1]);
            }
        }
        server.SetActive(false);
        // The origin goes before the context it was given is freed and before what its behaviour
        // recorded is checked.
        origin.reset();
        SSL_CTX_free(ctx);
        if (test.negotiated) {
            EXPECT_EQ(version, test.negotiated);
            EXPECT_EQ(sawClientCert, test.clientCert);
        } else {
            EXPECT_EQ(events.Events().size(), 4u);
        }
    }
}
