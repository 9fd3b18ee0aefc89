#include "ui/Service.h"

#include "core/Address.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"
#include "support/DnsServer.h"
#include "ui/WindowFixture.h"

namespace {

using Strings = std::vector<std::string>;

uint16_t freePort() {
    const int fd = fixtures::Listen();
    const uint16_t port = fixtures::LocalPort(fd);
    ::close(fd);
    return port;
}

Strings row(const TStringGrid& grid, int32_t r) {
    Strings out;
    for (int32_t c = 0; c < grid.ColumnCount(); ++c) out.push_back(grid.Cells(c, r));
    return out;
}

const Strings resetRow(const std::string& name) { return {"N", name, "0", "0", "0", "0 B/s", "0 B"}; }

}  // namespace

// The window after its first activation, with a DNS server of its own for the resolvers
// (every name is 10.0.0.1) and a clock the test moves.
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
    TService& Service() { return handlers->Service(); }
    void Tick() { form->MonitorTimer.Tick(); }
    void AddProxy(const std::string& name, uint16_t port) {
        ASSERT_GE(NewProxyServer(name, "127.0.0.1", std::to_string(port), "1", "1", "0", "", "", "0", "1", "", "",
                                 "", ""),
                  0);
    }
    void AddResolver(const std::string& name) { ASSERT_GE(NewDomainResolver(name, "1", "1", "1"), 0); }
    size_t Lookups() { return dns.Queries().size(); }

    fixtures::FakeDnsServer dns{"127.0.0.1", [](const fixtures::Bytes& q) -> std::optional<fixtures::Bytes> {
                                    return fixtures::Reply(q, 0, {{{}, 1, fixtures::IPv4("10.0.0.1")}});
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
    AddProxy("Free", freePort());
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
    ASSERT_GE(NewPortMapper("Mapper1", "127.0.0.1", std::to_string(freePort()), "www.example.test", "80", "1", "0",
                            "0", "1", "", "", "", ""),
              0);
    form->StartButtonClick();
    ASSERT_TRUE(form->MonitorTimer.Enabled()) << "the mapper found its resolver's address";
    EXPECT_EQ(FMapperList[0]->MapHost.Value(), "10.0.0.1");
}

TEST_F(ServiceTest, RefreshShowsCountsOnlyWhileTheMonitorIsShownAndStopResetsThem) {
    AddProxy("Proxy1", freePort());
    AddProxy("Proxy2", freePort());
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
    EXPECT_EQ(row(form->MonitorStringGrid, 0), (Strings{"Y", "Proxy1", "2", "7", "1", "3 KB/s", "5 MB"}));
    EXPECT_EQ(p1.TrafNow.Value(), 0);
    EXPECT_EQ((Strings{MonitorHeaderTotal(*form, 0), MonitorHeaderTotal(*form, 1), MonitorHeaderTotal(*form, 2),
                       MonitorHeaderTotal(*form, 3), MonitorHeaderTotal(*form, 4), MonitorHeaderTotal(*form, 5),
                       MonitorHeaderTotal(*form, 6)}),
              (Strings{"", "2", "2", "10", "1", "3 KB/s", "5 MB"}));

    Tick();
    EXPECT_EQ(form->MonitorStringGrid.Cells(5, 0), "0 B/s") << "only what came since the last refresh";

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
    AddProxy("Proxy1", freePort());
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
    UpdateRequest = {"https://127.0.0.1:" + std::to_string(fixtures::LocalPort(closed)) + "/version.ver", {}};
    ::close(closed);
    AddProxy("Proxy1", freePort());
    form->StartButtonClick();
    FUpdate = TDateTime();

    Tick();
    EXPECT_TRUE(FUpdate.IsZero());
    form->UpdateCheckBox.SetChecked(true);
    Tick();
    EXPECT_FALSE(FUpdate.IsZero());
    ASSERT_TRUE(fixtures::WaitFor([] { return !UpdateCheckBusy(); }));
}

TEST_F(ServiceTest, ResolversAreLookedUpAgainOnceTheirIntervalHasPassed) {
    AddResolver("www.example.test");
    AddProxy("Proxy1", freePort());
    form->StartButtonClick();
    ASSERT_EQ(Lookups(), 1u);
    const TDateTime last = FDomainList[0]->Last.Value();

    form->DomainNumberBox.SetValue(5);
    now = last.AddSeconds(5 * 60 - 1);
    Tick();
    EXPECT_EQ(Lookups(), 1u);
    now = last.AddSeconds(5 * 60);
    Tick();
    EXPECT_EQ(Lookups(), 2u);

    form->DomainNumberBox.SetValue(0);
    now = now.AddSeconds(86400);
    Tick();
    EXPECT_EQ(Lookups(), 2u) << "an interval of 0 switches re-lookups off";
}

TEST_F(ServiceTest, ServerWhoseStartRaisesCountsAsFailedAndTheOthersStart) {
    AddProxy("Secure", freePort());
    AddProxy("Plain", freePort());
    FProxyList[0]->Secure.SetValue(3);
    const std::string home = FAppPath;
    FAppPath = folder.Slash() + "gone/";  // no certificate can be made here
    form->StartButtonClick();
    FAppPath = home;
    EXPECT_TRUE(form->MonitorTimer.Enabled());
    EXPECT_FALSE(FProxyList[0]->Running.Value());
    EXPECT_TRUE(FProxyList[1]->Running.Value());
    bool reported = false;
    for (const std::string& t : Texts()) reported |= t.starts_with("[ECertificateError] Exception: ");
    EXPECT_TRUE(reported);
}
