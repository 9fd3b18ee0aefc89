#include <gtest/gtest.h>

#include <functional>

#include "RegistryFixture.h"
#include "access/AccessRestriction.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"

namespace {

int32_t Proxy(const std::string& name, const std::string& host, const std::string& port,
              const std::string& enable = "") {
    return NewProxyServer(name, host, port, "", "", "", "", "", "", enable, "", "", "", "");
}
int32_t Mapper(const std::string& name, const std::string& host, const std::string& port,
               const std::string& remote = "127.0.0.1") {
    return NewPortMapper(name, host, port, remote, "80", "", "", "", "", "", "", "", "");
}
int32_t Rule(const std::string& name, const std::string& own, const std::string& ownPort,
             const std::string& rem, const std::string& remPort, const std::string& enable = "",
             const std::string& allow = "") {
    return NewAccessRestriction(name, own, ownPort, rem, remPort, enable, allow);
}

}  // namespace

using CreationTest = RegistryFixture;

TEST_F(CreationTest, ConflictWalksReportTheFirstConflictMet) {
    ASSERT_EQ(Proxy("Socks", "0.0.0.0", "1080"), 0);
    ASSERT_EQ(Proxy("Local", "127.0.0.1", "2000"), 1);
    ASSERT_EQ(Mapper("Web", "127.0.0.1", "3000"), 0);
    ASSERT_EQ(NewDomainResolver("example.org", "", "", ""), 0);
    ASSERT_EQ(Rule("Deny", "0.0.0.0", "0", "10.0.0.1", "0", "0", "0"), 0);
    takeErrors();

    struct Case {
        std::function<int32_t()> create;
        std::string conflict;  // empty: created
    } cases[] = {
        {[] { return Mapper("M1", "127.0.0.1", "1080"); },
         "Specified port conflicts with existing proxy server: Socks"},
        {[] { return Mapper("M2", "127.0.0.1", "1081"); }, ""},
        {[] { return Proxy("Other", "127.0.0.2", "2000"); }, ""},  // another specific host
        {[] { return Proxy("Any6", "::", "2000"); },
         "Specified port conflicts with existing proxy server: Local"},
        {[] { return Proxy("Six", "::", "3000"); },
         "Specified port conflicts with existing port mapper: Web"},
        {[] { return Proxy("Padded", "127.0.0.1", "02000"); }, ""},  // ports compare as texts
        // Proxy servers are walked before port mappers.
        {[] { return Proxy("web", "127.0.0.1", "2000"); },
         "Specified port conflicts with existing proxy server: Local"},
        {[] { return Proxy("WEB", "127.0.0.9", "2000"); },
         "Specified name conflicts with existing port mapper: Web"},
        {[] { return Mapper("EXAMPLE.org", "127.0.0.1", "9"); },
         "Specified name conflicts with existing domain resolver: example.org"},
        {[] { return NewDomainResolver("socks", "", "", ""); },
         "Specified name conflicts with existing proxy server: Socks"},
        {[] { return Rule("wEB", "0.0.0.0", "0", "1.2.3.4", "0"); },
         "Specified name conflicts with existing port mapper: Web"},
        {[] { return Rule("deny", "1.1.1.1", "1", "1.2.3.4", "1"); },
         "Specified name conflicts with existing access restriction: Deny"},
        // Rules conflict on the four values, whatever their switches.
        {[] { return Rule("Same", "0.0.0.0", "0", "10.0.0.1", "0", "1", "1"); },
         "Specified port conflicts with existing access restriction: Deny"},
        {[] { return Rule("OtherPort", "0.0.0.0", "0", "10.0.0.1", "1"); }, ""},
        {[] { return Rule("OtherHost", "::", "0", "10.0.0.1", "0"); },
         ""},  // no wildcard rule here
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const int32_t counts =
            FProxyList.Count() + FMapperList.Count() + FDomainList.Count() + FAccessList.Count();
        const int32_t answer = cases[i].create();
        const int32_t added = FProxyList.Count() + FMapperList.Count() + FDomainList.Count() +
                              FAccessList.Count() - counts;
        if (cases[i].conflict.empty()) {
            EXPECT_GE(answer, 0);
            EXPECT_EQ(added, 1);
            EXPECT_EQ(takeErrors(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(answer, -1);
            EXPECT_EQ(added, 0);
            EXPECT_EQ(takeErrors(), std::vector<std::string>{cases[i].conflict});
        }
    }
}

TEST_F(CreationTest, EmptyAndUnreadableTextsGiveTheDefaults) {
    for (const char* number : {"", "many"}) {
        SCOPED_TRACE(number);
        const std::string name = std::string("P") + number;
        const int32_t i = NewProxyServer(name, "0.0.0.0", number[0] ? "1081" : "1080", "", "", "",
                                         "", "", number, "", number, number, number, number);
        TProxyServer& p = *FProxyList[i];
        EXPECT_TRUE(p.IsEnable.Value());
        EXPECT_TRUE(p.IsFive.Value());
        EXPECT_TRUE(p.IsFour.Value());
        EXPECT_FALSE(p.IsHTTP.Value());
        EXPECT_EQ(p.Queue.Value(), 15);
        EXPECT_EQ(p.Limit.Value(), 0);
        EXPECT_EQ(p.Buffer.Value(), 64);
        EXPECT_EQ(p.Wait.Value(), 5);
        EXPECT_EQ(p.Secure.Value(), 0);
        EXPECT_EQ(p.User.Value(), "");
        EXPECT_EQ(row(form->ProxyStringGrid, i),
                  (std::vector<std::string>{
                      name, "0.0.0.0", p.Port.Value() == 1080 ? "1080" : "1081", "SOCKS", "Y"}));
    }

    const int32_t m =
        NewPortMapper("M", "::", "$50", "10.1.2.3", "0x50", "", "", "", "", "", "", "", "");
    EXPECT_EQ(FMapperList[m]->OwnPort.Value(), 80);
    EXPECT_EQ(FMapperList[m]->MapPort.Value(), 80);
    EXPECT_TRUE(FMapperList[m]->IsTCP.Value() && FMapperList[m]->IsUDP.Value());
    EXPECT_EQ(row(form->MapperStringGrid, m),
              (std::vector<std::string>{"M", "::", "$50", "Both", "Y"}));

    const int32_t d = NewDomainResolver("example.org", "", "", "");
    EXPECT_TRUE(FDomainList[d]->IsFour.Value() && FDomainList[d]->IsEnable.Value());
    EXPECT_EQ(FDomainList[d]->Wait.Value(), 5);
    EXPECT_EQ(row(form->DomainStringGrid, d),
              (std::vector<std::string>{"example.org", "-", "IPv4", "Y"}));

    const int32_t a = Rule("R", "0.0.0.0", "0", "example.org", "0");
    EXPECT_TRUE(FAccessList[a]->IsEnable.Value() && FAccessList[a]->IsAllow.Value());
    EXPECT_EQ(row(form->AccessStringGrid, a),
              (std::vector<std::string>{"R", "0.0.0.0", "0", "example.org", "0", "Y", "Y"}));
    EXPECT_TRUE(takeErrors().empty());
}

TEST_F(CreationTest, SwitchTextsAndGridWords) {
    struct Case {
        const char *five, *four, *http, *enable, *word, *cell;
    } proxies[] = {
        {"1", "1", "0", "1", "SOCKS", "Y"},  {"1", "0", "0", "True", "SOCKS5", "Y"},
        {"0", "1", "0", "0", "SOCKS4", "N"}, {"False", "false", "0", "false", "SOCKS4", "N"},
        {"0", "0", "1", "2", "HTTPS", "Y"},  {"1", "1", "TRUE", "yes", "HTTPS", "Y"},
    };
    int port = 5000;
    for (const Case& c : proxies) {
        const int32_t i =
            NewProxyServer("P" + std::to_string(port), "::1", std::to_string(port), c.five, c.four,
                           c.http, "", "", "", c.enable, "", "", "", "");
        ++port;
        EXPECT_EQ(form->ProxyStringGrid.Cells(3, i), c.word) << c.five << c.four << c.http;
        EXPECT_EQ(form->ProxyStringGrid.Cells(4, i), c.cell) << c.enable;
    }
    struct MapperCase {
        const char *tcp, *udp, *word;
    } mappers[] = {{"1", "1", "Both"}, {"1", "0", "TCP"}, {"0", "1", "UDP"}, {"0", "0", "UDP"}};
    for (const MapperCase& c : mappers) {
        const int32_t i = NewPortMapper("M" + std::to_string(port), "::1", std::to_string(port),
                                        "h", "1", c.tcp, c.udp, "", "", "", "", "", "");
        ++port;
        EXPECT_EQ(form->MapperStringGrid.Cells(3, i), c.word);
    }
    EXPECT_EQ(form->DomainStringGrid.Cells(2, NewDomainResolver("six.example", "0", "0", "")),
              "IPv6");
    EXPECT_EQ(form->DomainStringGrid.Cells(3, 0), "N");
    EXPECT_EQ(row(form->AccessStringGrid, Rule("R", "::", "1", "::", "2", "0", "0")),
              (std::vector<std::string>{"R", "::", "1", "::", "2", "N", "N"}));
}

TEST_F(CreationTest, RemoteHostGoesToMapHostOrDomain) {
    struct Case {
        const char *remote, *mapHost, *domain;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1", ""},
        {"::1", "::1", ""},
        {"example.org", "", "example.org"},
        {" ", "", " "},
        {"1.2.3", "", "1.2.3"},
    };
    int port = 6000;
    for (const Case& c : cases) {
        const int32_t i =
            Mapper("M" + std::to_string(port), "127.0.0.1", std::to_string(port), c.remote);
        ++port;
        EXPECT_EQ(FMapperList[i]->MapHost.Value(), c.mapHost) << c.remote;
        EXPECT_EQ(FMapperList[i]->Domain.Value(), c.domain) << c.remote;
    }
}

TEST_F(CreationTest, MonitorRowsFollowCreationOrderAndNewRowsEndSelected) {
    Proxy("One", "127.0.0.1", "1");
    Proxy("Two", "127.0.0.1", "2");
    Mapper("Three", "127.0.0.1", "3");
    NewDomainResolver("four.example", "", "", "");
    Rule("Five", "::", "0", "::", "0");
    const TStringGrid& monitor = form->MonitorStringGrid;
    ASSERT_EQ(monitor.RowCount(), 3);
    EXPECT_EQ(form->FNameTot, 3);
    EXPECT_EQ(row(monitor, 0),
              (std::vector<std::string>{"N", "One", "0", "0", "0", "0 B/s", "0 B"}));
    EXPECT_EQ(monitor.Cells(1, 1), "Two");
    EXPECT_EQ(monitor.Cells(1, 2), "Three");
    EXPECT_EQ(form->ProxyStringGrid.Selected(), 1);
    EXPECT_EQ(form->MapperStringGrid.Selected(), 0);
    EXPECT_EQ(form->DomainStringGrid.Selected(), 0);
    EXPECT_EQ(form->AccessStringGrid.Selected(), 0);
}

TEST_F(CreationTest, AnEnabledItemStartsOnlyWhileTheServiceRuns) {
    const std::string stoppedPort = freePort();
    EXPECT_EQ(Proxy("Idle", "127.0.0.1", stoppedPort), 0);
    EXPECT_FALSE(FProxyList[0]->Running.Value());

    setServiceRunning(true);
    takeTexts();
    EXPECT_EQ(Proxy("Live", "127.0.0.1", freePort()), 1);
    EXPECT_EQ(Proxy("Off", "127.0.0.1", freePort(), "0"), 2);
    EXPECT_EQ(Rule("Rule", "127.0.0.1", "0", "127.0.0.1", "0"), 0);
    EXPECT_TRUE(FProxyList[1]->Running.Value());
    EXPECT_FALSE(FProxyList[2]->Running.Value());
    EXPECT_EQ(form->ProxyStringGrid.Cells(4, 2), "N");
    EXPECT_EQ(takeTexts(), std::vector<std::string>{"[Live] Started"});
    setServiceRunning(false);
}
