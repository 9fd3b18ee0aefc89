#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "RegistryFixture.h"
#include "access/AccessRestriction.h"
#include "core/Certificate.h"
#include "core/QuorBase.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"
#include "registry/DomainHost.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"
#include "support/DnsServer.h"
#include "support/TestCertificate.h"

namespace {

int32_t Proxy(const std::string& name, const std::string& port, const std::string& enable = "1") {
    return NewProxyServer(name, "127.0.0.1", port, "", "", "", "", "", "", enable, "", "", "", "");
}
bool EditProxy(const std::string& old, const std::string& name, const std::string& port,
               const std::string& enable = "1", const std::string& http = "0") {
    return EditProxyServer(old, name, "127.0.0.1", port, "1", "1", http, "user", "pass", "0",
                           enable, "7", "8", "9", "10");
}

}  // namespace

class EditingTest : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        SaveSettings = [this] { ++saves; };
    }
    void TearDown() override {
        setServiceRunning(false);
        SaveSettings = nullptr;
        TDomainResolver::OnNewHost = nullptr;
        TDomainResolver::LookupPort = 53;
        RegistryFixture::TearDown();
    }
    int saves = 0;
};

TEST_F(EditingTest, StopAndStartFollowTheServiceAndTheSwitchBeforeAndAfter) {
    struct Case {
        bool service, before, after;
        std::vector<std::string> lines;
    } cases[] = {
        {.service = true, .before = true, .after = true, .lines = {"[P] Stopped", "[P] Started"}},
        {.service = true, .before = true, .after = false, .lines = {"[P] Stopped"}},
        {.service = true, .before = false, .after = true, .lines = {"[P] Started"}},
        {.service = true, .before = false, .after = false, .lines = {}},
        {.service = false, .before = true, .after = true, .lines = {}},
        {.service = false, .before = false, .after = true, .lines = {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.service << c.before << c.after);
        const std::string port = freePort();
        setServiceRunning(c.service);
        ASSERT_EQ(Proxy("P", port, c.before ? "1" : "0"), 0);
        form->MonitorStringGrid.SetCells(2, 0, "5");  // a refresh's figure
        takeTexts();

        ASSERT_TRUE(EditProxy("P", "P", port, c.after ? "1" : "0"));
        EXPECT_EQ(takeTexts(), c.lines);
        TProxyServer& p = *FProxyList[0];
        EXPECT_EQ(p.Running.Value(), c.service && c.after);
        EXPECT_EQ(p.IsEnable.Value(), c.after);
        EXPECT_EQ(row(form->MonitorStringGrid, 0),
                  (std::vector<std::string>{"N", "P", "0", "0", "0", "0 B/s", "0 B"}));
        EXPECT_EQ(form->ProxyStringGrid.Cells(4, 0), c.after ? "Y" : "N");

        setServiceRunning(false);
        clearLists();
        form->ProxyStringGrid.SetRowCount(0);
        form->MonitorStringGrid.SetRowCount(0);
    }
    EXPECT_TRUE(takeErrors().empty());
    EXPECT_EQ(saves, 0) << "the dialog saves after an edit, not the edit";
}

TEST_F(EditingTest, EveryProxySettingIsAssignedAndTheRowRewritten) {
    Proxy("Old", "1080");
    Proxy("Second", "1081");
    form->ProxyStringGrid.SetSelected(0);
    ASSERT_TRUE(EditProxyServer("Old", "New", "::1", "0x438", "0", "1", "0", "u", "p", "3", "0",
                                "1", "2", "32", "4"));
    const TProxyServer& p = *FProxyList[0];
    EXPECT_EQ(p.Name.Value(), "New");
    EXPECT_EQ(p.Host.Value(), "::1");
    EXPECT_EQ(p.Port.Value(), 1080);
    EXPECT_FALSE(p.IsFive.Value());
    EXPECT_TRUE(p.IsFour.Value());
    EXPECT_EQ(p.User.Value(), "u");
    EXPECT_EQ(p.Pass.Value(), "p");
    EXPECT_EQ(p.Secure.Value(), 3);
    EXPECT_EQ(p.Queue.Value(), 1);
    EXPECT_EQ(p.Limit.Value(), 2);
    EXPECT_EQ(p.Buffer.Value(), 32);
    EXPECT_EQ(p.Wait.Value(), 4);
    EXPECT_EQ(row(form->ProxyStringGrid, 0),
              (std::vector<std::string>{"New", "::1", "0x438", "SOCKS4", "N"}));
    EXPECT_EQ(form->MonitorStringGrid.Cells(1, 0), "New");
    EXPECT_EQ(form->MonitorStringGrid.Cells(1, 1), "Second");
}

TEST_F(EditingTest, RefusedEditsChangeNothing) {
    const std::string port = freePort();
    setServiceRunning(true);
    Proxy("Web", port);
    Proxy("Other", "1081");
    NewPortMapper("Map", "127.0.0.1", "2000", "10.0.0.1", "80", "", "", "", "0", "", "", "", "");
    form->ProxyStringGrid.SetSelected(0);
    takeTexts();

    struct Case {
        std::string old, name, port, message;
    } cases[] = {
        {"web", "Web", port, "Requested proxy server not found: web"},
        {"Web", "OTHER", port, "Specified name conflicts with existing proxy server: Other"},
        {"Web", "map", port, "Specified name conflicts with existing port mapper: Map"},
        {"Web", "Web", "1081", "Specified port conflicts with existing proxy server: Other"},
        {"Web", "Web", "2000", "Specified port conflicts with existing port mapper: Map"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(EditProxy(c.old, c.name, c.port, "0"));
        EXPECT_EQ(takeErrors(), std::vector<std::string>{c.message});
    }
    form->ProxyStringGrid.SetSelected(-1);
    EXPECT_FALSE(EditProxy("Web", "Web", port, "0"));
    EXPECT_EQ(takeErrors(), std::vector<std::string>{"This action requires selected proxy server"});

    EXPECT_TRUE(FProxyList[0]->Running.Value());
    EXPECT_TRUE(FProxyList[0]->IsEnable.Value());
    EXPECT_EQ(FProxyList[0]->Name.Value(), "Web");
    EXPECT_EQ(form->ProxyStringGrid.Cells(4, 0), "Y");
    EXPECT_TRUE(takeTexts().empty());

    // Its own name, in another case and with its own port, is no conflict.
    form->ProxyStringGrid.SetSelected(0);
    EXPECT_TRUE(EditProxy("Web", "WEB", port));
    EXPECT_TRUE(takeErrors().empty());
    EXPECT_EQ(form->ProxyStringGrid.Cells(0, 0), "WEB");
    EXPECT_TRUE(FProxyList[0]->Running.Value());
    setServiceRunning(false);
}

TEST_F(EditingTest, MapperRemoteHostMovesBetweenMapHostAndDomain) {
    NewPortMapper("M", "127.0.0.1", "2000", "example.org", "80", "", "", "", "", "", "", "", "");
    for (const auto& [remote, mapHost, domain] :
         {std::tuple{"10.0.0.1", "10.0.0.1", ""},
          std::tuple{"other.example", "", "other.example"}}) {
        ASSERT_TRUE(EditPortMapper("M", "M", "127.0.0.1", "2000", remote, "81", "1", "0", "", "",
                                   "", "", "", ""));
        EXPECT_EQ(FMapperList[0]->MapHost.Value(), mapHost);
        EXPECT_EQ(FMapperList[0]->Domain.Value(), domain);
        EXPECT_EQ(FMapperList[0]->MapPort.Value(), 81);
        EXPECT_EQ(row(form->MapperStringGrid, 0),
                  (std::vector<std::string>{"M", "127.0.0.1", "2000", "TCP", "Y"}));
    }
    EXPECT_FALSE(
        EditPortMapper("m", "M", "127.0.0.1", "2000", "h", "1", "", "", "", "", "", "", "", ""));
    EXPECT_EQ(takeErrors(), std::vector<std::string>{"Requested port mapper not found: m"});
}

TEST_F(EditingTest, DomainResolverEditShowsNoAddress) {
    NewDomainResolver("a.example", "", "", "");
    form->DomainStringGrid.SetCells(1, 0, "10.0.0.1");
    ASSERT_TRUE(EditDomainResolver("a.example", "b.example", "0", "0", "9"));
    const TDomainResolver& d = *FDomainList[0];
    EXPECT_EQ(d.Name.Value(), "b.example");
    EXPECT_FALSE(d.IsFour.Value());
    EXPECT_FALSE(d.IsEnable.Value());
    EXPECT_EQ(d.Wait.Value(), 9);
    EXPECT_EQ(row(form->DomainStringGrid, 0),
              (std::vector<std::string>{"b.example", "-", "IPv6", "N"}));
    EXPECT_EQ(form->MonitorStringGrid.RowCount(), 0);
}

TEST_F(EditingTest, AccessRuleEditAndItsFourValueConflict) {
    NewAccessRestriction("A", "0.0.0.0", "0", "10.0.0.1", "0", "1", "1");
    NewAccessRestriction("B", "0.0.0.0", "0", "10.0.0.2", "0", "1", "1");
    form->AccessStringGrid.SetSelected(1);
    EXPECT_FALSE(EditAccessRestriction("B", "B", "0.0.0.0", "0", "10.0.0.1", "0", "0", "0"));
    EXPECT_EQ(takeErrors(), std::vector<std::string>{
                                "Specified port conflicts with existing access restriction: A"});

    ASSERT_TRUE(EditAccessRestriction("B", "C", "::", "$10", "host.example", "20", "0", "false"));
    const TAccessRestriction& r = *FAccessList[1];
    EXPECT_EQ(r.Name.Value(), "C");
    EXPECT_EQ(r.OwnHost.Value(), "::");
    EXPECT_EQ(r.OwnPort.Value(), 16);
    EXPECT_EQ(r.RemHost.Value(), "host.example");
    EXPECT_EQ(r.RemPort.Value(), 20);
    EXPECT_FALSE(r.IsEnable.Value());
    EXPECT_FALSE(r.IsAllow.Value());
    EXPECT_EQ(row(form->AccessStringGrid, 1),
              (std::vector<std::string>{"C", "::", "$10", "host.example", "20", "N", "N"}));
    // The rule itself, unchanged, is no conflict.
    EXPECT_TRUE(EditAccessRestriction("C", "C", "::", "16", "host.example", "20", "1", "1"));
    EXPECT_TRUE(takeErrors().empty());
}

TEST_F(EditingTest, TogglingTwiceReturnsAndSavesEachTime) {
    const std::string port = freePort();
    setServiceRunning(true);
    Proxy("P", port);
    form->MonitorStringGrid.SetCells(0, 0, "Y");
    form->MonitorStringGrid.SetCells(6, 0, "1 KB");
    takeTexts();

    EnableProxyServer();
    EXPECT_FALSE(FProxyList[0]->IsEnable.Value());
    EXPECT_FALSE(FProxyList[0]->Running.Value());
    EXPECT_EQ(form->ProxyStringGrid.Cells(4, 0), "N");
    EXPECT_EQ(row(form->MonitorStringGrid, 0),
              (std::vector<std::string>{"N", "P", "0", "0", "0", "0 B/s", "0 B"}));
    EnableProxyServer();
    EXPECT_TRUE(FProxyList[0]->IsEnable.Value());
    EXPECT_TRUE(FProxyList[0]->Running.Value());
    EXPECT_EQ(form->ProxyStringGrid.Cells(4, 0), "Y");
    EXPECT_EQ(takeTexts(), (std::vector<std::string>{"[P] Stopped", "[P] Started"}));
    EXPECT_EQ(saves, 2);
    setServiceRunning(false);

    NewAccessRestriction("R", "0.0.0.0", "0", "::", "0", "1", "1");
    AllowAccessRestriction();
    EXPECT_FALSE(FAccessList[0]->IsAllow.Value());
    EXPECT_TRUE(FAccessList[0]->IsEnable.Value());
    EnableAccessRestriction();
    EXPECT_FALSE(FAccessList[0]->IsEnable.Value());
    EXPECT_EQ(row(form->AccessStringGrid, 0),
              (std::vector<std::string>{"R", "0.0.0.0", "0", "::", "0", "N", "N"}));
    EXPECT_EQ(saves, 4);

    NewDomainResolver("d.example", "", "0", "");
    EnableDomainResolver();
    EXPECT_TRUE(FDomainList[0]->IsEnable.Value());
    EXPECT_EQ(form->DomainStringGrid.Cells(3, 0), "Y");
    NewPortMapper("M", "127.0.0.1", "9", "h", "1", "", "", "", "1", "", "", "", "");
    EnablePortMapper();
    EXPECT_FALSE(FMapperList[0]->IsEnable.Value());
    EXPECT_EQ(saves, 6);
    EXPECT_TRUE(takeErrors().empty());
}

// A key that cannot serve the certificate makes an encrypted proxy's start raise; every
// start path of the core reports it as one exception line, and the path itself goes on.
TEST_F(EditingTest, StartThatRaisesIsReportedOnEveryPath) {
    static const TestCertificates certificates;
    struct Fault {
        const char* name;
        std::function<std::string()> key;  // the key file to use
    } faults[] = {
        {"corrupt key",
         [] { return certificates.TextFile("corrupt.key", "-----BEGIN PRIVATE KEY-----\nno\n"); }},
        {"key of no certificate here", [] { return certificates.OtherKey("other.key"); }},
    };
    const auto secured = [](const std::string& port) {
        return NewProxyServer("P", "127.0.0.1", port, "", "", "", "", "", "1", "1", "", "", "", "");
    };
    struct Path {
        const char* name;
        std::function<void(const std::string& port)> act;
    } paths[] = {
        {"creation", [&](const std::string& port) { EXPECT_EQ(secured(port), 0); }},
        {"edit",
         [&](const std::string& port) {
             setServiceRunning(false);
             secured(port);
             setServiceRunning(true);
             takeTexts();
             EXPECT_TRUE(EditProxyServer("P", "P", "127.0.0.1", port, "", "", "", "", "", "1", "1",
                                         "", "", "", ""));
         }},
        {"toggle",
         [&](const std::string& port) {
             setServiceRunning(false);
             NewProxyServer("P", "127.0.0.1", port, "", "", "", "", "", "1", "0", "", "", "", "");
             setServiceRunning(true);
             takeTexts();
             EnableProxyServer();
             EXPECT_EQ(saves, 1);
         }},
    };
    for (const Fault& f : faults) {
        std::filesystem::copy_file(certificates.Certificate("item.crt"), certFileName(),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(f.key(), keyFileName(),
                                   std::filesystem::copy_options::overwrite_existing);
        for (const Path& p : paths) {
            SCOPED_TRACE(std::string(f.name) + ", " + p.name);
            saves = 0;
            setServiceRunning(true);
            takeTexts();
            EXPECT_NO_THROW(p.act(freePort()));
            const auto texts = takeTexts();
            ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
            EXPECT_TRUE(
                texts[0].starts_with("[ETaurusTLSError] Exception: Could not load the key file"))
                << texts[0];
            ASSERT_EQ(FProxyList.Count(), 1);
            EXPECT_FALSE(FProxyList[0]->Running.Value());
            setServiceRunning(false);
            clearLists();
            form->ProxyStringGrid.SetRowCount(0);
            form->MonitorStringGrid.SetRowCount(0);
        }
    }
    EXPECT_TRUE(takeErrors().empty());
}

TEST_F(EditingTest, ToggleWithoutSelectionOrItemReportsAndSavesNothing) {
    EnableProxyServer();
    EnableAccessRestriction();
    NewDomainResolver("d.example", "", "", "");
    form->DomainStringGrid.SetCells(0, 0, "gone.example");  // a row whose item is gone
    EnableDomainResolver();
    EXPECT_EQ(takeErrors(),
              (std::vector<std::string>{"This action requires selected proxy server",
                                        "This action requires selected access restriction",
                                        "Requested domain resolver not found: gone.example"}));
    EXPECT_EQ(form->DomainStringGrid.Cells(3, 0), "Y");
    EXPECT_EQ(saves, 0);
}

TEST_F(EditingTest, RunningResolverShowsNoAddressUntilItsNextLookup) {
    fixtures::FakeDnsServer dns(
        "127.0.0.1", [](const fixtures::Bytes& q) -> std::optional<fixtures::Bytes> {
            return fixtures::Reply(q, 0, {{{}, 1, fixtures::IPv4("10.0.0.5")}});
        });
    TDomainResolver::LookupPort = dns.Port();
    TDomainResolver::OnNewHost = NewDomainHost;
    form->DomainComboEdit.SetText("127.0.0.1");
    setServiceRunning(true);
    const auto hostCell = [&] { return form->DomainStringGrid.Cells(1, 0); };

    NewDomainResolver("dom.test", "1", "1", "5");
    EXPECT_EQ(hostCell(), "10.0.0.5");
    EnableDomainResolver();
    EXPECT_EQ(FDomainList[0]->Host.Value(), "");
    EXPECT_EQ(hostCell(), "-");
    EnableDomainResolver();
    EXPECT_EQ(hostCell(), "10.0.0.5");
    form->DomainStringGrid.SetSelected(0);
    ASSERT_TRUE(EditDomainResolver("dom.test", "dom.test", "1", "1", "5"));
    EXPECT_EQ(hostCell(), "10.0.0.5");
    EXPECT_EQ(dns.Queries().size(), 3u);
    EXPECT_EQ(saves, 2);
}
