/*
 * Drives a TPortMapper end to end over loopback sockets and checks its log lines, counters and
 * listening state. The fixture builds one mapper at a time through Make, puts domain resolvers and
 * deny rules in the global FDomainList and FAccessList, and reads the log through Texts and
 * TextsFor. Udp and ConnectFrom stand in for local clients and remote ends, and Origin serves TCP.
 * Forwarding runs on the main thread, so each wait for traffic goes through Pumped, WaitFor or
 * Udp::Receive, which keep that thread running while they wait.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <optional>

#include "access/AccessRestriction.h"
#include "core/Certificate.h"
#include "core/QuorBase.h"
#include "core/Update.h"
#include "mapper/PortMapper.h"
#include "resolver/DomainResolver.h"
#include "support/LogFixture.h"
#include "support/Origin.h"
#include "support/TestCertificate.h"

using namespace fixtures;

namespace {

// A UDP socket bound to ip (port 0: an ephemeral one).
class Udp {
public:
    // Port 0 lets the kernel pick a free port, which Port() reads back afterwards; a failed bind
    // leaves fd_ at -1, so Bound() reports false and the destructor closes nothing.
    explicit Udp(const std::string& ip = "127.0.0.1", uint16_t port = 0) {
        sockaddr_storage a;
        const socklen_t length = MakeAddress(ip, port, a);
        fd_ = ::socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), length) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Udp() {
        // Only a descriptor that survived the bind is closed; a -1 left by the constructor is
        // skipped.
        if (fd_ >= 0) ::close(fd_);
    }
    bool Bound() const { return fd_ >= 0; }
    uint16_t Port() const { return LocalPort(fd_); }

    // Sends a datagram of size copies of fill; Receive compares against the same fill, so tests
    // build expected payloads as std::string(n, 'u').
    void SendTo(const std::string& ip, uint16_t port, size_t size, char fill = 'u') const {
        SendTo(ip, port, std::string(size, fill));
    }
    void SendTo(const std::string& ip, uint16_t port, const std::string& bytes) const {
        sockaddr_storage a;
        const socklen_t length = MakeAddress(ip, port, a);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), length);
    }
    // One datagram and its sender's port, or nothing within the deadline. The main thread
    // is pumped meanwhile, since the mapper forwards there.
    std::optional<std::pair<std::string, uint16_t>> Receive(
        std::chrono::milliseconds deadline = Patience) const {
        // At 64 KiB the buffer is no smaller than a UDP payload can be, so recvfrom never cuts a
        // datagram here and the 'cut to Buffer' case sees only the mapper's cut.
        char buf[65536];
        sockaddr_storage from{};
        ssize_t n = -1;
        WaitFor(
            [&] {
                socklen_t length = sizeof from;
                // MSG_DONTWAIT turns each try into a poll, so WaitFor can pump the main thread
                // between tries instead of blocking in recvfrom.
                n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &length);
                return n >= 0;
            },
            deadline);
        // n stays negative when the deadline passes with nothing read, which tests use to prove
        // that nothing was forwarded.
        if (n < 0) return std::nullopt;
        // PortOf(from) is the sender's port, which lets tests check that a forwarded datagram left
        // from the mapper's own listening port.
        return std::pair{std::string(buf, static_cast<size_t>(n)), PortOf(from)};
    }

private:
    int fd_ = -1;
};

// A TCP client connecting from a chosen loopback source address.
Socket ConnectFrom(const std::string& source, uint16_t port) {
    Socket s(Bound(source));
    sockaddr_storage a;
    const socklen_t length = MakeAddress("127.0.0.1", port, a);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), length) != 0)
        throw std::runtime_error("connect failed");
    return s;
}

class PortMapperTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        form->ErrorCheckBox.SetChecked(true);
    }
    void TearDown() override {
        // The mapper is destroyed first, while the access and domain lists it consults still
        // exist; clearing those global lists then keeps one test's rules out of the next.
        mapper.reset();
        FAccessList.Clear();
        FDomainList.Clear();
        LogFixture::TearDown();
    }

    // A mapper on 127.0.0.1 forwarding to 127.0.0.1:mapPort.
    TPortMapper& Make(uint16_t mapPort, bool tcp = true, bool udp = true) {
        // Each call destroys the previous mapper, so a reference returned by an earlier Make must
        // not be used after the next call.
        mapper = std::make_unique<TPortMapper>();
        mapper->Name.SetValue("Map");
        mapper->OwnHost.SetValue("127.0.0.1");
        // A fresh unused port per mapper keeps one case's listening socket from clashing with the
        // next.
        mapper->OwnPort.SetValue(UnusedPort());
        mapper->MapHost.SetValue("127.0.0.1");
        mapper->MapPort.SetValue(mapPort);
        mapper->Queue.SetValue(15);
        // Buffer counts KiB: the datagram cases show a Buffer of 1 cutting 3000 bytes down to
        // 1024.
        mapper->Buffer.SetValue(64);
        mapper->IsEnable.SetValue(true);
        mapper->IsTCP.SetValue(tcp);
        mapper->IsUDP.SetValue(udp);
        return *mapper;
    }
    uint16_t OwnPort() const { return static_cast<uint16_t>(mapper->OwnPort.Value()); }

    // The listening port takes no TCP client and no UDP binding is held on it.
    bool NothingListens() const {
        bool refused = false;
        try {
            // Socket::Connect throws when nobody accepts, which is taken as a refused connection.
            Socket::Connect(OwnPort());
        } catch (const std::exception&) {
            refused = true;
        }
        // A fresh UDP bind on the same port only succeeds when the mapper holds no UDP socket
        // there, so both halves must hold for "nothing listens".
        return refused && Udp("127.0.0.1", OwnPort()).Bound();
    }

    void AddResolver(const std::string& name, const std::string& host, bool enable) {
        struct Resolved : TDomainResolver {
            // The resolver is built through a derived type so that its constructor can set Name,
            // IsEnable and FHost directly.
            Resolved(const std::string& name, const std::string& host, bool enable) {
                Name.SetValue(name);
                IsEnable.SetValue(enable);
                FHost.SetValue(host);
            }
        };
        // The resolver goes into the global FDomainList, where the mapper looks up its Domain at
        // start.
        FDomainList.Add(std::make_unique<Resolved>(name, host, enable));
    }
    void DenyClient(const std::string& address) {
        auto rule = std::make_unique<TAccessRestriction>();
        // Appends a rule to the global FAccessList; the tests then connect or send from the denied
        // address and expect a "[Map] Denied: address:port" line.
        rule->Assign("Deny", "0.0.0.0", 0, address, 0, true, false);
        FAccessList.Add(std::move(rule));
    }

    std::vector<std::string> TextsFor(const std::string& client) const {
        std::vector<std::string> out;
        for (const std::string& t : Texts())
            if (t.ends_with(client)) out.push_back(t);
        return out;
    }
    std::string Client(const Socket& s) const {
        // The client's local port is the port the mapper logs for it, since the mapper sees this
        // socket as its peer.
        return "127.0.0.1:" + std::to_string(LocalPort(s.fd()));
    }

    std::unique_ptr<TPortMapper> mapper;
};

// Each start that cannot go ahead writes its one reason and takes no port.
TEST_F(PortMapperTest, StartWithoutAUsableDomainResolverTakesNoPort) {
    struct Case {
        const char* domain;
        bool addResolver, enable;
        const char* host;
        const char* line;
    };
    // Each case fails at a different step of the resolver lookup: none registered, one disabled,
    // and one with no host.
    const Case cases[] = {
        {.domain = "missing.test",
         .addResolver = false,
         .enable = true,
         .host = "",
         .line = "[Map] Domain resolver not found: missing.test"},
        {.domain = "off.test",
         .addResolver = true,
         .enable = false,
         .host = "192.0.2.1",
         .line = "[Map] Domain resolver is disabled: off.test"},
        {.domain = "empty.test",
         .addResolver = true,
         .enable = true,
         .host = "",
         .line = "[Map] Domain resolver has failed: empty.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        form->LogMemo.Clear();
        FDomainList.Clear();
        if (c.addResolver) AddResolver(c.domain, c.host, c.enable);
        // The map port does not matter here, because the start fails before anything is forwarded.
        TPortMapper& m = Make(1);
        // An empty MapHost makes the start take its host from the named domain resolver.
        m.MapHost.SetValue("");
        m.Domain.SetValue(c.domain);
        EXPECT_FALSE(m.DoStart());
        EXPECT_FALSE(m.Running.Value());
        // Exactly one line is expected: the reason for the failure and nothing else, not even a
        // "[Map] Stopped".
        EXPECT_EQ(Texts(), std::vector<std::string>{c.line});
        EXPECT_TRUE(NothingListens());
    }
}

TEST_F(PortMapperTest, StartedLinesAndWhereMapHostComesFrom) {
    Origin origin(Origin::Echo);
    AddResolver("dom.test", "127.0.0.1", true);

    // A domain resolver supplies MapHost for one run.
    TPortMapper& m = Make(origin.Port());
    m.MapHost.SetValue("");
    m.Domain.SetValue("dom.test");
    ASSERT_TRUE(m.DoStart());
    // The resolver's host is written into MapHost for this run; after DoStop below it reads ""
    // again while Domain is kept.
    EXPECT_EQ(m.MapHost.Value(), "127.0.0.1");
    {
        Socket c = Socket::Connect(OwnPort());
        c.Send("via resolver");
        // "via resolver" is 12 bytes, so ReadExactly(12) gets the whole echo back through the
        // mapper.
        EXPECT_EQ(Pumped([&] { return c.ReadExactly(12); }), "via resolver");
    }
    // A second DoStart on a running mapper succeeds without writing a line, and a second DoStop
    // likewise writes nothing, which the count of one "[Map] Stopped" below confirms.
    EXPECT_TRUE(m.DoStart());  // already running: no line
    m.DoStop();
    m.DoStop();  // already stopped: no line
    EXPECT_EQ(m.MapHost.Value(), "");
    EXPECT_EQ(m.Domain.Value(), "dom.test");
    EXPECT_TRUE(NothingListens());
    const std::vector<std::string> texts = Texts();
    EXPECT_EQ(texts.front(), "[Map] Started using domain resolver: dom.test");
    EXPECT_EQ(texts.back(), "[Map] Stopped");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "[Map] Stopped"), 1);

    // A fixed MapHost stays across runs.
    TPortMapper& fixed = Make(origin.Port());
    form->LogMemo.Clear();
    ASSERT_TRUE(fixed.DoStart());
    fixed.DoStop();
    EXPECT_EQ(fixed.MapHost.Value(), "127.0.0.1");
    ASSERT_TRUE(fixed.DoStart());
    EXPECT_EQ(Texts(),
              (std::vector<std::string>{"[Map] Started", "[Map] Stopped", "[Map] Started"}));

    // Neither side: started, listening nowhere.
    TPortMapper& none = Make(origin.Port(), false, false);
    form->LogMemo.Clear();
    EXPECT_TRUE(none.DoStart());
    EXPECT_TRUE(none.Running.Value());
    EXPECT_TRUE(NothingListens());
    EXPECT_EQ(Texts(), std::vector<std::string>{"[Map] Started"});
}

// A side that cannot listen leaves neither side listening.
TEST_F(PortMapperTest, ListeningFailureLeavesBothPortsFree) {
    // Each pass holds one side's port with a foreign socket before the start; the other side must
    // not be left bound when the start fails.
    for (const bool tcpTaken : {true, false}) {
        SCOPED_TRACE(tcpTaken ? "TCP port taken" : "UDP port taken");
        form->LogMemo.Clear();
        TPortMapper& m = Make(1);
        std::optional<Socket> tcp;
        std::optional<Udp> udp;
        if (tcpTaken)
            tcp.emplace(Listen("127.0.0.1", OwnPort()));
        else
            udp.emplace("127.0.0.1", OwnPort());
        EXPECT_FALSE(m.DoStart());
        EXPECT_FALSE(m.Running.Value());
        const std::vector<std::string> texts = Texts();
        ASSERT_EQ(texts.size(), 1u);
        // The two sides fail with different wording: "Listen failed" for TCP and "Listening
        // failed" for UDP.
        EXPECT_TRUE(
            texts[0].starts_with(tcpTaken ? "[Map] Listen failed: " : "[Map] Listening failed: "))
            << texts[0];
        // Releasing the foreign socket first means NothingListens checks only what the mapper
        // might have kept.
        tcp.reset();
        udp.reset();
        EXPECT_TRUE(NothingListens());
    }
}

TEST_F(PortMapperTest, DeniedTCPClientIsClosedCountedAndNeverForwarded) {
    Origin origin(Origin::Echo);
    DenyClient("127.0.0.2");
    TPortMapper& m = Make(origin.Port());
    ASSERT_TRUE(m.DoStart());
    // Clearing the log after the start leaves only the lines the denied client causes.
    form->LogMemo.Clear();

    Socket denied = ConnectFrom("127.0.0.2", OwnPort());
    EXPECT_TRUE(Pumped([&] { return denied.SeesEnd(); }));
    // A denied client counts in DropTot but not in OnNow or OnTot, and the origin never accepts a
    // connection for it.
    EXPECT_TRUE(WaitFor([&] { return m.DropTot.Value() == 1; }));
    EXPECT_EQ(Texts(), std::vector<std::string>{"[Map] Denied: 127.0.0.2:" +
                                                std::to_string(LocalPort(denied.fd()))});
    EXPECT_EQ(m.OnNow.Value(), 0);
    EXPECT_EQ(m.OnTot.Value(), 0);
    EXPECT_EQ(origin.Accepted(), 0);
}

TEST_F(PortMapperTest, LimitClosesTheSecondClientWithoutALine) {
    Origin origin(Origin::Echo);
    TPortMapper& m = Make(origin.Port());
    // With Limit 1 the first client, kept open by the echo round trip, fills the only slot.
    m.Limit.SetValue(1);
    ASSERT_TRUE(m.DoStart());
    Socket first = Socket::Connect(OwnPort());
    first.Send("x");
    ASSERT_EQ(Pumped([&] { return first.ReadExactly(1); }), "x");

    Socket second = Socket::Connect(OwnPort());
    EXPECT_TRUE(Pumped([&] { return second.SeesEnd(); }));
    // The client over the limit is closed without a log line and counts in neither OnTot nor
    // DropTot.
    EXPECT_TRUE(TextsFor(Client(second)).empty());
    EXPECT_EQ(m.OnTot.Value(), 1);
    EXPECT_EQ(m.OnNow.Value(), 1);
    EXPECT_EQ(m.DropTot.Value(), 0);
}

// Only what the local client sends counts; TrafNow only while the monitor is shown.
TEST_F(PortMapperTest, ConnectionIsCountedLoggedAndItsUploadMetered) {
    // The origin answers 5000 bytes with 100000, so the upload and download sizes can be told
    // apart in the counters.
    Origin origin([&](Peer& peer) {
        if (peer.Receive(5000).size() == 5000) peer.Send(std::string(100000, 'd'));
    });
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "monitor shown" : "monitor hidden");
        // Showing the form on the monitor tab is what makes TrafNow count; when hidden, only
        // TrafTot moves.
        form->SetVisible(shown);
        form->TabControl.SetTabIndex(shown ? TMainForm::MonitorTab : TMainForm::ProxyTab);
        TPortMapper& m = Make(origin.Port());
        ASSERT_TRUE(m.DoStart());
        Socket c = Socket::Connect(OwnPort());
        c.Send(std::string(5000, 'u'));
        EXPECT_EQ(Pumped([&] { return c.ReadExactly(100000); }).size(), 100000u);
        EXPECT_TRUE(Pumped([&] { return c.SeesEnd(); }));
        const std::string client = Client(c);
        c.Close();
        ASSERT_TRUE(WaitFor([&] { return TextsFor(client).size() == 2; }));
        EXPECT_EQ(TextsFor(client), (std::vector<std::string>{"[Map] Connected: " + client,
                                                              "[Map] Disconnected: " + client}));
        EXPECT_TRUE(WaitFor([&] {
            const auto t = Texts();
            // The expected count of "Connection Closed Gracefully" lines depends on whether the
            // monitor is shown: 2 when shown, 1 when hidden.
            return std::count(t.begin(), t.end(),
                              "[Map] Exception: Connection Closed Gracefully.") == (shown ? 2 : 1);
        }));
        // Only the 5000 uploaded bytes count toward traffic; the 100000 downloaded bytes do not.
        EXPECT_EQ(m.TrafTot.Value(), 5000);
        EXPECT_EQ(m.TrafNow.Value(), shown ? 5000 : 0);
        EXPECT_EQ(m.OnTot.Value(), 1);
        EXPECT_EQ(m.OnNow.Value(), 0);
        m.DoStop();
        // DoStop resets TrafTot and OnTot to 0, so each pass of the loop starts from zero.
        EXPECT_EQ(m.TrafTot.Value(), 0);
        EXPECT_EQ(m.OnTot.Value(), 0);
    }
}

// Past the relay's first MiB the upload goes on through a kernel pipe: it counts the same.
TEST_F(PortMapperTest, BulkUploadIsMeteredWhole) {
    // 3 << 20 is 3145728 bytes, three times the first MiB that the relay handles before moving to
    // the pipe.
    const size_t size = 3 << 20;
    Origin origin([&](Peer& peer) {
        if (peer.Receive(size).size() == size) peer.Send("ok");
    });
    TPortMapper& m = Make(origin.Port());
    ASSERT_TRUE(m.DoStart());
    Socket c = Socket::Connect(OwnPort());
    EXPECT_EQ(Pumped([&] {
                  // The send sits inside Pumped together with the read: a 3 MiB write can only
                  // finish while the mapper, which runs on the main thread, drains it.
                  c.Send(std::string(size, 'u'));
                  return c.ReadExactly(2);
              }),
              "ok");
    // Waiting for at least size and then checking equality shows that the bytes sent through the
    // pipe were counted once, not twice.
    EXPECT_TRUE(WaitFor([&] { return m.TrafTot.Value() >= static_cast<int64_t>(size); }));
    EXPECT_EQ(m.TrafTot.Value(), static_cast<int64_t>(size));
}

TEST_F(PortMapperTest, DatagramsAreAdmittedCutAndForwardedFromTheListeningPort) {
    struct Case {
        const char* what;
        const char* sender;
        int buffer;
        size_t size;
        size_t forwarded;  // 0: denied
    };
    // Buffer 1 is 1024 bytes, so 3000 is cut to 1024; 4194304 KiB is 4294967296 bytes, which does
    // not fit in 32 bits, and a 1200-byte datagram must still pass whole.
    const Case cases[] = {
        {"admitted", "127.0.0.1", 64, 1200, 1200},
        {"cut to Buffer", "127.0.0.1", 1, 3000, 1024},
        {"Buffer whose bytes pass 32 bits", "127.0.0.1", 4194304, 1200, 1200},
        {"denied", "127.0.0.2", 64, 1200, 0},
    };
    DenyClient("127.0.0.2");
    Udp remote;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        form->LogMemo.Clear();
        // UDP only, forwarding to remote; each case replaces the previous mapper with a new one on
        // a new port.
        TPortMapper& m = Make(remote.Port(), false, true);
        m.Buffer.SetValue(c.buffer);
        ASSERT_TRUE(m.DoStart());
        Udp sender(c.sender);
        sender.SendTo("127.0.0.1", OwnPort(), c.size);
        if (c.forwarded > 0) {
            const auto got = remote.Receive();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->first, std::string(c.forwarded, 'u'));
            // The forwarded datagram comes from OwnPort: the mapper sends on its listening socket
            // rather than a new one.
            EXPECT_EQ(got->second, OwnPort());
            EXPECT_EQ(m.OnTot.Value(), 1);
            EXPECT_EQ(m.TrafTot.Value(), static_cast<int64_t>(c.forwarded));
            EXPECT_EQ(m.DropTot.Value(), 0);
        } else {
            ASSERT_TRUE(WaitFor([&] { return m.DropTot.Value() == 1; }));
            EXPECT_EQ(Texts().back(), "[Map] Denied: 127.0.0.2:" + std::to_string(sender.Port()));
            // A short 100 ms wait is enough to show that nothing arrived, while a denied datagram
            // is counted in DropTot but not in OnTot.
            EXPECT_FALSE(remote.Receive(std::chrono::milliseconds(100)));
            EXPECT_EQ(m.OnTot.Value(), 0);
        }
        EXPECT_EQ(m.OnNow.Value(), 0);
        m.DoStop();
    }
}

// A datagram that cannot be sent on is dropped without a line; the mapper goes on.
TEST_F(PortMapperTest, UnsendableDatagramIsDroppedSilently) {
    Udp remote;
    TPortMapper& m = Make(remote.Port(), false, true);
    // An IPv6 target from an IPv4 listening socket makes the send fail.
    m.MapHost.SetValue("::1");  // the other family than the listening socket's
    ASSERT_TRUE(m.DoStart());
    form->LogMemo.Clear();
    Udp sender;
    sender.SendTo("127.0.0.1", OwnPort(), 10);
    // The failed datagram still counts in OnTot, and its 10 bytes count toward TrafTot, which
    // later totals 10 + 20 = 30.
    ASSERT_TRUE(WaitFor([&] { return m.OnTot.Value() == 1; }));
    EXPECT_TRUE(Texts().empty());

    m.MapHost.SetValue("127.0.0.1");  // read for every datagram
    sender.SendTo("127.0.0.1", OwnPort(), 20);
    const auto got = remote.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.size(), 20u);
    EXPECT_EQ(m.TrafTot.Value(), 30);
}

// A mapper whose remote address is its own listening address and port, however it got
// there, closes the client without connecting anywhere: one connection, one exception.
TEST_F(PortMapperTest, RemoteAddressThatIsItsOwnIsNeverConnectedTo) {
    struct Case {
        const char* what;
        const char* ownHost;
        const char* mapHost;
        bool viaResolver = false;
    };
    const Case cases[] = {
        {.what = "same address", .ownHost = "127.0.0.1", .mapHost = "127.0.0.1"},
        {.what = "IPv4 wildcard, from a domain resolver",
         .ownHost = "0.0.0.0",
         .mapHost = "127.0.0.1",
         .viaResolver = true},
        {.what = "IPv6 wildcard, an IPv4 loopback address",
         .ownHost = "::",
         .mapHost = "127.0.0.1"},
        {.what = "IPv6 loopback", .ownHost = "::1", .mapHost = "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FDomainList.Clear();
        TPortMapper& m = Make(0);
        m.OwnHost.SetValue(c.ownHost);
        // MapPort equals OwnPort, so together with the host each case points the mapper at its own
        // listening address.
        m.MapPort.SetValue(m.OwnPort.Value());
        if (c.viaResolver) {
            AddResolver("self.test", c.mapHost, true);
            m.MapHost.SetValue("");
            m.Domain.SetValue("self.test");
        } else {
            m.MapHost.SetValue(c.mapHost);
        }
        m.Limit.SetValue(20);  // keeps a forwarding loop small should one start
        ASSERT_TRUE(m.DoStart());
        form->LogMemo.Clear();

        Socket client = Socket::Connect(OwnPort(), IsV6(c.ownHost) ? "::1" : "127.0.0.1");
        client.Send("never relayed");
        EXPECT_TRUE(Pumped([&] { return client.SeesEnd(); }));
        // All three lines must be present and the connection must have ended before the log is
        // compared.
        ASSERT_TRUE(WaitFor([&] { return Texts().size() >= 3 && m.OnNow.Value() == 0; }));
        const std::string from =
            (IsV6(c.ownHost) ? "::1:" : "127.0.0.1:") + std::to_string(LocalPort(client.fd()));
        EXPECT_EQ(Texts(), (std::vector<std::string>{
                               "[Map] Connected: " + from, "[Map] Disconnected: " + from,
                               "[Map] Exception: Remote address is the server's own listening "
                               "address."}));
        // The client still counts as one connection even though no remote connection is made.
        EXPECT_EQ(m.OnTot.Value(), 1);
        m.DoStop();
    }
}

// Datagrams queued while the main thread is busy are handled in batches: a denied one amid
// them is dropped with its line, the others go on in order of arrival.
TEST_F(PortMapperTest, DeniedDatagramAmidABatchIsDroppedWithItsLineAndTheRestGoInOrder) {
    DenyClient("127.0.0.2");
    Udp remote;
    TPortMapper& m = Make(remote.Port(), false, true);
    ASSERT_TRUE(m.DoStart());
    form->LogMemo.Clear();
    Udp admitted("127.0.0.1"), denied("127.0.0.2");
    int64_t bytes = 0;
    // The whole burst is sent before anything pumps the main thread, so it queues up and is
    // handled in batches; the denied datagram arrives between numbers 99 and 100.
    for (int i = 0; i < 200; ++i) {
        if (i == 100) denied.SendTo("127.0.0.1", OwnPort(), "denied");
        const std::string d = "datagram " + std::to_string(i);
        admitted.SendTo("127.0.0.1", OwnPort(), d);
        // "datagram " is 9 bytes plus the digits, so the total is 10×10 + 90×11 + 100×12 = 2290
        // bytes.
        bytes += static_cast<int64_t>(d.size());
    }
    for (int i = 0; i < 200; ++i) {
        const auto got = remote.Receive();
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(got->first, "datagram " + std::to_string(i));
    }
    EXPECT_EQ(Texts(),
              std::vector<std::string>{"[Map] Denied: 127.0.0.2:" + std::to_string(denied.Port())});
    // Only the 200 admitted datagrams count in OnTot; the denied one counts in DropTot alone.
    EXPECT_EQ(m.OnTot.Value(), 200);
    EXPECT_EQ(m.DropTot.Value(), 1);
    EXPECT_EQ(m.TrafTot.Value(), bytes);
}

// Forwarded to its own listening address a datagram would come back for ever; it is
// dropped and counted instead, whatever the remote address reads at that moment.
TEST_F(PortMapperTest, DatagramToTheMappersOwnAddressIsDropped) {
    struct Case {
        const char* ownHost;
        const char* mapHost;
    };
    Udp remote;
    // The wildcard cases show that a wildcard on either side still counts as the mapper's own
    // address.
    for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"0.0.0.0", "127.0.0.1"},
                          Case{"127.0.0.1", "0.0.0.0"}}) {
        SCOPED_TRACE(std::string(c.ownHost) + " -> " + c.mapHost);
        TPortMapper& m = Make(remote.Port(), false, true);
        m.OwnHost.SetValue(c.ownHost);
        m.OwnPort.SetValue(UnusedPort(c.ownHost));
        ASSERT_TRUE(m.DoStart());
        // The remote address is changed after the start, which shows that the self-address check
        // is made per datagram and not at start.
        m.MapHost.SetValue(c.mapHost);  // as a domain resolver may hand it over
        m.MapPort.SetValue(OwnPort());
        form->LogMemo.Clear();
        Udp sender;
        sender.SendTo("127.0.0.1", OwnPort(), 100);
        // The dropped datagram counts in DropTot but not in OnTot, and it writes no line, as the
        // empty log below confirms.
        ASSERT_TRUE(WaitFor([&] { return m.DropTot.Value() == 1; }));

        m.MapHost.SetValue("127.0.0.1");
        m.MapPort.SetValue(remote.Port());
        sender.SendTo("127.0.0.1", OwnPort(), 20);
        const auto got = remote.Receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first.size(), 20u);
        EXPECT_EQ(m.OnTot.Value(), 1);
        EXPECT_EQ(m.DropTot.Value(), 1);
        // Only the 20 forwarded bytes count; the 100 dropped bytes leave TrafTot untouched.
        EXPECT_EQ(m.TrafTot.Value(), 20);
        EXPECT_TRUE(Texts().empty());
        m.DoStop();
    }
}

TEST_F(PortMapperTest, IPv6ListeningAddressServesBothSidesOverIPv6) {
    Origin origin(Origin::Echo);
    Udp remote("::1");
    TPortMapper& m = Make(origin.Port());
    m.OwnHost.SetValue("::1");
    m.OwnPort.SetValue(UnusedPort("::1"));
    ASSERT_TRUE(m.DoStart());
    Socket c = Socket::Connect(OwnPort(), "::1");
    c.Send("six");
    EXPECT_EQ(Pumped([&] { return c.ReadExactly(3); }), "six");
    m.DoStop();

    // The second run points UDP at an IPv6 remote, with the mapper stopped in between.
    m.MapHost.SetValue("::1");
    m.MapPort.SetValue(remote.Port());
    ASSERT_TRUE(m.DoStart());
    Udp sender("::1");
    sender.SendTo("::1", OwnPort(), 5);
    const auto got = remote.Receive();
    ASSERT_TRUE(got);
    // The datagram arrives from the mapper's IPv6 listening port.
    EXPECT_EQ(got->second, OwnPort());
}

TEST_F(PortMapperTest, OutboundTLSFollowsSecureAtEachStart) {
    TestCertificates files;
    const std::string cert = files.Certificate("origin.crt");
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, files.KeyFile().c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Origin gets a context that serves origin.crt with TLS 1.2 or later, so only a mapper that
    // encrypts can get an echo back from it.
    Origin tlsOrigin(Origin::Echo, {.tls = ctx});
    Origin plainOrigin(Origin::Echo);

    struct Case {
        int secure;
        bool keyMissing;
        bool tls;
        const char* firstLine;
    };
    // Secure 3 goes to the TLS origin and 0 to the plain one; Secure 2 without a key file falls
    // back to plain and writes the reason first.
    const Case cases[] = {
        {.secure = 3, .keyMissing = false, .tls = true, .firstLine = "[Map] Started"},
        {.secure = 0, .keyMissing = false, .tls = false, .firstLine = "[Map] Started"},
        {.secure = 2,
         .keyMissing = true,
         .tls = false,
         .firstLine = "[Map] Outbound connection encryption disabled due to missing certificate"},
    };
    // A single mapper serves every case, so each DoStart must read Secure afresh.
    TPortMapper& m = Make(0, true, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secure);
        // The key file is removed only in the last case, because its removal lasts for the rest of
        // the test.
        if (c.keyMissing) std::filesystem::remove(keyFileName());
        form->LogMemo.Clear();
        m.MapPort.SetValue(c.tls ? tlsOrigin.Port() : plainOrigin.Port());
        m.Secure.SetValue(c.secure);
        ASSERT_TRUE(m.DoStart());
        const std::vector<std::string> texts = Texts();
        // The expected line may appear anywhere in the log, but "[Map] Started" must still come
        // last.
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.firstLine), texts.end());
        EXPECT_EQ(texts.back(), "[Map] Started");
        Socket client = Socket::Connect(OwnPort());
        client.Send("hello");
        EXPECT_EQ(Pumped([&] { return client.ReadExactly(5); }), "hello");
        m.DoStop();
    }
    SSL_CTX_free(ctx);
}

TEST_F(PortMapperTest, DropClosesTCPClientsAndLeavesUDPForwarding) {
    Origin origin(Origin::Echo);
    Udp remote;
    Make(origin.Port());
    mapper->MapPort.SetValue(origin.Port());
    ASSERT_TRUE(mapper->DoStart());
    Socket a = Socket::Connect(OwnPort()), b = Socket::Connect(OwnPort());
    for (Socket* s : {&a, &b}) {
        s->Send("1");
        ASSERT_EQ(Pumped([&] { return s->ReadExactly(1); }), "1");
    }
    // DoDrop counts each closed TCP client in DropTot and leaves the mapper running.
    mapper->DoDrop();
    EXPECT_EQ(mapper->DropTot.Value(), 2);
    EXPECT_TRUE(Pumped([&] { return a.SeesEnd(); }));
    EXPECT_TRUE(Pumped([&] { return b.SeesEnd(); }));
    EXPECT_TRUE(WaitFor(
        [&] { return TextsFor(Client(a)).size() == 2 && TextsFor(Client(b)).size() == 2; }));
    // A dropped client still gets its "Disconnected" line, unlike a client closed by DoStop.
    EXPECT_EQ(TextsFor(Client(a)).back(), "[Map] Disconnected: " + Client(a));
    EXPECT_TRUE(WaitFor([&] { return mapper->OnNow.Value() == 0; }));

    // UDP is not dropped: the same listening port still forwards.
    mapper->MapPort.SetValue(remote.Port());
    Udp sender;
    sender.SendTo("127.0.0.1", OwnPort(), 8);
    EXPECT_TRUE(remote.Receive());
}

TEST_F(PortMapperTest, StopClosesConnectionsWithoutTheirLinesAndZeroesCounters) {
    Origin origin(Origin::Echo);
    TPortMapper& m = Make(origin.Port());
    ASSERT_TRUE(m.DoStart());
    Socket a = Socket::Connect(OwnPort()), b = Socket::Connect(OwnPort());
    for (Socket* s : {&a, &b}) {
        s->Send("1");
        ASSERT_EQ(Pumped([&] { return s->ReadExactly(1); }), "1");
    }
    form->LogMemo.Clear();
    m.DoStop();
    EXPECT_TRUE(Pumped([&] { return a.SeesEnd(); }));
    EXPECT_TRUE(Pumped([&] { return b.SeesEnd(); }));
    // DoStop writes only "[Map] Stopped": the connections it closes get no Disconnected lines of
    // their own.
    EXPECT_EQ(Texts(), std::vector<std::string>{"[Map] Stopped"});
    for (const auto* counter : {&m.OnNow, &m.OnTot, &m.DropTot, &m.TrafNow, &m.TrafTot})
        EXPECT_EQ(counter->Value(), 0);
    EXPECT_TRUE(NothingListens());
}

// A client that comes and goes while the mapper starts (after the server accepts, before
// Running) is counted and logged as any other.
TEST_F(PortMapperTest, ClientServedDuringTheStartEndsAsAnyOther) {
    Origin origin(Origin::Echo);
    TPortMapper& m = Make(origin.Port(), true, false);
    bool served = false;
    // The handler runs as the "[Map] Started" line is added, after the server accepts and before
    // Running is set, so it runs a full client inside the start.
    const int slot = AtLine("[Map] Started", [&] {
        ASSERT_FALSE(m.Running.Value());
        // The thread's Socket is destroyed as soon as it connects, so the client comes and goes at
        // once; join waits until that has happened.
        std::thread([&] { Socket::Connect(OwnPort()); }).join();
        served = WaitFor([&] { return m.OnTot.Value() == 1 && m.OnNow.Value() == 0; });
    });
    ASSERT_TRUE(m.DoStart());
    // The slot is disconnected so the handler does not run again at a later "[Map] Started".
    form->LogMemo.OnLinesAdded.Disconnect(slot);
    EXPECT_TRUE(served);
    ASSERT_TRUE(WaitFor([&] { return HasTextStarting("[Map] Disconnected: "); }))
        << testing::PrintToString(Texts());
    EXPECT_EQ(m.OnNow.Value(), 0);
    EXPECT_EQ(m.OnTot.Value(), 1);
}

// A failing hand-over (an update answer too wide for 32 bits) that runs while the UDP
// server's stop pumps is one line; the stop finishes.
TEST_F(PortMapperTest, JobThatRaisesWhileTheDeletionPumpsBecomesOneLine) {
    // FAppPath points at the test folder, the directory that applyVersionText works in.
    InitQuor();  // installs the report of a failing job
    FAppPath = folder.Slash();
    TPortMapper& m = Make(UnusedPort(), false, true);
    const uint16_t ownPort = OwnPort();
    ASSERT_TRUE(m.DoStart());
    // The job is queued and runs only when the main thread pumps, which happens while the UDP
    // server stops during mapper.reset().
    MainThread::Queue([] { applyVersionText("4294967296.0.0.0"); });
    EXPECT_NO_THROW(mapper.reset());
    EXPECT_EQ(TextCount("[EConvertError] Exception: '4294967296' is not a valid integer value"), 1)
        << testing::PrintToString(Texts());
    // A successful bind on the old port shows that the stop went on to release the UDP socket
    // after the job failed.
    EXPECT_TRUE(Udp("127.0.0.1", ownPort).Bound());
}

}  // namespace
