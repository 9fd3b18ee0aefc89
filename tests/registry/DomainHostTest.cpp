#include <gtest/gtest.h>

#include "mapper/PortMapper.h"
#include "registry/DomainHost.h"
#include "resolver/DomainResolver.h"
#include "support/DnsServer.h"
#include "support/LogFixture.h"

using namespace fixtures;

namespace {

class DomainHostTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        form->DomainStringGrid.SetRowCount(2);
        form->DomainStringGrid.SetCells(0, 0, "other.test");
        form->DomainStringGrid.SetCells(0, 1, "dom.test");
    }
    void TearDown() override {
        TDomainResolver::OnNewHost = nullptr;
        TDomainResolver::LookupPort = 53;
        FMapperList.Clear();
        FDomainList.Clear();
        LogFixture::TearDown();
    }

    // A UDP-only mapper on a free loopback port, naming domain.
    TPortMapper& AddMapper(const std::string& name, const std::string& domain, bool enable) {
        auto m = std::make_unique<TPortMapper>();
        m->Name.SetValue(name);
        m->OwnHost.SetValue("127.0.0.1");
        m->OwnPort.SetValue(UnusedPort());
        m->MapPort.SetValue(9);
        m->Domain.SetValue(domain);
        m->Buffer.SetValue(1);
        m->IsUDP.SetValue(true);
        m->IsEnable.SetValue(enable);
        TPortMapper& ref = *m;
        FMapperList.Add(std::move(m));
        return ref;
    }
    const std::string& HostCell(int row) const { return form->DomainStringGrid.Cells(1, row); }
};

TEST_F(DomainHostTest, FirstAddressOnlySetsMapHostOfTheFirstEnabledMapper) {
    TPortMapper& disabled = AddMapper("Off", "dom.test", false);
    TPortMapper& first = AddMapper("First", "dom.test", true);
    TPortMapper& second = AddMapper("Second", "dom.test", true);
    NewDomainHost("dom.test", "127.0.0.1", true);
    EXPECT_EQ(disabled.MapHost.Value(), "");
    EXPECT_EQ(first.MapHost.Value(), "127.0.0.1");
    EXPECT_FALSE(first.Running.Value());
    EXPECT_EQ(second.MapHost.Value(), "");
    EXPECT_EQ(HostCell(1), "127.0.0.1");
    EXPECT_EQ(HostCell(0), "");
    EXPECT_TRUE(Texts().empty());
}

TEST_F(DomainHostTest, ChangedAddressRestartsTheMapperOrStartsAStoppedOne) {
    struct Resolved : TDomainResolver {
        void Found(const std::string& host) { FHost.SetValue(host); }
    };
    auto resolver = std::make_unique<Resolved>();
    resolver->Name.SetValue("dom.test");
    resolver->IsEnable.SetValue(true);
    Resolved& r = *resolver;
    FDomainList.Add(std::move(resolver));

    TPortMapper& m = AddMapper("Map", "dom.test", true);
    // Stopped (its resolver had no address at the service's start): started now.
    r.Found("127.0.0.2");
    NewDomainHost("dom.test", "127.0.0.2", false);
    EXPECT_TRUE(m.Running.Value());
    EXPECT_EQ(m.MapHost.Value(), "127.0.0.2");
    EXPECT_EQ(Texts(), std::vector<std::string>{"[Map] Started using domain resolver: dom.test"});

    // Running: restarted with the new address.
    form->LogMemo.Clear();
    r.Found("127.0.0.3");
    NewDomainHost("dom.test", "127.0.0.3", false);
    EXPECT_TRUE(m.Running.Value());
    EXPECT_EQ(m.MapHost.Value(), "127.0.0.3");
    EXPECT_EQ(Texts(), (std::vector<std::string>{"[Map] Stopped",
                                                 "[Map] Started using domain resolver: dom.test"}));
    EXPECT_EQ(HostCell(1), "127.0.0.3");
}

TEST_F(DomainHostTest, WithoutAMapperOnlyTheGridCellChanges) {
    TPortMapper& other = AddMapper("Map", "other.test", true);
    NewDomainHost("dom.test", "2001:0db8:0000:0000:0000:0000:0000:0001", false);
    EXPECT_EQ(HostCell(1), "2001:0db8:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(other.MapHost.Value(), "");
    EXPECT_FALSE(other.Running.Value());
    EXPECT_TRUE(Texts().empty());
}

// A lookup that finds a new address hands it over through the resolver's hook.
TEST_F(DomainHostTest, LookupReachesTheMapperThroughTheHandOver) {
    FakeDnsServer dns("127.0.0.1", [](const Bytes& q) -> std::optional<Bytes> {
        return Reply(q, 0, {{{}, 1, IPv4("127.0.0.1")}});
    });
    TDomainResolver::LookupPort = dns.Port();
    TDomainResolver::OnNewHost = NewDomainHost;
    form->DomainComboEdit.SetText("127.0.0.1");
    auto resolver = std::make_unique<TDomainResolver>();
    resolver->Name.SetValue("dom.test");
    resolver->Wait.SetValue(5);
    resolver->IsFour.SetValue(true);
    resolver->IsEnable.SetValue(true);
    TDomainResolver& r = *resolver;
    FDomainList.Add(std::move(resolver));
    TPortMapper& m = AddMapper("Map", "dom.test", true);

    r.DoStart();
    EXPECT_EQ(m.MapHost.Value(), "127.0.0.1");
    EXPECT_FALSE(m.Running.Value());  // a first address waits for the next start
    EXPECT_TRUE(m.DoStart());
    EXPECT_EQ(HostCell(1), "127.0.0.1");
}

}  // namespace
