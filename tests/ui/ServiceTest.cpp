/*
 * Tests of the main window's service start and stop, driven through StartButtonClick (which
 * toggles between starting and stopping) and ticks of MonitorTimer, then checked in grid cells,
 * labels, the tray icon and log texts. ServiceTest activates the window and points every domain
 * resolver at a local fake DNS server whose answer the test sets with Answer. It also replaces the
 * service's clock with the field now, so due re-lookups and running time follow the test's own
 * time. Items must be added before the start click that should run them. The later tests use End
 * (a client end, optionally over TLS), EndedFarSide (an origin that sends "bye", ends its stream
 * and stops reading) and held name lookups to show that Stop and Drop end connections that would
 * otherwise stay blocked.
 */
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/Address.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"
#include "support/DnsServer.h"
#include "support/HeldLookups.h"
#include "support/Origin.h"
#include "support/TestCertificate.h"
#include "ui/Service.h"
#include "ui/WindowFixture.h"

namespace {

using Strings = std::vector<std::string>;

// Collects every cell of row r in column order, so a whole row can be compared in one EXPECT_EQ.
Strings row(const TStringGrid& grid, int32_t r) {
    Strings out;
    for (int32_t c = 0; c < grid.ColumnCount(); ++c) out.push_back(grid.Cells(c, r));
    return out;
}

// What a row shows after Stop, and before any refresh has run while the monitor tab is shown: not
// running, the name, zero counts, a zero rate and zero traffic.
const Strings resetRow(const std::string& name) {
    return {"N", name, "0", "0", "0", "0 B/s", "0 B"};
}

}  // namespace

// The window after its first activation, with a DNS server of its own for the resolvers
// (every name is 10.0.0.1 until the test says otherwise) and a clock the test moves.
class ServiceTest : public WindowFixture {
protected:
    // The order matters: LookupPort is set before any resolver exists, so every lookup the tests
    // cause reaches the fake server. The update box is cleared so ticks make no update check
    // unless a test turns it on, and Now then reads the field now.
    void SetUp() override {
        WindowFixture::SetUp();
        CreateAndActivate();
        TDomainResolver::LookupPort = dns.Port();
        form->DomainComboEdit.SetText("127.0.0.1");
        form->UpdateCheckBox.SetChecked(false);
        Service().Now = [this] { return now; };
    }
    void TearDown() override {
        WindowFixture::TearDown();
        // LookupPort is static and shared by every test, so it goes back to the standard DNS port.
        TDomainResolver::LookupPort = 53;
    }
    ServiceControl& Service() { return handlers->Service(); }
    void Tick() { form->MonitorTimer.Tick(); }
    // ASSERT_GE inside a void helper ends only this helper when it fails, not the calling test.
    void AddProxy(const std::string& name, uint16_t port) {
        ASSERT_GE(NewProxyServer(name, "127.0.0.1", std::to_string(port), "1", "1", "0", "", "",
                                 "0", "1", "", "", "", ""),
                  0);
    }
    void AddResolver(const std::string& name, const std::string& wait = "1") {
        ASSERT_GE(NewDomainResolver(name, "1", "1", wait), 0);
    }
    // Counts every query the fake server has received, answered or not; with an empty answer a
    // query still counts.
    size_t Lookups() { return dns.Queries().size(); }
    // What the DNS server answers from now on; empty: nothing at all.
    void Answer(const std::string& address) {
        // The lock is needed because the server's callback reads dnsAnswer on its own thread.
        std::lock_guard lock(dnsMutex);
        dnsAnswer = address;
    }
    // Moves the clock to the resolver's next re-lookup, one minute after its last, and ticks.
    void TickDueReLookup(TDomainResolver& r) {
        form->DomainNumberBox.SetValue(1);
        // Example: with an interval of 1 and Last at 12:00:00, the clock moves to 12:01:00, which
        // is exactly due.
        now = r.Last.Value().AddSeconds(60);
        Tick();
    }

    std::mutex dnsMutex;
    std::string dnsAnswer = "10.0.0.1";
    // Answers each query with dnsAnswer as an IPv4 address. Returning nullopt sends no reply, so
    // the resolver waits as it would on a silent server.
    fixtures::FakeDnsServer dns{
        "127.0.0.1", [this](const fixtures::Bytes& q) -> std::optional<fixtures::Bytes> {
            std::lock_guard lock(dnsMutex);
            if (dnsAnswer.empty()) return std::nullopt;
            return fixtures::Reply(q, 0, {{{}, 1, fixtures::IPv4(dnsAnswer.c_str())}});
        }};
    // Starts at the real time; after that only the test moves it.
    TDateTime now = TDateTime::Now();
};

TEST_F(ServiceTest, StartWithoutServersStaysStopped) {
    for (bool withResolver : {false, true}) {
        SCOPED_TRACE(withResolver ? "only a resolver" : "no items");
        // Cleared each round so that only this round's message boxes are checked.
        Boxes.clear();
        if (withResolver) AddResolver("www.example.test");
        form->StartButtonClick();
        EXPECT_EQ(Boxes, Strings{"No servers were started"});
        EXPECT_FALSE(form->MonitorTimer.Enabled());
        EXPECT_EQ(form->StartButton.Text(), "Start");
        EXPECT_EQ(Icon->Files.back(), folder.Slash() + "offline.ico");
    }
    // One query in total: the resolver was looked up in the second round even though no server
    // started.
    EXPECT_EQ(Lookups(), 1u);
    EXPECT_EQ(form->DomainStringGrid.Cells(1, 0), "10.0.0.1") << "the resolver keeps what it found";
}

TEST_F(ServiceTest, OneServerListeningIsEnoughAndTheOtherShowsNotRunning) {
    // A port already listening here makes the "Taken" proxy fail to listen, while "Free" gets a
    // port nobody uses.
    const int taken = fixtures::Listen();
    AddProxy("Taken", fixtures::LocalPort(taken));
    AddProxy("Free", fixtures::UnusedPort());
    // The monitor tab is selected so that the tick fills the monitor grid.
    form->TabControl.SetTabIndex(TMainForm::MonitorTab);

    form->StartButtonClick();
    EXPECT_EQ(Boxes, Strings{});
    EXPECT_TRUE(form->MonitorTimer.Enabled());
    EXPECT_EQ(form->StartButton.Text(), "Stop");
    EXPECT_EQ(Icon->Files.back(), folder.Slash() + "online.ico");
    Tick();
    EXPECT_EQ(form->MonitorStringGrid.Cells(0, 0), "N");
    // Row 0 is "Taken", which failed; row 1 is "Free", which runs.
    EXPECT_EQ(form->MonitorStringGrid.Cells(0, 1), "Y");
    ::close(taken);
}

TEST_F(ServiceTest, ResolversAreLookedUpBeforeTheServersStart) {
    AddResolver("www.example.test");
    // The mapper's target is the resolver's name, so it can only start if the lookup finished
    // first.
    ASSERT_GE(NewPortMapper("Mapper1", "127.0.0.1", std::to_string(fixtures::UnusedPort()),
                            "www.example.test", "80", "1", "0", "0", "1", "", "", "", ""),
              0);
    form->StartButtonClick();
    ASSERT_TRUE(form->MonitorTimer.Enabled()) << "the mapper found its resolver's address";
    EXPECT_EQ(FMapperList[0]->MapHost.Value(), "10.0.0.1");
}

TEST_F(ServiceTest, RefreshShowsCountsOnlyWhileTheMonitorIsShownAndStopResetsThem) {
    AddProxy("Proxy1", fixtures::UnusedPort());
    AddProxy("Proxy2", fixtures::UnusedPort());
    AddResolver("www.example.test");
    form->StartButtonClick();
    ASSERT_TRUE(form->MonitorTimer.Enabled());
    TProxyServer& p1 = *FProxyList[0];
    // Counters are set directly, as if connections had been made.
    p1.OnNow.SetValue(2);
    p1.OnTot.SetValue(7);
    p1.DropTot.SetValue(1);
    p1.TrafNow.SetValue(3 * 1024);
    p1.TrafTot.SetValue(5 * 1024 * 1024);
    FProxyList[1]->OnTot.SetValue(3);

    Tick();  // the "Proxy server" tab is shown
    EXPECT_EQ(row(form->MonitorStringGrid, 0), resetRow("Proxy1"));
    EXPECT_EQ(p1.TrafNow.Value(), 3 * 1024) << "nothing taken while the monitor is not shown";

    form->TabControl.SetTabIndex(TMainForm::MonitorTab);
    Tick();
    // 3 * 1024 bytes show as "3 KB/s" and 5 * 1024 * 1024 as "5 MB".
    EXPECT_EQ(row(form->MonitorStringGrid, 0),
              (Strings{"Y", "Proxy1", "2", "7", "1", "3 KB/s", "5 MB"}));
    EXPECT_EQ(p1.TrafNow.Value(), 0);
    // The total of column 3 is Proxy1's 7 plus Proxy2's 3, giving 10.
    EXPECT_EQ((Strings{MonitorHeaderTotal(*form, 0), MonitorHeaderTotal(*form, 1),
                       MonitorHeaderTotal(*form, 2), MonitorHeaderTotal(*form, 3),
                       MonitorHeaderTotal(*form, 4), MonitorHeaderTotal(*form, 5),
                       MonitorHeaderTotal(*form, 6)}),
              (Strings{"", "2", "2", "10", "1", "3 KB/s", "5 MB"}));

    Tick();
    EXPECT_EQ(form->MonitorStringGrid.Cells(5, 0), "0 B/s")
        << "only what came since the last refresh";

    // A disabled item's row keeps its values; the totals leave it out.
    FProxyList[1]->IsEnable.SetValue(false);
    Tick();
    EXPECT_EQ(form->MonitorStringGrid.Cells(3, 1), "3");
    // With Proxy2 disabled, its 3 leaves the total, so only Proxy1's 7 is left.
    EXPECT_EQ(form->FOnTot, 7);
    FProxyList[1]->IsEnable.SetValue(true);

    // Second click: this stops the service.
    form->StartButtonClick();
    EXPECT_FALSE(form->MonitorTimer.Enabled());
    EXPECT_EQ(form->StartButton.Text(), "Start");
    EXPECT_EQ(form->LeftLabel.Text(), "00:00:00");
    EXPECT_TRUE(FTimer.IsZero());
    EXPECT_EQ(row(form->MonitorStringGrid, 0), resetRow("Proxy1"));
    EXPECT_EQ(row(form->MonitorStringGrid, 1), resetRow("Proxy2"));
    EXPECT_EQ(form->FOnNow + form->FOnTot + form->FDropTot + form->FTrafNow + form->FTrafTot, 0);
    EXPECT_EQ(form->DomainStringGrid.Cells(1, 0), "-");
    EXPECT_FALSE(p1.Running.Value());
    EXPECT_EQ(Icon->Files.back(), folder.Slash() + "offline.ico");
}

TEST_F(ServiceTest, RunningTimeCountsAgainFromTheSecondStart) {
    AddProxy("Proxy1", fixtures::UnusedPort());
    // The first start's time comes from FTimer.
    FTimer = now;  // as the start-up recorded it
    form->StartButtonClick();
    // 26 h 1 min 1 s gives "01:02:01": 1 day, 2 hours, 1 minute. The extra second is not shown.
    now = now.AddSeconds(26 * 3600 + 61);
    Tick();
    EXPECT_EQ(form->LeftLabel.Text(), "01:02:01");

    // Stop, an hour passes, then start again; the label counts from this second start, not from
    // FTimer's first value.
    form->StartButtonClick();
    now = now.AddSeconds(3600);
    form->StartButtonClick();
    Tick();
    EXPECT_EQ(form->LeftLabel.Text(), "00:00:00");
    // 120 s later the label shows "00:00:02", 2 minutes.
    now = now.AddSeconds(120);
    Tick();
    EXPECT_EQ(form->LeftLabel.Text(), "00:00:02");
}

TEST_F(ServiceTest, TickChecksForUpdatesOnlyWhenAllowed) {
    const int closed = fixtures::Listen();
    // The port was listening and is closed below, so the update check's connection goes nowhere.
    UpdateRequest = {
        "https://127.0.0.1:" + std::to_string(fixtures::LocalPort(closed)) + "/version.ver", {}};
    ::close(closed);
    AddProxy("Proxy1", fixtures::UnusedPort());
    form->StartButtonClick();
    // Cleared so that a later non-zero value shows a tick ran the check.
    FUpdate = TDateTime();

    Tick();
    EXPECT_TRUE(FUpdate.IsZero());
    form->UpdateCheckBox.SetChecked(true);
    Tick();
    EXPECT_FALSE(FUpdate.IsZero());
    // Waits for the background check to finish so it does not outlive the test.
    ASSERT_TRUE(fixtures::WaitFor([] { return !updateCheckBusy(); }));
}

TEST_F(ServiceTest, ResolversAreLookedUpAgainOnceTheirIntervalHasPassed) {
    AddResolver("www.example.test");
    ASSERT_GE(NewPortMapper("Mapper1", "127.0.0.1", std::to_string(fixtures::UnusedPort()),
                            "www.example.test", "80", "1", "0", "0", "1", "", "", "", ""),
              0);
    form->StartButtonClick();
    ASSERT_EQ(Lookups(), 1u);
    TDomainResolver& r = *FDomainList[0];
    const TDateTime last = r.Last.Value();

    // Interval 5: the re-lookup is due 300 s after Last; at 299 s it is not yet due.
    form->DomainNumberBox.SetValue(5);
    now = last.AddSeconds(5 * 60 - 1);
    Tick();
    EXPECT_FALSE(r.LookupPending());
    now = last.AddSeconds(5 * 60);
    // The new address is set before the due tick, so the re-lookup gets it.
    Answer("10.0.0.2");
    form->LogMemo.Clear();
    Tick();
    EXPECT_TRUE(r.LookupPending()) << "a later tick handles the answer";
    // Ticks keep coming until one of them handles the answer.
    ASSERT_TRUE(fixtures::WaitFor([&] {
        Tick();
        return !r.LookupPending();
    }));
    EXPECT_EQ(Lookups(), 2u);
    // The changed address restarts the mapper that uses it.
    EXPECT_EQ(Texts(), Strings({"[www.example.test] Done resolving domain: 10.0.0.1 > 10.0.0.2",
                                "[Mapper1] Stopped",
                                "[Mapper1] Started using domain resolver: www.example.test"}));
    EXPECT_EQ(r.Host.Value(), "10.0.0.2");
    EXPECT_EQ(FMapperList[0]->MapHost.Value(), "10.0.0.2");
    EXPECT_EQ(form->DomainStringGrid.Cells(1, 0), "10.0.0.2");

    // With 0, not even a day later starts a lookup.
    form->DomainNumberBox.SetValue(0);
    now = now.AddSeconds(86400);
    Tick();
    EXPECT_FALSE(r.LookupPending()) << "an interval of 0 switches re-lookups off";
}

// A DNS server that never answers holds the re-lookup's own thread only: a SOCKS client
// that connects meanwhile is served, and its connection's lines reach the log, while the
// lookup still waits.
TEST_F(ServiceTest, ReLookupWaitingForASilentServerHoldsNoOtherWork) {
    // The origin reads a byte and so keeps the relayed connection open.
    fixtures::Origin origin([](fixtures::Peer& p) { p.Receive(1); });
    AddResolver("www.example.test", "60");
    const uint16_t port = fixtures::UnusedPort();
    AddProxy("Proxy1", port);
    form->StartButtonClick();
    TDomainResolver& r = *FDomainList[0];
    ASSERT_EQ(r.Host.Value(), "10.0.0.1");

    // The server stays silent from now on.
    Answer("");
    form->LogMemo.Clear();
    TickDueReLookup(r);
    // The second query has reached the server, so the re-lookup really is waiting when the client
    // connects.
    ASSERT_TRUE(fixtures::WaitFor([&] { return Lookups() == 2; }));
    auto reply = std::async(std::launch::async, [&] {
        fixtures::Socket s = fixtures::Socket::Connect(port);
        const uint8_t hello[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
        s.Send(std::string(hello, hello + sizeof hello) + char(origin.Port() >> 8) +
               char(origin.Port() & 0xFF));
        // 12 bytes: the 2-byte greeting answer and the 10-byte CONNECT answer.
        return s.Receive(12);
    });
    ASSERT_TRUE(fixtures::WaitFor(
        [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // Login-free accepted, then CONNECT succeeded.
    EXPECT_EQ(reply.get().substr(0, 4), std::string("\x05\x00\x05\x00", 4));
    ASSERT_TRUE(fixtures::WaitFor([&] { return !Texts().empty(); })) << "the connection's lines";
    // The connection's lines all come from the proxy; none is from the resolver that is still
    // waiting.
    for (const std::string& text : Texts()) EXPECT_TRUE(text.starts_with("[Proxy1] ")) << text;
    EXPECT_TRUE(r.LookupPending());
    Tick();
    EXPECT_TRUE(r.LookupPending()) << "no answer yet";
}

// Stop abandons a re-lookup under way, whether its answer has come or not: no thread of
// it is left behind (a silent server would hold one for a minute), and nothing of the
// answer is handled.
TEST_F(ServiceTest, StopAbandonsAReLookupUnderWay) {
    AddResolver("www.example.test", "60");
    AddProxy("Proxy1", fixtures::UnusedPort());
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "answer come" : "no answer");
        // Counted before the start, so it can show that Stop leaves no thread of this round
        // behind.
        const size_t threads = fixtures::ThreadCount();
        form->StartButtonClick();
        TDomainResolver& r = *FDomainList[0];
        ASSERT_EQ(r.Host.Value(), "10.0.0.1");

        Answer(answered ? "10.0.0.2" : "");
        const size_t queries = Lookups(), running = fixtures::ThreadCount();
        TickDueReLookup(r);
        ASSERT_TRUE(r.LookupPending());
        ASSERT_TRUE(fixtures::WaitFor([&] { return Lookups() == queries + 1; }));
        // The lookup's thread ends once its answer is in.
        if (answered) {
            // In the answered round, the answer has arrived but no tick has handled it yet when
            // Stop comes.
            ASSERT_TRUE(fixtures::WaitFor([&] { return fixtures::ThreadCount() == running; }));
        }
        form->LogMemo.Clear();
        form->StartButtonClick();
        EXPECT_FALSE(r.LookupPending());
        EXPECT_TRUE(fixtures::WaitFor([&] { return fixtures::ThreadCount() == threads; }));
        for (const std::string& text : Texts())
            EXPECT_FALSE(text.starts_with("[www.example.test]")) << text;
        // Stop empties the resolver's host, and the grid shows "-".
        EXPECT_EQ(r.Host.Value(), "");
        EXPECT_EQ(form->DomainStringGrid.Cells(1, 0), "-");
        // Restores the answer for the next round's start.
        Answer("10.0.0.1");
    }
}

TEST_F(ServiceTest, ServerWhoseStartRaisesCountsAsFailedAndTheOthersStart) {
    AddProxy("Secure", fixtures::UnusedPort());
    AddProxy("Plain", fixtures::UnusedPort());
    // Secure set to 3 means this proxy needs a certificate at start.
    FProxyList[0]->Secure.SetValue(3);
    const std::string home = FAppPath;
    FAppPath = folder.Slash() + "gone/";  // no certificate can be made here
    form->StartButtonClick();
    // Restored right away so later steps and tests see the real path.
    FAppPath = home;
    EXPECT_TRUE(form->MonitorTimer.Enabled());
    EXPECT_FALSE(FProxyList[0]->Running.Value());
    EXPECT_TRUE(FProxyList[1]->Running.Value());
    bool reported = false;
    for (const std::string& t : Texts())
        reported |= t.starts_with("[ECertificateError] Exception: ");
    EXPECT_TRUE(reported);
}

// ---- a stop or a drop ends every connection at once ----

namespace {

// A connection's end that the test drives: plain, or TLS over the same socket.
class End : public fixtures::Socket {
public:
    explicit End(fixtures::Socket socket) : Socket(std::move(socket)) {}
    // SSL_free does nothing on a null pointer, so a plain End frees nothing.
    ~End() override { SSL_free(ssl_); }

    // The client's TLS handshake, after which every read and write goes through it.
    bool StartTls(SSL_CTX* context) {
        ssl_ = SSL_new(context);
        SSL_set_fd(ssl_, fd());
        // SSL_connect returns 1 only on a finished handshake.
        return SSL_connect(ssl_) == 1;
    }
    // Sends until nothing has gone for a while: every buffer on the way to a far side that
    // reads nothing is full. Answers false when the way breaks or never fills.
    bool UploadUntilFull() {
        ::fcntl(fd(), F_SETFL, ::fcntl(fd(), F_GETFL) | O_NONBLOCK);
        // 64 KiB per write. The 1 GiB cap makes a way that never fills answer false.
        const std::string chunk = fixtures::Pattern(64 * 1024);
        for (size_t sent = 0; sent < (size_t{1} << 30);) {
            const ssize_t n = writeSome(chunk.data(), chunk.size());
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (!wouldBlock(n)) return false;
            pollfd p{fd(), POLLOUT, 0};
            // Nothing became writable for 500 ms, so the buffers count as full. A ready socket
            // loops back and writes again.
            if (::poll(&p, 1, 500) == 0) return true;
        }
        return false;
    }
    // Whether the connection has been reset (closed with the upload unread).
    bool WasReset() const {
        // Input is not asked for: the far side's end is waiting there already.
        pollfd p{fd(), 0, 0};
        // POLLERR and POLLHUP are always reported even with no events asked for.
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
    }

private:
    bool wouldBlock(ssize_t n) const {
        // A plain socket blocks with EAGAIN; over TLS a full socket shows as SSL_ERROR_WANT_WRITE.
        if (!ssl_) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_WRITE;
    }
    // Bytes already decrypted inside OpenSSL are not visible to a poll on the socket.
    bool readAhead() const override { return ssl_ && SSL_has_pending(ssl_); }
    ssize_t readSome(void* buf, size_t n) override {
        if (!ssl_) return Socket::readSome(buf, n);
        const int got = SSL_read(ssl_, buf, static_cast<int>(n));
        // A clean close_notify reads as 0, the end of the stream; any other failure is -1.
        return got > 0 ? got : SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    ssize_t writeSome(const void* data, size_t n) const override {
        if (!ssl_) return Socket::writeSome(data, n);
        return SSL_write(ssl_, data, static_cast<int>(n));
    }

    SSL* ssl_ = nullptr;
};

// The far side that once hung a stop for good: it sends "bye", ends its stream (over TLS,
// close_notify first) and reads nothing until the test lets it, or until the patience has
// run out, which counts as the item having needed it. Then it reads to the end, which the
// item's side must have made.
class EndedFarSide {
public:
    // The origin runs Serve for each peer, over TLS when a server context is given.
    explicit EndedFarSide(SSL_CTX* tls = nullptr)
        : origin_([this](fixtures::Peer& far) { Serve(far); }, {.tls = tls}) {}
    // Opens the latch so that a Serve still waiting does not hold the origin's teardown.
    ~EndedFarSide() { drain_.Open(); }

    uint16_t Port() const { return origin_.Port(); }
    void Serve(fixtures::Socket& far) {
        far.Send("bye");
        far.ShutdownWrite();
        // A wait that runs out means the item needed the far side to read before it could end.
        if (!drain_.Wait()) rescued_ = true;
        // Set only if the item's side closed its end of the connection.
        if (far.PeerClosed()) ended_ = true;
    }
    void Drain() { drain_.Open(); }
    bool Rescued() const { return rescued_; }
    bool Ended() const { return ended_; }

private:
    fixtures::Latch drain_;
    std::atomic<bool> rescued_{false}, ended_{false};
    // Declared last, so it is built after, and torn down before, the latch and flags its serving
    // threads use.
    fixtures::Origin origin_;  // last: its scripts use the members above
};

// Network byte order. Example: 1080 = 0x0438 gives "\x04\x38".
std::string portBytes(uint16_t port) { return {char(port >> 8), char(port & 0xFF)}; }
const std::string kLoopback("\x7F\x00\x00\x01", 4);

// The SOCKS 5 greeting without a login and the answer to it.
bool greet5(End& client) {
    // Version 5, one method, method 0 (no login); the answer 05 00 accepts it.
    client.Send(std::string("\x05\x01\x00", 3));
    return client.Receive(2) == std::string("\x05\x00", 2);
}

SSL_CTX* clientTls() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    // Relaxes OpenSSL's rule that an SSL_write retried after SSL_ERROR_WANT_WRITE must pass the
    // same buffer address.
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

}  // namespace

// The far side sends, ends its stream and reads no more, while the client uploads until
// every buffer on the way is full: Stop, and Drop, end the connection all the same, both
// of its sides, through every kind of item that relays.
TEST_F(ServiceTest, StopAndDropEndAConnectionWhoseFarSideEndedAndReadsNoMore) {
    TestCertificates files;
    // Server context with the test certificate; it is used only by the far side of the
    // mapper-to-TLS case.
    SSL_CTX* farTls = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(farTls, files.Certificate("far.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(farTls, files.KeyFile().c_str(), SSL_FILETYPE_PEM);
    SSL_CTX* tls = clientTls();

    enum Kind { Socks5, Socks4, Socks5Tls, Socks5Bind, Mapper, MapperTls };
    struct Case {
        const char* name;
        Kind kind;
        bool drop;
    };
    const std::pair<const char*, Kind> kinds[] = {{"SOCKS 5 CONNECT", Socks5},
                                                  {"SOCKS 4 CONNECT", Socks4},
                                                  {"SOCKS 5 CONNECT over TLS", Socks5Tls},
                                                  {"SOCKS 5 BIND", Socks5Bind},
                                                  {"mapper", Mapper},
                                                  {"mapper to a TLS remote", MapperTls}};
    std::vector<Case> cases;
    // Each kind is run once with Stop alone and once with Drop then Stop, 12 cases in all.
    for (const auto& [name, kind] : kinds)
        for (const bool drop : {false, true}) cases.push_back({name, kind, drop});

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.drop ? ", Drop" : ", Stop"));
        const bool mapper = c.kind == Mapper || c.kind == MapperTls;
        // A new far side for each case, so no case's flags or latch carry over to the next.
        EndedFarSide far(c.kind == MapperTls ? farTls : nullptr);
        const uint16_t port = fixtures::UnusedPort();
        if (mapper)
            ASSERT_GE(NewPortMapper("Item", "127.0.0.1", std::to_string(port), "127.0.0.1",
                                    std::to_string(far.Port()), "1", "0",
                                    c.kind == MapperTls ? "3" : "0", "1", "", "", "", ""),
                      0);
        else
            ASSERT_GE(NewProxyServer("Item", "127.0.0.1", std::to_string(port), "1", "1", "0", "",
                                     "", c.kind == Socks5Tls ? "3" : "0", "1", "", "", "", ""),
                      0);
        // The item's live connection counter, used to see the connection open and, after Drop,
        // gone.
        TIdThreadSafeInt64& onNow = mapper ? FMapperList[0]->OnNow : FProxyList[0]->OnNow;
        form->StartButtonClick();
        ASSERT_TRUE(form->MonitorTimer.Enabled());

        std::thread bindPeer;
        End client(fixtures::Socket::Connect(port));
        const bool full = fixtures::Pumped([&] {
            if (c.kind == Socks5Tls && !client.StartTls(tls)) return false;
            switch (c.kind) {
                case Socks5:
                case Socks5Tls:
                    if (!greet5(client)) return false;
                    client.Send(std::string("\x05\x01\x00\x01", 4) + kLoopback +
                                portBytes(far.Port()));
                    if (client.Receive(10).substr(0, 2) != std::string("\x05\x00", 2)) return false;
                    break;
                case Socks4:
                    // SOCKS 4 CONNECT: version 4, command 1, port, then the IPv4 address, then an
                    // empty user id ended by a NUL byte.
                    client.Send(std::string("\x04\x01", 2) + portBytes(far.Port()) + kLoopback +
                                std::string(1, '\0'));
                    // An 8-byte answer; 0x5A in its second byte means granted.
                    if (client.Receive(8).substr(0, 2) != std::string("\x00\x5A", 2)) return false;
                    break;
                case Socks5Bind: {
                    if (!greet5(client)) return false;
                    // BIND with port 0. The first answer gives the port the proxy listens on in
                    // bytes 8 and 9.
                    client.Send(std::string("\x05\x02\x00\x01", 4) + kLoopback + portBytes(0));
                    const std::string bound = client.Receive(10);
                    if (bound.substr(0, 2) != std::string("\x05\x00", 2)) return false;
                    const uint16_t at =
                        static_cast<uint16_t>(uint8_t(bound[8]) << 8 | uint8_t(bound[9]));
                    // The far side connects to the bound port and serves on it, so BIND's incoming
                    // connection plays the same part as CONNECT's target.
                    bindPeer = std::thread([&far, at] {
                        fixtures::Socket peer = fixtures::Socket::Connect(at);
                        far.Serve(peer);
                    });
                    // The second answer comes once the incoming connection has been accepted.
                    if (client.Receive(10).substr(0, 2) != std::string("\x05\x00", 2)) return false;
                    break;
                }
                case Mapper:
                case MapperTls:
                    break;
            }
            // The client must read "bye" up to the far side's end and then fill every buffer
            // before Stop or Drop is tried.
            return client.ReadToEnd() == "bye" && client.UploadUntilFull();
        });
        ASSERT_TRUE(full);
        EXPECT_EQ(onNow.Value(), 1);

        // Both sides end: the client's is reset (its upload is left unread), the far
        // side reads to the end once it reads at all. The waits pump: the item's threads
        // hand their last log lines over on their way out.
        const auto bothEnd = [&] {
            EXPECT_TRUE(fixtures::WaitFor([&] { return client.WasReset(); }));
            far.Drain();
            EXPECT_TRUE(fixtures::WaitFor([&] { return far.Ended(); }));
        };
        // Drop first ends the connection while the service still runs; the Stop that follows must
        // then have nothing left to end.
        if (c.drop) {
            (mapper ? FMapperList[0]->DoDrop() : FProxyList[0]->DoDrop());
            EXPECT_TRUE(fixtures::WaitFor([&] { return onNow.Value() == 0; }));
            bothEnd();
        }
        form->StartButtonClick();
        EXPECT_FALSE(form->MonitorTimer.Enabled());
        if (!c.drop) bothEnd();
        // The far side's patience must not have run out, or the item was only freed by it.
        EXPECT_FALSE(far.Rescued()) << "the item waited for the far side to read";

        if (bindPeer.joinable()) bindPeer.join();
        // Cleared so the next case's item is again at index 0.
        FProxyList.Clear();
        FMapperList.Clear();
    }
    SSL_CTX_free(tls);
    SSL_CTX_free(farTls);
}

// A connection waiting on a name lookup that gets no answer ends at once on Stop or Drop;
// the answer, when it comes, is dropped with its thread, and nothing is connected to.
TEST_F(ServiceTest, StopAndDropEndAConnectionWaitingOnANameLookup) {
    fixtures::Origin origin([](fixtures::Peer& p) { p.HoldUntilClosed(); });
    const std::string name = "silent.example.test";
    struct Case {
        const char* name;
        bool http;
        bool drop;
    };
    const Case cases[] = {{"SOCKS 5 by name, Stop", false, false},
                          {"SOCKS 5 by name, Drop", false, true},
                          {"HTTP GET by host name, Stop", true, false},
                          {"HTTP GET by host name, Drop", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t threads = fixtures::ThreadCount();
        // Name lookups are held until Release, so the connection stays waiting on its lookup.
        auto lookups = std::make_unique<fixtures::HeldLookups>();
        const uint16_t port = fixtures::UnusedPort();
        ASSERT_GE(NewProxyServer("Item", "127.0.0.1", std::to_string(port), "1", "0",
                                 c.http ? "1" : "0", "", "", "0", "1", "", "", "", ""),
                  0);
        TProxyServer& item = *FProxyList[0];
        form->StartButtonClick();
        ASSERT_TRUE(form->MonitorTimer.Enabled());

        End client(fixtures::Socket::Connect(port));
        auto asked = std::async(std::launch::async, [&] {
            if (c.http) {
                client.Send("GET http://" + name + ":" + std::to_string(origin.Port()) +
                            "/ HTTP/1.0\r\n\r\n");
            } else {
                if (!greet5(client)) return false;
                // SOCKS 5 CONNECT by name: address type 3, a length byte, the name, then the port.
                client.Send(std::string("\x05\x01\x00\x03", 4) + char(name.size()) + name +
                            portBytes(origin.Port()));
            }
            return true;
        });
        // The lookup has started, so the connection is waiting on it when Stop or Drop comes.
        ASSERT_TRUE(fixtures::WaitFor([] { return fixtures::HeldLookups::Now().calls > 0; }));
        ASSERT_TRUE(asked.get());

        if (c.drop) {
            item.DoDrop();
            EXPECT_TRUE(fixtures::WaitFor([&] { return item.OnNow.Value() == 0; }));
            EXPECT_TRUE(fixtures::Pumped([&] { return client.PeerClosed(); }));
        }
        form->StartButtonClick();
        EXPECT_FALSE(form->MonitorTimer.Enabled());
        EXPECT_TRUE(fixtures::Pumped([&] { return client.PeerClosed(); }));
        // The held lookup's patience must not have run out, or the end came only from that
        // timeout.
        EXPECT_FALSE(fixtures::HeldLookups::Now().rescued) << "the item waited for the lookup";

        // Lets the held lookups return, so their threads end and the count can go back.
        fixtures::HeldLookups::Release();
        EXPECT_TRUE(fixtures::WaitFor([&] { return fixtures::ThreadCount() == threads; }));
        // The late answer led to no connection to the origin.
        EXPECT_EQ(origin.Accepted(), 0);
        // Reset before the next case, so that case sees only its own lookups.
        lookups.reset();
        FProxyList.Clear();
    }
}
