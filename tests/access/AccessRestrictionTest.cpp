#include "access/AccessRestriction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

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
    int ownPort;
    const char* rem;
    int remPort;
    bool enable;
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

constexpr Rule kDenyAll{"0.0.0.0", 0, "0.0.0.0", 0, true, false};

struct ResolverSpec {
    const char* name;
    const char* host;
    bool enable;
};

struct Case {
    const char* what;
    std::vector<Rule> rules;
    std::vector<ResolverSpec> resolvers;
    const char* ownHost;
    const char* remHost;
    int ownPort;
    int remPort;
    bool admit;
};

const char* const kFull6 = "2001:0db8:0000:0000:0000:0000:0000:0001";

const std::vector<Case> kCases = {
    {"no rules", {}, {}, "127.0.0.1", "10.0.0.9", 80, 5000, true},
    {"deny all", {kDenyAll}, {}, "127.0.0.1", "10.0.0.9", 80, 5000, false},
    {"deny all spares the item's own host", {kDenyAll}, {}, "127.0.0.1", "127.0.0.1", 80, 5000, true},
    {"deny all, disabled", {{"0.0.0.0", 0, "0.0.0.0", 0, false, false}}, {}, "127.0.0.1", "10.0.0.9", 80, 5000, true},
    {"IPv4 wildcard matches IPv6 clients", {kDenyAll}, {}, "::", "::1", 80, 5000, false},
    {"IPv6 wildcard matches IPv4 clients", {{"::", 0, "::", 0, true, false}}, {}, "0.0.0.0", "10.0.0.9", 80, 5000, false},
    {"deny before allow refuses",
     {{"0.0.0.0", 0, "10.0.0.9", 0, true, false}, {"0.0.0.0", 0, "10.0.0.9", 0, true, true}}, {},
     "127.0.0.1", "10.0.0.9", 80, 5000, false},
    {"allow before deny admits",
     {{"0.0.0.0", 0, "10.0.0.9", 0, true, true}, {"0.0.0.0", 0, "10.0.0.9", 0, true, false}}, {},
     "127.0.0.1", "10.0.0.9", 80, 5000, true},
    {"a disabled rule is passed over",
     {{"0.0.0.0", 0, "10.0.0.9", 0, false, true}, kDenyAll}, {}, "127.0.0.1", "10.0.0.9", 80, 5000, false},
    {"own host names an address, item on the wildcard",
     {{"192.168.1.5", 0, "0.0.0.0", 0, true, false}}, {}, "0.0.0.0", "10.0.0.9", 80, 5000, true},
    {"own host names the item's address",
     {{"192.168.1.5", 0, "0.0.0.0", 0, true, false}}, {}, "192.168.1.5", "10.0.0.9", 80, 5000, false},
    {"own port other", {{"0.0.0.0", 8080, "0.0.0.0", 0, true, false}}, {}, "127.0.0.1", "10.0.0.9", 8081, 5000, true},
    {"own port same", {{"0.0.0.0", 8080, "0.0.0.0", 0, true, false}}, {}, "127.0.0.1", "10.0.0.9", 8080, 5000, false},
    {"source port other", {{"0.0.0.0", 0, "10.0.0.9", 5000, true, false}}, {}, "127.0.0.1", "10.0.0.9", 80, 5001, true},
    {"source port same", {{"0.0.0.0", 0, "10.0.0.9", 5000, true, false}}, {}, "127.0.0.1", "10.0.0.9", 80, 5000, false},
    {"IPv4 texts compare exactly", {{"0.0.0.0", 0, "010.0.0.9", 0, true, false}}, {}, "127.0.0.1", "10.0.0.9", 80, 5000, true},
    {"IPv6 spellings of one address",
     {{"::", 0, "2001:db8:0:0::1", 0, true, false}}, {}, "::", "2001:db8::1", 80, 5000, false},
    {"resolver's address", {{"0.0.0.0", 0, "box.example", 0, true, false}},
     {{"box.example", "10.0.0.9", true}}, "127.0.0.1", "10.0.0.9", 80, 5000, false},
    {"resolver's address, other client", {{"0.0.0.0", 0, "box.example", 0, true, false}},
     {{"box.example", "10.0.0.9", true}}, "127.0.0.1", "10.0.0.8", 80, 5000, true},
    {"resolver disabled", {{"0.0.0.0", 0, "box.example", 0, true, false}},
     {{"box.example", "10.0.0.9", false}}, "127.0.0.1", "10.0.0.9", 80, 5000, true},
    {"resolver unresolved", {{"0.0.0.0", 0, "box.example", 0, true, false}},
     {{"box.example", "", true}}, "127.0.0.1", "10.0.0.9", 80, 5000, true},
    {"resolver missing", {{"0.0.0.0", 0, "box.example", 0, true, false}},
     {{"other.example", "10.0.0.9", true}}, "127.0.0.1", "10.0.0.9", 80, 5000, true},
    {"resolver name in other letter case", {{"0.0.0.0", 0, "Box.example", 0, true, false}},
     {{"box.example", "10.0.0.9", true}}, "127.0.0.1", "10.0.0.9", 80, 5000, true},
    {"IPv6 resolver against the socket's short form", {{"::", 0, "six.example", 0, true, false}},
     {{"six.example", kFull6, true}}, "::", "2001:db8::1", 80, 5000, false},
    {"IPv6 resolver, other address", {{"::", 0, "six.example", 0, true, false}},
     {{"six.example", kFull6, true}}, "::", "2001:db8::2", 80, 5000, true},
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
    addRule("rule", {"0.0.0.0", 0, "box.example", 0, true, false});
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
    const Rule a{"10.0.0.1", 1, "1.1.1.1", 1, true, false};
    const Rule b{"10.0.0.2", 2, "2.2.2.2", 2, true, false};
    const auto assign = [](TAccessRestriction& rule, const Rule& r) {
        rule.Assign("flip", r.own, r.ownPort, r.rem, r.remPort, r.enable, r.allow);
    };
    addRule("flip", a);
    addRule("named", {"0.0.0.0", 0, "peer.example", 0, true, false});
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
    addRule("v4", {"0.0.0.0", 0, "10.0.0.1", 0, true, false});
    addRule("v6", {"::", 0, "2001:db8:0:0::1", 0, true, false});
    addRule("named", {"0.0.0.0", 0, "six.example", 0, true, false});
    addRule("ports", {"127.0.0.1", 8080, "0.0.0.0", 5000, true, false});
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
