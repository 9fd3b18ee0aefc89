/*
 * Tests TIdCustomTCPServer: the event order for a served client, reuse and ending of connection
 * threads, errors in the connect and accept steps, and the connection limit under simultaneous
 * arrivals. It also covers deactivation while threads hand work to the main thread, bindings by
 * family, failed activation, visiting live contexts and the release of freed memory. LineServer
 * records each event as text in an EventLog and echoes each line it reads. startOn binds one
 * address on port 0 and answers the port the system picked. Events arrive on connection threads,
 * so tests wait with WaitFor before comparing the recorded sequence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "NetFixtures.h"
#include "net/Errors.h"
#include "net/Memory.h"
#include "net/TCPServer.h"
#include "platform/MainThread.h"

using namespace fixtures;

namespace {

// Answers each line with "echo: <line>" until the client goes.
class LineServer : public TIdCustomTCPServer {
public:
    // Deactivating here stops the connection threads before events and onReject, which those
    // threads use, are destroyed.
    ~LineServer() override { SetActive(false); }
    EventLog events;
    // Called for a client turned away at the limit; left empty, the rejection writes nothing.
    std::function<void(TIdTCPConnection&)> onReject;

    void Hook() {
        OnContextCreated = [this](TIdServerContext& c) {
            events.Add("created " + c.Connection().PeerIP());
        };
        OnConnect = [this](TIdServerContext&) { events.Add("connect"); };
        OnDisconnect = [this](TIdServerContext&) { events.Add("disconnect"); };
        OnException = [this](TIdServerContext&, const std::exception& e) {
            events.Add(std::string("exception ") + ExceptionClassName(e) + " " + e.what());
        };
    }

protected:
    bool DoExecute(TIdServerContext& context) override {
        // ReadLn blocks for the next line; when the client has gone it raises, which the tests see
        // as "disconnect" followed by the graceful-close exception event.
        const std::string line = context.Connection().ReadLn();
        events.Add("line " + line);
        context.Connection().WriteLn("echo: " + line);
        return true;
    }
    void RejectOverLimit(TIdTCPConnection& connection) override {
        if (onReject) onReject(connection);
    }
};

uint16_t startOn(TIdCustomTCPServer& server, const std::string& ip,
                 TIdIPVersion version = TIdIPVersion::Id_IPv4) {
    // Port 0 lets the system choose; SetActive writes the chosen port back into Bindings[0], which
    // is what is returned.
    server.Bindings = {{ip, 0, version}};
    server.SetActive(true);
    return server.Bindings[0].Port;
}

// The text LineServer's OnException records when ReadLn finds the client gone.
const std::string closedGracefully =
    "exception EIdConnClosedGracefully Connection Closed Gracefully.";

}  // namespace

// What a connection freed goes back to the system at the next release after it ended,
// and a release with no connection ended since does nothing.
TEST(TCPServer, AnEndedConnectionHasItsMemoryReleasedOnce) {
    LineServer server;
    const uint16_t port = startOn(server, "127.0.0.1");
    // Drains whatever earlier tests left due, so the checks below start with nothing pending.
    releaseFreedMemory();  // what earlier tests left
    {
        Socket client = Socket::Connect(port);
        client.Send("one\n");
        // 11 bytes: "echo: one" plus the CR LF that WriteLn appends.
        EXPECT_EQ(client.Receive(11), "echo: one\r\n");
        // The connection is still open, so nothing it freed is due yet.
        EXPECT_FALSE(releaseFreedMemory());
    }
    // Closing the client ends its connection: some later release answers true, and the one right
    // after it has nothing left.
    EXPECT_TRUE(WaitFor([] { return releaseFreedMemory(); }));
    EXPECT_FALSE(releaseFreedMemory());
}

TEST(TCPServer, ServedClientEventOrder) {
    LineServer server;
    server.Hook();
    const uint16_t port = startOn(server, "127.0.0.1");
    ASSERT_NE(port, 0);
    {
        Socket client = Socket::Connect(port);
        // Lines end in CR LF or bare LF, and both are read as lines.
        client.Send("one\r\ntwo\n");
        EXPECT_EQ(client.Receive(22), "echo: one\r\necho: two\r\n");
    }
    // Six events: created, connect, two lines, disconnect, then the exception from the ReadLn that
    // found the client gone.
    ASSERT_TRUE(WaitFor([&] { return server.events.Size() == 6; }));
    EXPECT_EQ(server.events.Events(),
              (std::vector<std::string>{"created 127.0.0.1", "connect", "line one", "line two",
                                        "disconnect", closedGracefully}));
    EXPECT_TRUE(WaitFor([&] { return server.ContextCount() == 0; }));
}

TEST(TCPServer, ConnectionThreadsServeLaterClientsAndEndWithTheServer) {
    // A sanitizer's runtime starts a helper thread of its own with the first thread the
    // process makes; one made and joined here puts it in the baseline.
    std::thread([] {}).join();
    const size_t threadsBefore = ThreadCount();
    LineServer server;
    server.Hook();
    const uint16_t port = startOn(server, "127.0.0.1");
    // One after another, so an idle thread takes the next client; then several at once.
    for (int i = 0; i < 3; ++i) {
        Socket client = Socket::Connect(port);
        client.Send("x\n");
        EXPECT_EQ(client.Receive(9), "echo: x\r\n");
        // Assigning an empty Socket closes this client; waiting for no contexts makes the next one
        // arrive only once the thread is idle.
        client = Socket();
        ASSERT_TRUE(WaitFor([&] { return server.ContextCount() == 0; }));
    }
    {
        std::vector<Socket> clients;
        for (int i = 0; i < 4; ++i) clients.push_back(Socket::Connect(port));
        for (Socket& client : clients) client.Send("y\n");
        for (Socket& client : clients) EXPECT_EQ(client.Receive(9), "echo: y\r\n");
    }
    // Seven clients (three, then four) with five events each: created, connect, line, disconnect
    // and the graceful close.
    ASSERT_TRUE(WaitFor([&] { return server.events.Size() == 7 * 5; }));
    const auto events = server.events.Events();
    for (const char* event : {"connect", "disconnect"})
        EXPECT_EQ(std::count(events.begin(), events.end(), event), 7) << event;
    EXPECT_EQ(std::count(events.begin(), events.end(), closedGracefully), 7);

    server.SetActive(false);
    // Deactivation must end every connection thread, bringing the count back to the baseline taken
    // above.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }));
}

TEST(TCPServer, ErrorInConnectEndsTheThreadWithDisconnectThenException) {
    LineServer server;
    server.Hook();
    // Throwing from OnConnect skips the line reading, yet disconnect still runs before the
    // exception event.
    server.OnConnect = [](TIdServerContext&) { throw EIdException("refused here"); };
    const uint16_t port = startOn(server, "127.0.0.1");
    Socket client = Socket::Connect(port);
    client.Send("never read\n");
    // The server closes the client without ever answering its line.
    EXPECT_TRUE(client.PeerClosed());
    ASSERT_TRUE(WaitFor([&] { return server.events.Size() == 3; }));
    EXPECT_EQ(server.events.Events(),
              (std::vector<std::string>{"created 127.0.0.1", "disconnect",
                                        "exception EIdException refused here"}));
}

TEST(TCPServer, ClientClosedOnContextCreatedGetsNoFurtherEvent) {
    LineServer server;
    server.Hook();
    // Replaces Hook's handler: it logs "created" without the peer and closes the connection, after
    // which no connect or disconnect event may follow.
    server.OnContextCreated = [&](TIdServerContext& c) {
        server.events.Add("created");
        c.Connection().Disconnect();
    };
    const uint16_t port = startOn(server, "127.0.0.1");
    Socket client = Socket::Connect(port);
    client.Send("hello\n");
    EXPECT_TRUE(client.PeerClosed());
    // The listener goes on: the next client is created (and closed) the same way.
    Socket next = Socket::Connect(port);
    EXPECT_TRUE(next.PeerClosed());
    // Deactivating before the comparison means no thread can still add an event.
    server.SetActive(false);
    EXPECT_EQ(server.events.Events(), (std::vector<std::string>{"created", "created"}));
    EXPECT_EQ(server.ContextCount(), 0u);
}

// An error in the accept step reaches the exception event (so an item logs it); the
// client is closed with no other event, and the next one is served.
TEST(TCPServer, AcceptStepErrorsReachTheExceptionEvent) {
    class FailingContexts : public LineServer {
    public:
        std::atomic<int> failures{0};

    protected:
        std::unique_ptr<TIdServerContext> CreateContext(
            std::unique_ptr<TIdTCPConnection> connection) override {
            // failures counts down, and the throw comes on the call that takes it from 1 to 0.
            // Starting at 1 fails the first context only; starting at 0 never fails.
            if (failures > 0 && failures-- == 1) throw EIdException("no context");
            return LineServer::CreateContext(std::move(connection));
        }
    };
    for (const bool inHandler : {true, false}) {
        SCOPED_TRACE(inHandler ? "OnContextCreated raises" : "making the context raises");
        FailingContexts server;
        server.Hook();
        // exchange(false) makes the handler raise for the first client only.
        std::atomic<bool> raise{inHandler};
        server.failures = inHandler ? 0 : 1;
        server.OnContextCreated = [&](TIdServerContext&) {
            if (raise.exchange(false)) throw EIdException("no context");
        };
        const uint16_t port = startOn(server, "127.0.0.1");
        Socket refused = Socket::Connect(port);
        EXPECT_TRUE(refused.PeerClosed());
        // Connection threads accept side by side: the next client comes once this one's
        // event is in.
        ASSERT_TRUE(WaitFor([&] { return server.events.Size() == 1; }));
        Socket next = Socket::Connect(port);
        next.Send("hi\n");
        EXPECT_EQ(next.ReadUntil("\n"), "echo: hi\r\n");
        server.SetActive(false);
        // The refused client leaves only the exception event. The served one has no "created"
        // event because the OnContextCreated set above replaces Hook's logging one.
        EXPECT_EQ(server.events.Events(),
                  (std::vector<std::string>{
                      "exception EIdException no context", "connect", "line hi", "disconnect",
                      "exception EIdConnClosedGracefully Connection Closed Gracefully."}));
    }
}

TEST(TCPServer, ClientOverTheLimitIsClosedBeforeAnyEvent) {
    for (const bool writeLine : {false, true}) {
        SCOPED_TRACE(writeLine);
        LineServer server;
        server.Hook();
        // Limit 1 with the first client held open, so the second is over the limit.
        server.MaxConnections = 1;
        if (writeLine) server.onReject = [](TIdTCPConnection& c) { c.WriteLn("busy"); };
        const uint16_t port = startOn(server, "127.0.0.1");
        Socket first = Socket::Connect(port);
        first.Send("a\n");
        ASSERT_EQ(first.Receive(9), "echo: a\r\n");

        Socket second = Socket::Connect(port);
        // With onReject writing "busy", the second client reads that line before the close;
        // without it, it reads only the end.
        EXPECT_EQ(second.ReadToEnd(), writeLine ? "busy\r\n" : "");
        // A rejected client raises no event, so the log holds only the first client's three.
        EXPECT_EQ(server.events.Events(),
                  (std::vector<std::string>{"created 127.0.0.1", "connect", "line a"}));

        // Once the first has gone, a new client is served again.
        first = Socket();
        ASSERT_TRUE(WaitFor([&] { return server.ContextCount() == 0; }));
        Socket third = Socket::Connect(port);
        third.Send("c\n");
        EXPECT_EQ(third.Receive(9), "echo: c\r\n");
    }
}

// Clients arriving together are admitted by several threads at once: the limit still
// holds exactly, also while admitted clients are still in OnContextCreated.
TEST(TCPServer, ClientsArrivingTogetherNeverExceedTheLimit) {
    // 12 clients at limit 2 means exactly 10 must be rejected.
    constexpr int clients = 12;
    LineServer server;
    server.Hook();
    server.MaxConnections = 2;
    std::atomic<int> rejected{0}, creating{0};
    server.onReject = [&](TIdTCPConnection&) { ++rejected; };
    server.OnContextCreated = [&](TIdServerContext& c) {
        server.events.Add("created " + c.Connection().PeerIP());
        // Holds the place open until the others are turned away (or too many got in).
        ++creating;
        // The two admitted clients stay inside OnContextCreated until all ten are rejected. If a
        // third got in, creating passes 2 and the wait ends, so the checks below fail instead of
        // hanging.
        WaitFor([&] { return creating > 2 || rejected == clients - 2; });
    };
    const uint16_t port = startOn(server, "127.0.0.1");
    std::vector<Socket> sockets;
    for (int i = 0; i < clients; ++i) sockets.push_back(Socket::Connect(port));
    ASSERT_TRUE(WaitFor([&] { return rejected == clients - 2; }));
    // Four events: created and connect for each of the two admitted clients.
    ASSERT_TRUE(WaitFor([&] { return server.events.Size() == 4; }));
    EXPECT_EQ(server.ContextCount(), 2u);
    const auto events = server.events.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "created 127.0.0.1"), 2);
}

TEST(TCPServer, DeactivationWithThreadsHandingLinesToTheMainThread) {
    // Marks this thread as the main thread that runs the closures passed to Synchronize. The test
    // expects SetActive(false) below to finish while connection threads still make such calls.
    MainThread::SetMainThread();
    std::vector<std::string> log;  // main thread only
    std::atomic<int> alive{0};
    struct Logging : TIdCustomTCPServer {
        std::vector<std::string>* log;
        std::atomic<int>* alive;
        ~Logging() override { SetActive(false); }
        // alive goes up once per connected thread and down only in DoException, so reaching 0
        // shows that every thread's loop ended in an exception.
        void DoConnect(TIdServerContext&) override { ++*alive; }
        bool DoExecute(TIdServerContext& context) override {
            MainThread::Synchronize([&] { log->push_back("tick"); });
            context.Connection().CheckForDataOnSource(1);
            context.Connection().CheckForDisconnect();
            return true;
        }
        void DoDisconnect(TIdServerContext& context) override {
            MainThread::Synchronize(
                [&] { log->push_back("bye " + context.Connection().PeerIP()); });
        }
        void DoException(TIdServerContext&, const std::exception&) override { --*alive; }
    } logging;
    logging.log = &log;
    logging.alive = &alive;
    const uint16_t port = startOn(logging, "127.0.0.1");
    constexpr int clients = 8;
    std::vector<Socket> sockets;
    for (int i = 0; i < clients; ++i) sockets.push_back(Socket::Connect(port));
    // Waits until all eight threads are in and more than 24 ticks are logged, so deactivation
    // happens while Synchronize calls are still coming.
    ASSERT_TRUE(WaitFor([&] { return alive == clients && log.size() > 3 * clients; }));

    logging.SetActive(false);
    EXPECT_FALSE(logging.Active());
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(logging.ContextCount(), 0u);
    // Each client's DoDisconnect ran once through Synchronize before SetActive(false) returned.
    EXPECT_EQ(std::count(log.begin(), log.end(), "bye 127.0.0.1"), clients);
    for (Socket& s : sockets) EXPECT_TRUE(s.PeerClosed());
    // Nothing listens any more, and the server can start again.
    EXPECT_THROW(Socket::Connect(port), std::runtime_error);
    logging.SetActive(true);
    // The port is read from Bindings again instead of assuming the old one.
    Socket again = Socket::Connect(logging.Bindings[0].Port);
    ASSERT_TRUE(WaitFor([&] { return alive == 1; }));
}

TEST(TCPServer, BindingsByFamily) {
    struct Case {
        const char* bind;
        TIdIPVersion version;
        const char* connectTo;
        const char* peer;
    };
    const Case cases[] = {
        {"127.0.0.1", TIdIPVersion::Id_IPv4, "127.0.0.1", "127.0.0.1"},
        {"::1", TIdIPVersion::Id_IPv6, "::1", "::1"},
        {"::", TIdIPVersion::Id_IPv6, "127.0.0.1", "127.0.0.1"},  // dual-stack, plain IPv4 text
        {"", TIdIPVersion::Id_IPv6, "::1", "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bind) + " <- " + c.connectTo);
        LineServer server;
        server.Hook();
        const uint16_t port = startOn(server, c.bind, c.version);
        Socket client = Socket::Connect(port, c.connectTo);
        client.Send("x\n");
        EXPECT_EQ(client.Receive(9), "echo: x\r\n");
        ASSERT_FALSE(server.events.Events().empty());
        EXPECT_EQ(server.events.Events()[0], std::string("created ") + c.peer);
    }
}

TEST(TCPServer, ActivationThatCannotListenLeavesNothingListening) {
    LineServer busy;
    const uint16_t taken = startOn(busy, "127.0.0.1");

    LineServer server;
    // The first binding works, the second cannot: neither may be left listening.
    server.Bindings = {{"127.0.0.1", 0, TIdIPVersion::Id_IPv4},
                       {"127.0.0.1", taken, TIdIPVersion::Id_IPv4}};
    try {
        server.SetActive(true);
        // Activation must raise, naming the address, the port and the system's error text.
        FAIL() << "activation succeeded";
    } catch (const EIdCouldNotBindSocket& e) {
        EXPECT_EQ(std::string(e.what()), "Could not listen on 127.0.0.1:" + std::to_string(taken) +
                                             ": Address already in use");
    }
    EXPECT_FALSE(server.Active());
    // The first binding got its port before the second failed, yet nothing is left listening on
    // it.
    const uint16_t first = server.Bindings[0].Port;
    ASSERT_NE(first, 0);
    EXPECT_THROW(Socket::Connect(first), std::runtime_error);

    // An address that does not parse fails the same way, as EIdCouldNotBindSocket.
    server.Bindings = {{"not an address", 0, TIdIPVersion::Id_IPv4}};
    EXPECT_THROW(server.SetActive(true), EIdCouldNotBindSocket);
}

TEST(TCPServer, ForEachContextReachesEveryLiveConnection) {
    LineServer server;
    server.Hook();
    const uint16_t port = startOn(server, "127.0.0.1");
    Socket a = Socket::Connect(port), b = Socket::Connect(port);
    ASSERT_TRUE(WaitFor([&] { return server.ContextCount() == 2; }));
    std::vector<uint16_t> ports;
    // ForEachContext calls the function for each live context. Binding is the listening binding,
    // so both report the server's port, and disconnecting inside the call closes both clients.
    server.ForEachContext([&](TIdServerContext& c) {
        ports.push_back(c.Binding().Port);
        c.Connection().Disconnect();
    });
    EXPECT_EQ(ports, (std::vector<uint16_t>{port, port}));
    EXPECT_TRUE(a.PeerClosed());
    EXPECT_TRUE(b.PeerClosed());
    EXPECT_TRUE(WaitFor([&] { return server.ContextCount() == 0; }));
}
