#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "access/AccessRestriction.h"
#include "resolver/DomainResolver.h"
#include "support/Fixtures.h"

// Counts this thread's allocations while counting is on.
namespace {
thread_local bool countAllocations = false;
thread_local long allocations = 0;
}  // namespace

// Out of line, so the compiler does not pair a new-expression with the free below.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (countAllocations) ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Resolver : TDomainResolver {
    Resolver(const std::string& name, const std::string& host, bool enable) {
        Name.SetValue(name);
        IsEnable.SetValue(enable);
        FHost.SetValue(host);
    }
};

struct Rule {
    const char* own;
    int ownPort = 0;
    const char* rem;
    int remPort = 0;
    bool enable = true;
    bool allow;
};

void addRule(const std::string& name, const Rule& r) {
    auto rule = std::make_unique<TAccessRestriction>();
    rule->Assign(name, r.own, r.ownPort, r.rem, r.remPort, r.enable, r.allow);
    FAccessList.Add(std::move(rule));
}

class Access : public ::testing::Test {
protected:
    void TearDown() override {
        FAccessList.Clear();
        FDomainList.Clear();
    }
};

constexpr Rule kDenyAll{.own = "0.0.0.0", .rem = "0.0.0.0", .allow = false};

struct ResolverSpec {
    const char* name;
    const char* host;
    bool enable = true;
};

struct Case {
    const char* what;
    std::vector<Rule> rules = {};
    std::vector<ResolverSpec> resolvers = {};
    const char* ownHost;
    const char* remHost;
    int ownPort = 80;
    int remPort = 5000;
    bool admit;
};

const char* const kFull6 = "2001:0db8:0000:0000:0000:0000:0000:0001";

const std::vector<Case> kCases = {
    {.what = "no rules", .ownHost = "127.0.0.1", .remHost = "10.0.0.9", .admit = true},
    {.what = "deny all",
     .rules = {kDenyAll},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .admit = false},
    {.what = "deny all spares the item's own host",
     .rules = {kDenyAll},
     .ownHost = "127.0.0.1",
     .remHost = "127.0.0.1",
     .admit = true},
    {.what = "deny all, disabled",
     .rules = {{.own = "0.0.0.0", .rem = "0.0.0.0", .enable = false, .allow = false}},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .admit = true},
    {.what = "IPv4 wildcard matches IPv6 clients",
     .rules = {kDenyAll},
     .ownHost = "::",
     .remHost = "::1",
     .admit = false},
    {.what = "IPv6 wildcard matches IPv4 clients",
     .rules = {{.own = "::", .rem = "::", .allow = false}},
     .ownHost = "0.0.0.0",
     .remHost = "10.0.0.9",
     .admit = false},
    {.what = "deny before allow refuses",
     .rules = {{.own = "0.0.0.0", .rem = "10.0.0.9", .allow = false},
               {.own = "0.0.0.0", .rem = "10.0.0.9", .allow = true}},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .admit = false},
    {.what = "allow before deny admits",
     .rules = {{.own = "0.0.0.0", .rem = "10.0.0.9", .allow = true},
               {.own = "0.0.0.0", .rem = "10.0.0.9", .allow = false}},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .admit = true},
    {.what = "a disabled rule is passed over",
     .rules = {{.own = "0.0.0.0", .rem = "10.0.0.9", .enable = false, .allow = true}, kDenyAll},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .admit = false},
    {.what = "own host names an address, item on the wildcard",
     .rules = {{.own = "192.168.1.5", .rem = "0.0.0.0", .allow = false}},
     .ownHost = "0.0.0.0",
     .remHost = "10.0.0.9",
     .admit = true},
    {.what = "own host names the item's address",
     .rules = {{.own = "192.168.1.5", .rem = "0.0.0.0", .allow = false}},
     .ownHost = "192.168.1.5",
     .remHost = "10.0.0.9",
     .admit = false},
    {.what = "own port other",
     .rules = {{.own = "0.0.0.0", .ownPort = 8080, .rem = "0.0.0.0", .allow = false}},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .ownPort = 8081,
     .admit = true},
    {.what = "own port same",
     .rules = {{.own = "0.0.0.0", .ownPort = 8080, .rem = "0.0.0.0", .allow = false}},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .ownPort = 8080,
     .admit = false},
    {.what = "source port other",
     .rules = {{.own = "0.0.0.0", .rem = "10.0.0.9", .remPort = 5000, .allow = false}},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .remPort = 5001,
     .admit = true},
    {.what = "source port same",
     .rules = {{.own = "0.0.0.0", .rem = "10.0.0.9", .remPort = 5000, .allow = false}},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .admit = false},
    {.what = "IPv4 texts compare exactly",
     .rules = {{.own = "0.0.0.0", .rem = "010.0.0.9", .allow = false}},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .admit = true},
    {.what = "IPv6 spellings of one address",
     .rules = {{.own = "::", .rem = "2001:db8:0:0::1", .allow = false}},
     .ownHost = "::",
     .remHost = "2001:db8::1",
     .admit = false},
    {.what = "resolver's address",
     .rules = {{.own = "0.0.0.0", .rem = "box.example", .allow = false}},
     .resolvers = {{.name = "box.example", .host = "10.0.0.9"}},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .admit = false},
    {.what = "resolver's address, other client",
     .rules = {{.own = "0.0.0.0", .rem = "box.example", .allow = false}},
     .resolvers = {{.name = "box.example", .host = "10.0.0.9"}},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.8",
     .admit = true},
    {.what = "resolver disabled",
     .rules = {{.own = "0.0.0.0", .rem = "box.example", .allow = false}},
     .resolvers = {{.name = "box.example", .host = "10.0.0.9", .enable = false}},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .admit = true},
    {.what = "resolver unresolved",
     .rules = {{.own = "0.0.0.0", .rem = "box.example", .allow = false}},
     .resolvers = {{.name = "box.example", .host = ""}},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .admit = true},
    {.what = "resolver missing",
     .rules = {{.own = "0.0.0.0", .rem = "box.example", .allow = false}},
     .resolvers = {{.name = "other.example", .host = "10.0.0.9"}},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .admit = true},
    {.what = "resolver name in other letter case",
     .rules = {{.own = "0.0.0.0", .rem = "Box.example", .allow = false}},
     .resolvers = {{.name = "box.example", .host = "10.0.0.9"}},
     .ownHost = "127.0.0.1",
     .remHost = "10.0.0.9",
     .admit = true},
    {.what = "IPv6 resolver against the socket's short form",
     .rules = {{.own = "::", .rem = "six.example", .allow = false}},
     .resolvers = {{.name = "six.example", .host = kFull6}},
     .ownHost = "::",
     .remHost = "2001:db8::1",
     .admit = false},
    {.what = "IPv6 resolver, other address",
     .rules = {{.own = "::", .rem = "six.example", .allow = false}},
     .resolvers = {{.name = "six.example", .host = kFull6}},
     .ownHost = "::",
     .remHost = "2001:db8::2",
     .admit = true},
};

}  // namespace

TEST_F(Access, HaveAccessDecides) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        for (size_t i = 0; i < c.rules.size(); ++i) addRule("rule" + std::to_string(i), c.rules[i]);
        for (const ResolverSpec& r : c.resolvers)
            FDomainList.Add(std::make_unique<Resolver>(r.name, r.host, r.enable));
        EXPECT_EQ(HaveAccess(c.ownHost, c.remHost, c.ownPort, c.remPort), c.admit);
        FAccessList.Clear();
        FDomainList.Clear();
    }
}

TEST_F(Access, DeletedResolverMatchesNoOne) {
    addRule("rule", {.own = "0.0.0.0", .rem = "box.example", .allow = false});
    FDomainList.Add(std::make_unique<Resolver>("box.example", "10.0.0.9", true));
    ASSERT_FALSE(HaveAccess("127.0.0.1", "10.0.0.9", 80, 5000));
    FDomainList.Extract(GetDomainResolver("box.example"));
    EXPECT_TRUE(HaveAccess("127.0.0.1", "10.0.0.9", 80, 5000));
}

// Listener-like threads decide while the main thread rewrites, deletes and re-adds rules
// and resolvers. The rule flips between two whole states; a client that matches a mixture
// of the two (one state's own host with the other's remote host, say) must never be
// refused.
TEST_F(Access, DecisionsSeeWholeRulesWhileTheMainThreadEdits) {
    const Rule a{.own = "10.0.0.1", .ownPort = 1, .rem = "1.1.1.1", .remPort = 1, .allow = false};
    const Rule b{.own = "10.0.0.2", .ownPort = 2, .rem = "2.2.2.2", .remPort = 2, .allow = false};
    const auto assign = [](TAccessRestriction& rule, const Rule& r) {
        rule.Assign("flip", r.own, r.ownPort, r.rem, r.remPort, r.enable, r.allow);
    };
    addRule("flip", a);
    addRule("named", {.own = "0.0.0.0", .rem = "peer.example", .allow = false});
    FDomainList.Add(std::make_unique<Resolver>("peer.example", "3.3.3.3", true));

    std::atomic<bool> done{false};
    std::atomic<int> mixturesRefused{0};
    std::atomic<long> decisions{0};
    std::vector<std::thread> listeners;
    for (int t = 0; t < 4; ++t)
        listeners.emplace_back([&] {
            const char* own[] = {"10.0.0.1", "10.0.0.2"};
            const char* rem[] = {"1.1.1.1", "2.2.2.2"};
            while (!done.load()) {
                for (int m = 0; m < 16; ++m) {
                    const int o = m & 1, r = m >> 1 & 1, op = m >> 2 & 1, rp = m >> 3 & 1;
                    const bool whole = o == r && r == op && op == rp;
                    if (!HaveAccess(own[o], rem[r], op + 1, rp + 1) && !whole) ++mixturesRefused;
                }
                HaveAccess("9.9.9.9", "3.3.3.3", 80, 5000);
                ++decisions;
            }
        });

    // Edit only once the listeners are deciding.
    fixtures::WaitFor([&] { return decisions.load() >= 4; });

    for (int round = 0; round < 20000; ++round) {
        const int32_t i = GetAccessRestriction("flip");
        assign(*FAccessList[i], round % 2 ? b : a);
        if (round % 100 == 0) {
            FAccessList.Extract(i);  // destroyed here, on the main thread
            addRule("flip", a);
        }
        if (round % 100 == 50) {
            FDomainList.Extract(GetDomainResolver("peer.example"));
            FDomainList.Add(std::make_unique<Resolver>("peer.example", "3.3.3.3", true));
        }
    }
    done = true;
    for (auto& t : listeners) t.join();

    EXPECT_EQ(mixturesRefused.load(), 0);
    EXPECT_GE(decisions.load(), 4);
}

// Runs once per accepted client and per datagram: the walk over every kind of rule,
// resolver names and IPv6 spellings included, allocates nothing.
TEST_F(Access, DecisionAllocatesNothing) {
    addRule("v4", {.own = "0.0.0.0", .rem = "10.0.0.1", .allow = false});
    addRule("v6", {.own = "::", .rem = "2001:db8:0:0::1", .allow = false});
    addRule("named", {.own = "0.0.0.0", .rem = "six.example", .allow = false});
    addRule(
        "ports",
        {.own = "127.0.0.1", .ownPort = 8080, .rem = "0.0.0.0", .remPort = 5000, .allow = false});
    FDomainList.Add(std::make_unique<Resolver>("six.example", kFull6, true));
    const auto decide = [] {
        HaveAccess("127.0.0.1", "10.0.0.9", 80, 5000);
        HaveAccess("::", "2001:db8::7", 80, 5000);
        HaveAccess("::", "2001:db8::1", 80, 5000);
    };
    decide();  // a thread's first address test sets up what it keeps for later ones
    countAllocations = true;
    for (int i = 0; i < 100; ++i) decide();
    countAllocations = false;
    EXPECT_EQ(allocations, 0);
}
