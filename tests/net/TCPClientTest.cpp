/*
 * Tests TIdTCPClient connects and TIdSimpleServer listens: by address or name in both families,
 * refused and timed-out connects, and a pending connect or listen ended by another connection's
 * Disconnect. It also covers the refusal to connect to a server's own listening binding, together
 * with the reachesListener address table that decides it. Blackhole makes a connect that never
 * completes by pointing the client at a FullListener. endsWhileSignalsInterrupt runs a blocking
 * wait on the calling thread while a second thread sends it SIGUSR1 every 5 ms. The tests use it
 * to check that time-outs still end in time across interrupted waits.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "NetFixtures.h"
#include "net/Errors.h"
#include "net/SimpleServer.h"
#include "net/Sockets.h"
#include "net/TCPClient.h"
#include "support/Origin.h"

using namespace fixtures;
using namespace std::chrono_literals;

namespace {}  // namespace

TEST(TCPClient, ConnectsByAddressOrNameInEitherFamily) {
    struct Case {
        const char* origin;
        const char* host;
        TIdIPVersion version;
    };
    // Each case gives where the echo origin listens and what the client gets as Host; "localhost"
    // goes through name resolution. Both ends are on the loopback, so LocalIP equals the origin's
    // address.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", TIdIPVersion::Id_IPv4},
        {"127.0.0.1", "localhost", TIdIPVersion::Id_IPv4},
        {"::1", "::1", TIdIPVersion::Id_IPv6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Origin origin(Origin::Echo, {.ip = c.origin});
        TIdTCPClient client;
        client.Host = c.host;
        client.Port = origin.Port();
        client.IPVersion = c.version;
        client.ConnectTimeout = 5000;
        auto connection = client.Connect();
        EXPECT_EQ(connection->PeerIP(), c.origin);
        EXPECT_EQ(connection->PeerPort(), origin.Port());
        EXPECT_EQ(connection->LocalIP(), c.origin);
        EXPECT_NE(connection->LocalPort(), 0);
        connection->WriteLn("ping");
        EXPECT_EQ(connection->ReadLn(), "ping");
    }
}

TEST(TCPClient, ConnectToAClosedPortRaisesTheSocketError) {
    TIdTCPClient client;
    client.Host = "127.0.0.1";
    // Nothing listens on UnusedPort, so the loopback refuses at once and connect fails with
    // ECONNREFUSED rather than timing out.
    client.Port = UnusedPort();
    client.ConnectTimeout = 5000;
    try {
        client.Connect();
        FAIL() << "connected";
    } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.LastError(), ECONNREFUSED);
        // The message is "Socket Error # ", the errno number, a newline, then strerror's text for
        // it.
        EXPECT_EQ(std::string(e.what()), "Socket Error # " + std::to_string(ECONNREFUSED) + "\n" +
                                             std::strerror(ECONNREFUSED));
    }
}

// A client whose connect hangs: its destination never answers.
struct Blackhole {
    Blackhole() {
        client.Host = "127.0.0.1";
        client.Port = full.Port();
    }
    FullListener full;
    TIdTCPClient client;
};

TEST(TCPClient, ConnectTimesOutWhenNobodyAnswers) {
    Blackhole blackhole;
    // 50 ms keeps the test short; only the exception type and message are checked, not the elapsed
    // time.
    blackhole.client.ConnectTimeout = 50;
    try {
        blackhole.client.Connect();
        FAIL() << "connected";
    } catch (const EIdConnectTimeout& e) {
        EXPECT_STREQ(e.what(), "Connect timed out.");
    }
}

TEST(TCPClient, DisconnectingTheCancellingConnectionEndsAPendingConnect) {
    Blackhole blackhole;
    blackhole.client.ConnectTimeout = 10000;  // a failed cancel ends as a time-out
    ConnectionPair served;  // stands for the served client whose server is stopping
    // CancelWith ties the pending connect to served's connection, so disconnecting that from
    // another thread must end the wait with EIdConnClosedGracefully.
    blackhole.client.CancelWith = &served.connection;
    // The stopper is not ordered against Connect, so the exception is expected whether the
    // disconnect lands before or during the wait.
    std::thread stopper([&] { served.connection.Disconnect(); });
    EXPECT_THROW(blackhole.client.Connect(), EIdConnClosedGracefully);
    stopper.join();
}

// Whether a connect to an address would come back to a listening binding.
TEST(Sockets, AddressReachesTheListenerOnItsPortAtItsAddressOrAnyLocalOneForAWildcard) {
    using enum TIdIPVersion;
    struct Case {
        const char* binding;
        const char* address;
        bool samePort = true;
        bool reaches;
    };
    std::vector<Case> cases = {
        {.binding = "127.0.0.1", .address = "127.0.0.1", .reaches = true},
        {.binding = "127.0.0.1", .address = "127.0.0.1", .samePort = false, .reaches = false},
        {.binding = "127.0.0.1", .address = "127.0.0.2", .reaches = false},
        {.binding = "127.0.0.1", .address = "::ffff:127.0.0.1", .reaches = true},
        // The wildcard reaches the loopback.
        {.binding = "127.0.0.1", .address = "0.0.0.0", .reaches = true},
        {.binding = "127.0.0.1", .address = "::1", .reaches = false},
        {.binding = "::1", .address = "::1", .reaches = true},
        {.binding = "::1", .address = "::", .reaches = true},
        {.binding = "::1", .address = "127.0.0.1", .reaches = false},
        {.binding = "0.0.0.0", .address = "127.0.0.9", .reaches = true},
        {.binding = "0.0.0.0", .address = "0.0.0.0", .reaches = true},
        {.binding = "0.0.0.0", .address = "127.0.0.1", .samePort = false, .reaches = false},
        {.binding = "0.0.0.0", .address = "::1", .reaches = false},           // IPv4 only
        {.binding = "0.0.0.0", .address = "198.51.100.1", .reaches = false},  // not this machine's
        {.binding = "::", .address = "::1", .reaches = true},
        {.binding = "::", .address = "127.0.0.1", .reaches = true},  // dual-stack
        {.binding = "::", .address = "198.51.100.1", .reaches = false},
    };
    // An address of one of this machine's interfaces other than the loopback, when it has one.
    std::string own;
    // Walks the interface list to the first non-loopback IPv4 address; inet_ntoa gives its dotted
    // text, and the list is freed before the cases run.
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    for (const ifaddrs* i = list; i && own.empty(); i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && !(i->ifa_flags & IFF_LOOPBACK))
            own = ::inet_ntoa(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    ::freeifaddrs(list);
    // These cases are added only when such an address exists, since their outcome depends on the
    // machine's interfaces.
    if (!own.empty()) {
        cases.push_back({.binding = "0.0.0.0", .address = own.c_str(), .reaches = true});
        cases.push_back({.binding = "::", .address = own.c_str(), .reaches = true});
        cases.push_back({.binding = "127.0.0.1", .address = own.c_str(), .reaches = false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.binding) + " <- " + c.address);
        // The binding's family comes from IsV6 on its text, so "::1" and "::" are IPv6 bindings.
        const TIdSocketHandle binding{c.binding, 4000, IsV6(c.binding) ? Id_IPv6 : Id_IPv4};
        sockaddr_storage address;
        MakeAddress(c.address, c.samePort ? 4000 : 4001, address);
        EXPECT_EQ(netdetail::reachesListener(binding, reinterpret_cast<sockaddr*>(&address)),
                  c.reaches);
    }
}

// A server's own listening address is never connected to, given as an address or as a
// name; another port is.
TEST(TCPClient, NeverConnectsToTheListenerItMustNotReach) {
    // A raw listener whose pending connections are never accepted; its port is the one the client
    // must refuse.
    const int listener = Listen("127.0.0.1");
    const TIdSocketHandle own{"127.0.0.1", LocalPort(listener), TIdIPVersion::Id_IPv4};
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        TIdTCPClient client;
        client.Host = host;
        client.Port = own.Port;
        client.ConnectTimeout = 5000;
        // With NotTo set, a destination matching that binding must raise EIdConnectToSelf, both
        // for the literal address and for "localhost" once resolved.
        client.NotTo = &own;
        try {
            client.Connect();
            ADD_FAILURE() << "connected";
        } catch (const EIdConnectToSelf& e) {
            EXPECT_STREQ(e.what(), "Remote address is the server's own listening address.");
        }
    }
    // A zero-time poll showing nothing pending on the listener proves that each refusal came
    // before any connect reached it.
    pollfd pending{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0);

    Origin origin(Origin::Echo);
    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = origin.Port();
    // NotTo is still set, but the echo origin is on another port, so this connect goes ahead.
    client.NotTo = &own;
    EXPECT_TRUE(client.Connect()->Connected());
    ::close(listener);
}

TEST(TCPClient, IPv6ClientReachesAnIPv4Destination) {
    Origin origin(Origin::Echo);
    TIdTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = origin.Port();
    // An IPv6 client given an IPv4 literal still connects, and PeerIP reports the plain IPv4 text,
    // not a mapped form.
    client.IPVersion = TIdIPVersion::Id_IPv6;
    auto connection = client.Connect();
    EXPECT_EQ(connection->PeerIP(), "127.0.0.1");
    connection->WriteLn("v4");
    EXPECT_EQ(connection->ReadLn(), "v4");
}

TEST(SimpleServer, ListensOnTheWildcardOfItsFamily) {
    for (const auto& [version, wildcard, peer] :
         {std::tuple{TIdIPVersion::Id_IPv4, "0.0.0.0", "127.0.0.1"},
          std::tuple{TIdIPVersion::Id_IPv6, "::", "::1"}}) {
        SCOPED_TRACE(wildcard);
        TIdSimpleServer server;
        // BeginListen binds its family's wildcard on a chosen port before Listen, so the client
        // can connect before the accept.
        server.BeginListen(version);
        EXPECT_EQ(server.Binding().IP, wildcard);
        ASSERT_NE(server.Binding().Port, 0);
        Socket client = Socket::Connect(server.Binding().Port, peer);
        // Listen accepts one peer within 5000 ms; after that the listening socket is closed, which
        // the EXPECT_THROW below checks.
        server.Listen(5000);
        EXPECT_EQ(server.Connection().PeerIP(), peer);
        client.Send("hi\n");
        EXPECT_EQ(server.Connection().ReadLn(), "hi");
        // Exactly one peer: the listening socket is gone.
        EXPECT_THROW(Socket::Connect(server.Binding().Port, peer), std::runtime_error);
    }
}

TEST(SimpleServer, AcceptTimesOut) {
    TIdSimpleServer server;
    server.BeginListen(TIdIPVersion::Id_IPv4);
    try {
        server.Listen(50);
        FAIL() << "accepted";
    } catch (const EIdAcceptTimeout& e) {
        EXPECT_STREQ(e.what(), "Accept timed out.");
    }
    // After the time-out the listening socket is gone too, so a new connect is refused.
    EXPECT_THROW(Socket::Connect(server.Binding().Port), std::runtime_error);
}

// Runs wait() while another thread keeps interrupting it with a signal whose handler is
// installed without SA_RESTART, as a host program may. Answers whether wait() ended before
// the signals' bound: an interrupted wait that restarts its whole time-out never does.
bool endsWhileSignalsInterrupt(const std::function<void()>& wait) {
    struct sigaction action {
    }, previous{};
    // The handler does nothing. Because SA_RESTART is left out, each signal makes the blocked call
    // return early with EINTR.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    // If the handler cannot be installed, the helper answers false, so the test fails rather than
    // passing unchecked.
    if (::sigaction(SIGUSR1, &action, &previous) != 0) return false;
    const pthread_t waiting = ::pthread_self();
    std::atomic<bool> waited{false};
    std::atomic<bool> outlasted{false};  // the signals stopped before wait() returned
    std::thread interrupter([&] {
        // After 10 s the interrupter gives up and sets outlasted, so the function answers false.
        // With a 100 ms time-out, the wait is interrupted about 20 times before it should end.
        const auto bound = std::chrono::steady_clock::now() + 10s;
        while (!waited) {
            if (std::chrono::steady_clock::now() > bound) {
                outlasted = true;
                return;
            }
            ::pthread_kill(waiting, SIGUSR1);
            std::this_thread::sleep_for(5ms);  // paces the signals, waits for nothing
        }
    });
    wait();
    waited = true;
    // Joined before the previous handler is restored, so no SIGUSR1 is sent after that.
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    return !outlasted;
}

TEST(SimpleServer, AcceptTimesOutWhileSignalsKeepInterruptingTheWait) {
    TIdSimpleServer server;
    server.BeginListen(TIdIPVersion::Id_IPv4);
    EXPECT_TRUE(
        endsWhileSignalsInterrupt([&] { EXPECT_THROW(server.Listen(100), EIdAcceptTimeout); }));
}

// The connection's waits for input, shorter and longer than the idle time after which they
// poll a second time.
TEST(Connection, WaitsForInputEndInTimeWhileSignalsKeepInterruptingThem) {
    for (const int timeoutMs : {TIdTCPConnection::kIdleReleaseMs / 2, 100}) {
        SCOPED_TRACE(timeoutMs);
        ConnectionPair a, b;
        // Neither pair ever sends, so each wait must end by its time-out, reporting nothing
        // readable.
        EXPECT_TRUE(endsWhileSignalsInterrupt(
            [&] { EXPECT_FALSE(a.connection.CheckForDataOnSource(timeoutMs)); }));
        TIdTCPConnection* both[] = {&a.connection, &b.connection};
        // Both flags start true, so the EXPECT_FALSE checks show that WaitForAnyReadable wrote
        // each one.
        bool readable[2] = {true, true};
        EXPECT_TRUE(
            endsWhileSignalsInterrupt([&] { WaitForAnyReadable(both, timeoutMs, readable); }));
        EXPECT_FALSE(readable[0]);
        EXPECT_FALSE(readable[1]);
    }
}

TEST(SimpleServer, AbortOrCancelFromAnotherThreadEndsAWaitingListen) {
    for (const bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "Abort" : "CancelWith");
        TIdSimpleServer server;
        ConnectionPair served;
        // CancelWith is set in both cases: Abort stops the server directly, while Disconnect
        // reaches it through the served connection.
        server.CancelWith = &served.connection;
        server.BeginListen(TIdIPVersion::Id_IPv4);
        std::thread other([&] {
            if (abort)
                server.Abort();
            else
                served.connection.Disconnect();
        });
        // A failed stop ends as a time-out instead.
        EXPECT_THROW(server.Listen(10000), EIdConnClosedGracefully);
        other.join();
    }
}
