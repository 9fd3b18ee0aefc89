/*
 * Checks LocalHostList against a FakeStack that each test installs in the global GStack and
 * TearDown puts back, plus one run on the real stack. The fake's family switches and address list
 * drive the cases: wildcards and loopbacks come first for each family, then each address once; the
 * list's old content is replaced with one change notice; and a stack failure answers false with an
 * emptied list and a logged reason.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/LocalHosts.h"
#include "support/LogFixture.h"

namespace {

using Strings = std::vector<std::string>;

// Reports whichever families v4 and v6 allow, and throws from the address list when fail is set,
// which drives LocalHostList into its failure path.
struct FakeStack : TIdStack {
    bool v4 = true, v6 = true, fail = false;
    std::vector<LocalAddress> addresses;
    bool SupportsIPv4() const override { return v4; }
    bool SupportsIPv6() const override { return v6; }
    std::vector<LocalAddress> GetLocalAddressList() const override {
        if (fail) throw std::runtime_error("no interfaces");
        return addresses;
    }
};

}  // namespace

class LocalHostsTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        stack.addresses = {{"192.168.1.5", AF_INET},   {"FE80::1", AF_INET6},
                           {"127.0.0.1", AF_INET},     {"192.168.1.5", AF_INET},
                           {"10.0.0.2", AF_INET},      {"fe80::1", AF_INET6},
                           {"fe80::2%eth0", AF_INET6}, {"::1", AF_INET6}};
        saved = GStack;
        GStack = &stack;
    }
    void TearDown() override {
        GStack = saved;
        LogFixture::TearDown();
    }
    FakeStack stack;
    TIdStack* saved = nullptr;
};

TEST_F(LocalHostsTest, WildcardsLoopbacksThenEachAddressOnce) {
    struct Case {
        bool noZero, v4, v6;
        Strings expected;
    } cases[] = {
        {.noZero = false,
         .v4 = true,
         .v6 = true,
         .expected = {"0.0.0.0", "127.0.0.1", "192.168.1.5", "10.0.0.2", "::", "::1", "fe80::1"}},
        {.noZero = true,
         .v4 = true,
         .v6 = true,
         .expected = {"127.0.0.1", "192.168.1.5", "10.0.0.2", "::1", "fe80::1"}},
        {.noZero = false,
         .v4 = true,
         .v6 = false,
         .expected = {"0.0.0.0", "127.0.0.1", "192.168.1.5", "10.0.0.2"}},
        {.noZero = true, .v4 = false, .v6 = true, .expected = {"::1", "fe80::1"}},
    };
    for (const Case& c : cases) {
        stack.v4 = c.v4;
        stack.v6 = c.v6;
        TStrings list;
        // A stale entry and a notice counter show the list is replaced, not appended to, with one
        // change notice per call.
        list.Add("stale");
        int notices = 0;
        list.OnChange.Connect([&] { ++notices; });
        EXPECT_TRUE(LocalHostList(list, c.noZero));
        EXPECT_EQ(list.Items(), c.expected);
        EXPECT_EQ(notices, 1);
    }
}

TEST_F(LocalHostsTest, FailureIsReportedAndAnswersFalse) {
    stack.fail = true;
    form->FStart = true;
    TStrings list;
    list.Add("stale");
    EXPECT_FALSE(LocalHostList(list, false));
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(Texts(), (Strings{"[Main] Unable to get local address list: no interfaces"}));
}

TEST_F(LocalHostsTest, RealStackListsTheLoopback) {
    GStack = saved;
    TStrings list;
    ASSERT_TRUE(LocalHostList(list, true));
    EXPECT_GE(list.IndexOf("127.0.0.1"), 0);
    EXPECT_LT(list.IndexOf("0.0.0.0"), 0);
    for (int32_t i = 0; i < list.Count(); ++i) EXPECT_EQ(list.IndexOf(list[i]), i) << list[i];
}
