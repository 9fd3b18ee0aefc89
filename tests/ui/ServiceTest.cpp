#include <future>
#include <mutex>

#include "core/Address.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"
#include "support/DnsServer.h"
#include "support/Origin.h"
#include "ui/Service.h"
#include "ui/WindowFixture.h"

namespace {

using Strings = std::vector<std::string>;

Strings row(const TStringGrid& grid, int32_t r) {
    Strings out;
    for (int32_t c = 0; c < grid.ColumnCount(); ++c) out.push_back(grid.Cells(c, r));
    return out;
}

const Strings resetRow(const std::string& name) {
    return {"N", name, "0", "0", "0", "0 B/s", "0 B"};
}

}  // namespace

// The window after its first activation, with a DNS server of its own for the resolvers
// (every name is 10.0.0.1 until the test says otherwise) and a clock the test moves.
class ServiceTest : public WindowFixture {
protected:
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
        TDomainResolver::LookupPort = 53;
    }
    ServiceControl& Service() { return handlers->Service(); }
    void Tick() { form->MonitorTimer.Tick(); }
    void AddProxy(const std::string& name, uint16_t port) {
        ASSERT_GE(NewProxyServer(name, "127.0.0.1", std::to_string(port), "1", "1", "0", "", "",
                                 "0", "1", "", "", "", ""),
                  0);
    }
    void AddResolver(const std::string& name, const std::string& wait = "1") {
        ASSERT_GE(NewDomainResolver(name, "1", "1", wait), 0);
    }
    size_t Lookups() { return dns.Queries().size(); }
    // What the DNS server answers from now on; empty: nothing at all.
    void Answer(const std::string& address) {
        std::lock_guard lock(dnsMutex);
        dnsAnswer = address;
    }
    // Moves the clock to the resolver's next re-lookup, one minute after its last, and ticks.
    void TickDueReLookup(TDomainResolver& r) {
        form->DomainNumberBox.SetValue(1);
        now = r.Last.Value().AddSeconds(60);
        Tick();
    }

    std::mutex dnsMutex;
    std::string dnsAnswer = "10.0.0.1";
    fixtures::FakeDnsServer dns{
        "127.0.0.1", [this](const fixtures::Bytes& q) -> std::optional<fixtures::Bytes> {
            std::lock_guard lock(dnsMutex);
            if (dnsAnswer.empty()) return std::nullopt;
            return fixtures::Reply(q, 0, {{{}, 1, fixtures::IPv4(dnsAnswer.c_str())}});
        }};
    TDateTime now = TDateTime::Now();
};

TEST_F(ServiceTest, StartWithoutServersStaysStopped) {
    for (bool withResolver : {false, true}) {
        SCOPED_TRACE(withResolver ? "only a resolver" : "no items");
        Boxes.clear();
        if (withResolver) AddResolver("www.example.test");
        form->StartButtonClick();
        EXPECT_EQ(Boxes, Strings{"No servers were started"});
        EXPECT_FALSE(form->MonitorTimer.Enabled());
        EXPECT_EQ(form->StartButton.Text(), "Start");
        EXPECT_EQ(Icon->Files.back(), folder.Slash() + "offline.ico");
    }
    EXPECT_EQ(Lookups(), 1u);
    EXPECT_EQ(form->DomainStringGrid.Cells(1, 0), "10.0.0.1") << "the resolver keeps what it found";
}

TEST_F(ServiceTest, OneServerListeningIsEnoughAndTheOtherShowsNotRunning) {
    const int taken = fixtures::Listen();
    AddProxy("Taken", fixtures::LocalPort(taken));
    AddProxy("Free", fixtures::UnusedPort());
    form->TabControl.SetTabIndex(TMainForm::MonitorTab);

    form->StartButtonClick();
    EXPECT_EQ(Boxes, Strings{});
    EXPECT_TRUE(form->MonitorTimer.Enabled());
    EXPECT_EQ(form->StartButton.Text(), "Stop");
    EXPECT_EQ(Icon->Files.back(), folder.Slash() + "online.ico");
    Tick();
    EXPECT_EQ(form->MonitorStringGrid.Cells(0, 0), "N");
    EXPECT_EQ(form->MonitorStringGrid.Cells(0, 1), "Y");
    ::close(taken);
}

TEST_F(ServiceTest, ResolversAreLookedUpBeforeTheServersStart) {
    AddResolver("www.example.test");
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
    EXPECT_EQ(row(form->MonitorStringGrid, 0),
              (Strings{"Y", "Proxy1", "2", "7", "1", "3 KB/s", "5 MB"}));
    EXPECT_EQ(p1.TrafNow.Value(), 0);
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
    EXPECT_EQ(form->FOnTot, 7);
    FProxyList[1]->IsEnable.SetValue(true);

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
    FTimer = now;  // as the start-up recorded it
    form->StartButtonClick();
    now = now.AddSeconds(26 * 3600 + 61);
    Tick();
    EXPECT_EQ(form->LeftLabel.Text(), "01:02:01");

    form->StartButtonClick();
    now = now.AddSeconds(3600);
    form->StartButtonClick();
    Tick();
    EXPECT_EQ(form->LeftLabel.Text(), "00:00:00");
    now = now.AddSeconds(120);
    Tick();
    EXPECT_EQ(form->LeftLabel.Text(), "00:00:02");
}

TEST_F(ServiceTest, TickChecksForUpdatesOnlyWhenAllowed) {
    const int closed = fixtures::Listen();
    UpdateRequest = {
        "https://127.0.0.1:" + std::to_string(fixtures::LocalPort(closed)) + "/version.ver", {}};
    ::close(closed);
    AddProxy("Proxy1", fixtures::UnusedPort());
    form->StartButtonClick();
    FUpdate = TDateTime();

    Tick();
    EXPECT_TRUE(FUpdate.IsZero());
    form->UpdateCheckBox.SetChecked(true);
    Tick();
    EXPECT_FALSE(FUpdate.IsZero());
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

    form->DomainNumberBox.SetValue(5);
    now = last.AddSeconds(5 * 60 - 1);
    Tick();
    EXPECT_FALSE(r.LookupPending());
    now = last.AddSeconds(5 * 60);
    Answer("10.0.0.2");
    form->LogMemo.Clear();
    Tick();
    EXPECT_TRUE(r.LookupPending()) << "a later tick handles the answer";
    ASSERT_TRUE(fixtures::WaitFor([&] {
        Tick();
        return !r.LookupPending();
    }));
    EXPECT_EQ(Lookups(), 2u);
    EXPECT_EQ(Texts(), Strings({"[www.example.test] Done resolving domain: 10.0.0.1 > 10.0.0.2",
                                "[Mapper1] Stopped",
                                "[Mapper1] Started using domain resolver: www.example.test"}));
    EXPECT_EQ(r.Host.Value(), "10.0.0.2");
    EXPECT_EQ(FMapperList[0]->MapHost.Value(), "10.0.0.2");
    EXPECT_EQ(form->DomainStringGrid.Cells(1, 0), "10.0.0.2");

    form->DomainNumberBox.SetValue(0);
    now = now.AddSeconds(86400);
    Tick();
    EXPECT_FALSE(r.LookupPending()) << "an interval of 0 switches re-lookups off";
}

// A DNS server that never answers holds the re-lookup's own thread only: a SOCKS client
// that connects meanwhile is served, and its connection's lines reach the log, while the
// lookup still waits.
TEST_F(ServiceTest, ReLookupWaitingForASilentServerHoldsNoOtherWork) {
    fixtures::Origin origin([](fixtures::Peer& p) { p.Receive(1); });
    AddResolver("www.example.test", "60");
    const uint16_t port = fixtures::UnusedPort();
    AddProxy("Proxy1", port);
    form->StartButtonClick();
    TDomainResolver& r = *FDomainList[0];
    ASSERT_EQ(r.Host.Value(), "10.0.0.1");

    Answer("");
    form->LogMemo.Clear();
    TickDueReLookup(r);
    ASSERT_TRUE(fixtures::WaitFor([&] { return Lookups() == 2; }));
    auto reply = std::async(std::launch::async, [&] {
        fixtures::Socket s = fixtures::Socket::Connect(port);
        const uint8_t hello[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
        s.Send(std::string(hello, hello + sizeof hello) + char(origin.Port() >> 8) +
               char(origin.Port() & 0xFF));
        return s.Receive(12);
    });
    ASSERT_TRUE(fixtures::WaitFor(
        [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(reply.get().substr(0, 4), std::string("\x05\x00\x05\x00", 4));
    ASSERT_TRUE(fixtures::WaitFor([&] { return !Texts().empty(); })) << "the connection's lines";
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
            ASSERT_TRUE(fixtures::WaitFor([&] { return fixtures::ThreadCount() == running; }));
        }
        form->LogMemo.Clear();
        form->StartButtonClick();
        EXPECT_FALSE(r.LookupPending());
        EXPECT_TRUE(fixtures::WaitFor([&] { return fixtures::ThreadCount() == threads; }));
        for (const std::string& text : Texts())
            EXPECT_FALSE(text.starts_with("[www.example.test]")) << text;
        EXPECT_EQ(r.Host.Value(), "");
        EXPECT_EQ(form->DomainStringGrid.Cells(1, 0), "-");
        Answer("10.0.0.1");
    }
}

TEST_F(ServiceTest, ServerWhoseStartRaisesCountsAsFailedAndTheOthersStart) {
    AddProxy("Secure", fixtures::UnusedPort());
    AddProxy("Plain", fixtures::UnusedPort());
    FProxyList[0]->Secure.SetValue(3);
    const std::string home = FAppPath;
    FAppPath = folder.Slash() + "gone/";  // no certificate can be made here
    form->StartButtonClick();
    FAppPath = home;
    EXPECT_TRUE(form->MonitorTimer.Enabled());
    EXPECT_FALSE(FProxyList[0]->Running.Value());
    EXPECT_TRUE(FProxyList[1]->Running.Value());
    bool reported = false;
    for (const std::string& t : Texts())
        reported |= t.starts_with("[ECertificateError] Exception: ");
    EXPECT_TRUE(reported);
}
