#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/QuorBase.h"
#include "resolver/DomainResolver.h"
#include "support/DnsServer.h"
#include "support/LogFixture.h"

using namespace fixtures;

namespace {

// One OnNewHost call; the defaulted equality lets EXPECT_EQ compare whole vectors of them.
struct HandOver {
    std::string name, host;
    bool first;
    bool operator==(const HandOver&) const = default;
};

// Answers each query with the next scripted reply (a silent server once they run out).
class LookupTest : public LogFixture {
protected:
    using Script = std::function<std::optional<Bytes>(const Bytes& query)>;

    // Error logging is on, so failures leave an "Exception: " line. The domain setting names the
    // fake server. IsFour set makes the resolver ask for A records, and Wait of 1 appears as 1000
    // ms in the time-out message.
    void SetUp() override {
        LogFixture::SetUp();
        form->ErrorCheckBox.SetChecked(true);
        form->DomainComboEdit.SetText("127.0.0.1");
        TDomainResolver::LookupPort = server.Port();
        TDomainResolver::OnNewHost = [this](const std::string& name, const std::string& host,
                                            bool first) {
            handOvers.push_back({name, host, first});
        };
        resolver.Name.SetValue("www.example.test");
        resolver.Wait.SetValue(1);
        resolver.IsFour.SetValue(true);
        resolver.IsEnable.SetValue(true);
    }
    void TearDown() override {
        TDomainResolver::OnNewHost = nullptr;
        TDomainResolver::LookupPort = 53;
        LogFixture::TearDown();
    }

    // The next lookup gets this reply.
    void Next(Script reply) {
        // The server thread reads the script while answering, so the script is replaced under the
        // same lock.
        std::lock_guard lock(mutex);
        script = std::move(reply);
    }
    // One record whose owner is a pointer to the question's name, of the given type.
    void Answer(unsigned type, const Bytes& address) {
        Next([=](const Bytes& q) { return Reply(q, 0, {{{}, type, address}}); });
    }
    void Lookup() {
        form->LogMemo.Clear();
        handOvers.clear();
        resolver.DoStart();
    }

    std::mutex mutex;
    Script script;
    // Having no script yet makes the server stay silent, which the resolver sees as a time-out.
    FakeDnsServer server{"127.0.0.1", [this](const Bytes& q) -> std::optional<Bytes> {
                             std::lock_guard lock(mutex);
                             return script ? script(q) : std::nullopt;
                         }};
    TDomainResolver resolver;
    std::vector<HandOver> handOvers;
};

// Every log line of this resolver starts with its name in brackets.
const std::string Tag = "[www.example.test] ";
// Logged only when the lookup fails and no earlier address is held; it names the server that was
// asked.
const std::string Failed = Tag + "Failed to resolve domain using DNS: 127.0.0.1";

TEST_F(LookupTest, AliasThenAddressGivesTheAddressAndHandsItOverAsFirst) {
    // A CNAME (type 5) to host.example.test, followed by an A record owned by that target: the
    // resolver must follow the alias to reach the address.
    Next([](const Bytes& q) {
        const Bytes target = EncodeName("host.example.test");
        return Reply(q, 0, {{{}, 5, target}, {target, 1, IPv4("192.0.2.7")}});
    });
    const TDateTime before = TDateTime::Now();
    Lookup();
    EXPECT_EQ(resolver.Host.Value(), "192.0.2.7");
    EXPECT_EQ(Texts(), std::vector<std::string>{Tag + "Done resolving domain: 192.0.2.7"});
    EXPECT_EQ(handOvers, (std::vector<HandOver>{{"www.example.test", "192.0.2.7", true}}));
    // Last: the lookup's start plus 0 to 59 whole seconds.
    const int64_t jitter = resolver.Last.Value().UnixMilliseconds() - before.UnixMilliseconds();
    EXPECT_GE(jitter, 0);
    // The bound allows up to 59 whole seconds of jitter plus up to a second for the lookup itself.
    EXPECT_LT(jitter, 60000 + 1000);
}

// A Wait whose milliseconds pass 32 bits waits long, not 1 ms: a server that answers
// after a moment is heard.
TEST_F(LookupTest, WaitWhoseMillisecondsPass32BitsStillWaits) {
    // 3,000,000 seconds is 3,000,000,000 ms, above the 2,147,483,647 a signed 32-bit count holds.
    resolver.Wait.SetValue(3000000);
    Next([](const Bytes& q) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a slow server
        return Reply(q, 0, {{{}, 1, IPv4("192.0.2.8")}});
    });
    Lookup();
    EXPECT_EQ(resolver.Host.Value(), "192.0.2.8") << testing::PrintToString(Texts());
}

TEST_F(LookupTest, AAAAAddressIsHeldInFullForm) {
    resolver.IsFour.SetValue(false);
    // Type 28 is AAAA; the held form writes all eight groups with four hex digits each.
    Answer(28, IPv6("2001:db8::1"));
    Lookup();
    EXPECT_EQ(resolver.Host.Value(), "2001:0db8:0000:0000:0000:0000:0000:0001");
    const Bytes query = server.Queries().back();
    // A question ends with its two-byte type and two-byte class, so this byte is the low byte of
    // the type.
    EXPECT_EQ(query[query.size() - 3], 28);  // asked for AAAA
}

// Repeating the same answer logs nothing and hands nothing over. A changed address logs "old >
// new" and is handed over with first false.
TEST_F(LookupTest, SameAddressIsSilentAndAChangedOneIsHandedOverAsNotFirst) {
    Answer(1, IPv4("192.0.2.1"));
    Lookup();
    Lookup();
    EXPECT_TRUE(Texts().empty());
    EXPECT_TRUE(handOvers.empty());

    Answer(1, IPv4("192.0.2.2"));
    Lookup();
    EXPECT_EQ(resolver.Host.Value(), "192.0.2.2");
    EXPECT_EQ(Texts(),
              std::vector<std::string>{Tag + "Done resolving domain: 192.0.2.1 > 192.0.2.2"});
    EXPECT_EQ(handOvers, (std::vector<HandOver>{{"www.example.test", "192.0.2.2", false}}));
}

// A failed lookup keeps the address it had; without one it also says so.
TEST_F(LookupTest, FailuresKeepTheOldAddress) {
    // One kind of failure: its reply, whether errors are logged, and a phrase the exception line
    // must contain.
    struct Case {
        const char* what;
        Script reply;
        bool logErrors;
        const char* message;  // null: no exception line
    };
    const Case cases[] = {
        {.what = "NXDOMAIN",
         .reply = [](const Bytes& q) { return Reply(q, 3, {}); },
         .logErrors = true,
         .message = "DNS server replied: name does not exist (NXDOMAIN)"},
        {.what = "time-out",
         .reply = [](const Bytes&) { return std::nullopt; },
         .logErrors = true,
         .message = "DNS server did not answer within 1000 ms"},
        {.what = "time-out, errors not logged",
         .reply = [](const Bytes&) { return std::nullopt; },
         .logErrors = false,
         .message = nullptr},
        {.what = "truncated",
         .reply =
             [](const Bytes& q) {
                 // Dropping the last six bytes removes the record's length and its four address
                 // bytes, so the record ends early.
                 Bytes r = Reply(q, 0, {{{}, 1, IPv4("192.0.2.9")}});
                 r.erase(r.end() - 6, r.end());
                 return r;
             },
         .logErrors = true,
         .message = "Malformed DNS answer"},
        {.what = "counts more records than it holds",
         .reply =
             [](const Bytes& q) {
                 // The header claims five answers while only one follows.
                 return Reply(q, 0, {{{}, 1, IPv4("192.0.2.9")}}, 5);
             },
         .logErrors = true,
         .message = "Malformed DNS answer"},
        {.what = "name compression pointer aimed at itself",
         .reply =
             [](const Bytes& q) {
                 Bytes r = Reply(q, 0, {{{}, 1, IPv4("192.0.2.9")}});
                 // The reply repeats the query's header and question, so the first answer's owner
                 // name begins at the query's size. Here that size fits in a single byte.
                 const size_t at = q.size();  // the answer's owner name, after the question
                 // 0xC0 marks a compression pointer, and the next byte is the offset it points to,
                 // which is the pointer's own position, so following it would never end.
                 r[at] = 0xC0;
                 r[at + 1] = static_cast<uint8_t>(at);
                 return r;
             },
         .logErrors = true,
         .message = "Malformed DNS answer"},
        {.what = "only other types",
         .reply =
             [](const Bytes& q) {
                 // An answer that holds only a CNAME gives no address. The lookup fails with no
                 // exception line, and leaves just the Failed line when no address was held
                 // before.
                 return Reply(q, 0, {{{}, 5, EncodeName("alias.example.test")}});
             },
         .logErrors = true,
         .message = nullptr},
    };
    // Each failure runs twice: once from idle, and once after a good lookup, to show the old
    // address survives.
    for (const bool hadAddress : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (hadAddress ? ", had an address" : ""));
            // Clears Host and Last so that every case starts without an address.
            resolver.DoStop();
            if (hadAddress) {
                Answer(1, IPv4("192.0.2.1"));
                Lookup();
                ASSERT_EQ(resolver.Host.Value(), "192.0.2.1");
            }
            form->ErrorCheckBox.SetChecked(c.logErrors);
            Next(c.reply);
            Lookup();
            // Logging is switched back on so the good lookup of the next round logs as usual.
            form->ErrorCheckBox.SetChecked(true);
            EXPECT_EQ(resolver.Host.Value(), hadAddress ? "192.0.2.1" : "");
            EXPECT_TRUE(handOvers.empty());
            std::vector<std::string> expected;
            if (c.message) {
                // Exactly the client's words, whatever they are.
                ASSERT_FALSE(Texts().empty());
                EXPECT_TRUE(Texts()[0].starts_with(Tag + "Exception: ")) << Texts()[0];
                EXPECT_NE(Texts()[0].find(c.message), std::string::npos) << Texts()[0];
                expected.push_back(Texts()[0]);
            }
            // Holding an address hides the Failed line; only the exception line, if any, remains.
            if (!hadAddress) expected.push_back(Failed);
            EXPECT_EQ(Texts(), expected);
        }
    }
}

// "0.0.0.0" picks one of the built-in servers for every lookup, and the failure line names
// the one used.
TEST_F(LookupTest, WildcardSettingPicksABuiltInServerPerLookup) {
    const auto nx = [](const Bytes& q) -> std::optional<Bytes> { return Reply(q, 3, {}); };
    // Both extra servers listen on the main server's port at other loopback addresses, so the
    // single LookupPort reaches all three, and both always answer NXDOMAIN.
    FakeDnsServer second("127.0.0.2", nx, server.Port());
    FakeDnsServer third("127.0.0.3", nx, server.Port());
    // FDNSv4 is the built-in server list; it is saved so it can be put back.
    const std::vector<std::string> saved = FDNSv4;
    FDNSv4 = {"127.0.0.2", "127.0.0.3"};
    form->DomainComboEdit.SetText("0.0.0.0");
    // With error logging off, each failed lookup leaves only the Failed line, whose last word is
    // the server used.
    form->ErrorCheckBox.SetChecked(false);
    std::set<std::string> used;
    // Stops as soon as both servers have been seen, or after 40 lookups.
    for (int i = 0; i < 40 && used.size() < 2; ++i) {
        Lookup();
        ASSERT_EQ(Texts().size(), 1u);
        used.insert(Texts()[0].substr(Texts()[0].rfind(' ') + 1));
    }
    FDNSv4 = saved;
    EXPECT_EQ(used, (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));
    // The server named in SetUp is never asked once the wildcard is set.
    EXPECT_TRUE(server.Queries().empty());
}

}  // namespace
