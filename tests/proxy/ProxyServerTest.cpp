#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/AccessRestriction.h"
#include "core/Certificate.h"
#include "core/QuorBase.h"
#include "core/Update.h"
#include "proxy/ProxyServer.h"
#include "proxy/SocksTestSupport.h"
#include "support/Command.h"
#include "support/LogFixture.h"
#include "support/TestCertificate.h"

using namespace fixtures;
using namespace sockstest;

namespace {

const std::string kRefused407 = "HTTP/1.0 407 Proxy Authentication Required\r\n";
const std::string kClosed = "Exception: Connection Closed Gracefully.";

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// ---- SOCKS bytes ----

Bytes greeting5() { return {5, 1, 0}; }
Bytes loginGreeting5() { return {5, 1, 2}; }
Bytes login5(const std::string& user, const std::string& pass) {
    return concat({{1, static_cast<uint8_t>(user.size())},
                   asBytes(user),
                   {static_cast<uint8_t>(pass.size())},
                   asBytes(pass)});
}
Bytes connect5(uint16_t port) { return concat({{5, 1, 0, 1, 127, 0, 0, 1}, portBytes(port)}); }
Bytes connect4(uint16_t port, const std::string& userId) {
    return concat({{4, 1}, portBytes(port), {127, 0, 0, 1}, asBytes(userId), {0}});
}

// A SOCKS 5 CONNECT without a login, its two answers read; answers the reply code.
uint8_t socks5Through(Socket& s, uint16_t port) {
    s.Send(asText(concat({greeting5(), connect5(port)})));
    const std::string reply = s.Receive(12);
    return reply.size() == 12 ? static_cast<uint8_t>(reply[3]) : 0xFF;
}

std::string httpGet(uint16_t originPort, const std::string& headers = "") {
    return "GET http://127.0.0.1:" + std::to_string(originPort) + "/ HTTP/1.0\r\n" + headers +
           "\r\n";
}

// A TLS client on a raw socket; the handshake runs in the constructor.
class TlsClient {
public:
    TlsClient(uint16_t port, int maxVersion = 0) : socket_(Socket::Connect(port)) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (maxVersion) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
        SSL_CTX_set_security_level(ctx_, 0);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, socket_.fd());
        connected_ = SSL_connect(ssl_) == 1;
    }
    ~TlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    bool Connected() const { return connected_; }
    std::string Version() const { return SSL_get_version(ssl_); }
    void Send(const Bytes& data) { SSL_write(ssl_, data.data(), static_cast<int>(data.size())); }
    Bytes Receive(size_t n) {
        Bytes out(n);
        size_t got = 0;
        while (got < n) {
            const int r = SSL_read(ssl_, out.data() + got, static_cast<int>(n - got));
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }

private:
    Socket socket_;
    SSL_CTX* ctx_;
    SSL* ssl_;
    bool connected_ = false;
};

// A stopped SOCKS item on a free loopback port with every log category on. The test
// thread is the main thread: it takes the log lines the item's threads hand over while
// clients run on threads of their own (AsClient).
class ProxyItemTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        form->HTTPSCheckBox.SetChecked(true);
        form->ErrorCheckBox.SetChecked(true);
        makeItem();
    }
    void TearDown() override {
        dropItem();
        LogFixture::TearDown();
    }
    // A table's next row starts as a test does: a new stopped item, no access rule, an
    // empty log view.
    void Restart() {
        dropItem();
        while (MainThread::Pump()) {
        }
        form->LogMemo.Clear();
        makeItem();
    }
    void makeItem() {
        item = std::make_unique<TProxyServer>();
        item->Name.SetValue("P");
        item->Host.SetValue("127.0.0.1");
        item->Port.SetValue(UnusedPort());
        item->Queue.SetValue(15);
        item->Buffer.SetValue(64);
        item->IsEnable.SetValue(true);
        item->IsFive.SetValue(true);
        item->IsFour.SetValue(true);
    }
    void dropItem() {
        item.reset();
        while (FAccessList.Count() > 0) FAccessList.Extract(0);
    }

    uint16_t port() const { return static_cast<uint16_t>(item->Port.Value()); }
    static std::string tag(const std::string& text) { return "[P] " + text; }
    static std::string clientText(const Socket& s) {
        return "127.0.0.1:" + std::to_string(LocalPort(s.fd()));
    }

    // Runs a client's steps on a thread of their own while this thread takes log lines.
    static void AsClient(const std::function<void()>& steps) {
        std::atomic<bool> done{false};
        std::thread client([&] {
            try {
                steps();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "client: " << e.what();
            }
            done = true;
        });
        WaitFor([&] { return done.load(); }, 4 * Patience);
        client.join();
    }
    bool WaitForLines(size_t n) {
        return WaitFor([&] { return Lines().size() >= n; });
    }
    void DenyEveryone() {
        item->Host.SetValue("0.0.0.0");
        auto rule = std::make_unique<TAccessRestriction>();
        rule->Assign("deny", "0.0.0.0", 0, "0.0.0.0", 0, true, false);
        FAccessList.Add(std::move(rule));
    }
    void ShowMonitor(bool shown) {
        form->SetVisible(shown);
        form->TabControl.SetTabIndex(TMainForm::MonitorTab);
        ASSERT_EQ(Core.MonitorShown.Value(), shown);
    }
    void UseTestCertificate() {
        static const TestCertificates certificates;
        std::filesystem::copy_file(certificates.Certificate("item.crt"), certFileName());
        std::filesystem::copy_file(certificates.KeyFile(), keyFileName());
    }

    std::unique_ptr<TProxyServer> item;
};

// ---------------------------------------------------------------------------------------
// What one client does, and the lines and counters it leaves.

struct Scenario {
    const char* name;
    bool http = false;
    std::string user{}, pass{};
    bool five = true, four = true, deny = false;
    // The client's steps against the item's port, with the origin's port.
    std::function<void(Socket&, uint16_t)> act;
    // "{c}" stands for the client's address and port.
    std::vector<std::string> lines;
    int64_t onTot = 1, dropTot = 0;
};

TEST_F(ProxyItemTest, EachClientLeavesItsLinesInOrderAndItsCounts) {
    const auto socksOk = [](Socket& s, uint16_t o) {
        EXPECT_EQ(socks5Through(s, o), 0);
        s.Send("ping");
        EXPECT_EQ(s.Receive(4), "ping");
    };
    const auto loginThenPing = [](const std::string& user, const std::string& pass, bool ok) {
        return [=](Socket& s, uint16_t o) {
            s.Send(asText(concat({loginGreeting5(), login5(user, pass)})));
            EXPECT_EQ(s.Receive(4), asText({5, 2, 1, static_cast<uint8_t>(ok ? 0 : 1)}));
            if (!ok) return;
            s.Send(asText(connect5(o)));
            EXPECT_EQ(s.Receive(10).size(), 10u);
            s.Send("ping");
            EXPECT_EQ(s.Receive(4), "ping");
        };
    };
    const auto socks4 = [](uint8_t status) {
        return [=](Socket& s, uint16_t o) {
            s.Send(asText(connect4(o, "bob")));
            EXPECT_EQ(s.Receive(8).substr(0, 2), asText({0, status}));
        };
    };
    const auto get = [](const std::string& headers, bool ok) {
        return [=](Socket& s, uint16_t o) {
            s.Send(httpGet(o, headers));
            const std::string answer = s.ReadToEnd();
            if (ok)
                EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 OK")) << answer;
            else
                EXPECT_EQ(answer, kRefused407);
        };
    };
    const std::string bob = "Proxy-Authorization: Basic Ym9iOnMzY3JldA==\r\n";  // bob:s3cret

    const Scenario cases[] = {
        {.name = "socks connect",
         .act = socksOk,
         .lines = {"Connected: {c}", "Disconnected: {c}", kClosed}},
        {.name = "socks denied",
         .deny = true,
         .act = [](Socket& s, uint16_t) { EXPECT_TRUE(s.SeesEnd()); },
         .lines = {"Denied: {c}"},
         .onTot = 0,
         .dropTot = 1},
        {.name = "socks 5 login",
         .user = "bob",
         .pass = "s3cret",
         .act = loginThenPing("bob", "s3cret", true),
         .lines = {"Connected: {c}", "Authenticated: {c}", "Disconnected: {c}", kClosed}},
        {.name = "socks 5 wrong password is masked",
         .user = "bob",
         .pass = "s3cret",
         .act = loginThenPing("bob", "wrong", false),
         .lines = {"Connected: {c}", "Authentication failed: {c} @ bob/********",
                   "Disconnected: {c}", "Exception: Invalid Login"},
         .dropTot = 1},
        {.name = "socks 5 empty password",
         .user = "bob",
         .pass = "s3cret",
         .act = loginThenPing("bob", "", false),
         .lines = {"Connected: {c}", "Authentication failed: {c} @ bob/", "Disconnected: {c}",
                   "Exception: Invalid Login"},
         .dropTot = 1},
        {.name = "socks 4 refused where a login is asked",
         .user = "bob",
         .pass = "s3cret",
         .act = socks4(93),
         .lines = {"Connected: {c}", "Authentication failed: {c} @ bob/", "Disconnected: {c}",
                   "Exception: Invalid Login"},
         .dropTot = 1},
        {.name = "socks 4 admitted when only socks 4 is served",
         .user = "bob",
         .pass = "s3cret",
         .five = false,
         .act = socks4(90),
         .lines = {"Connected: {c}", "Disconnected: {c}", kClosed}},
        {.name = "http without a login",
         .http = true,
         .act = get("", true),
         .lines = {"Connected: {c}", "Authenticated: {c}", "Disconnected: {c}"}},
        {.name = "http login",
         .http = true,
         .user = "bob",
         .pass = "s3cret",
         .act = get(bob, true),
         .lines = {"Connected: {c}", "Authenticated: {c}", "Disconnected: {c}"}},
        {.name = "http scheme in small letters",
         .http = true,
         .user = "bob",
         .pass = "s3cret",
         .act = get(replaceAll(bob, "Basic", "basic"), true),
         .lines = {"Connected: {c}", "Authenticated: {c}", "Disconnected: {c}"}},
        {.name = "http no credentials",
         .http = true,
         .user = "bob",
         .pass = "s3cret",
         .act = get("", false),
         .lines = {"Connected: {c}", "Authentication failed: {c} @ <none>", "Disconnected: {c}"},
         .dropTot = 1},
        {.name = "http Base64 differing in case",
         .http = true,
         .user = "bob",
         .pass = "s3cret",
         .act = get(replaceAll(bob, "Ym9i", "YM9i"), false),
         .lines = {"Connected: {c}", "Authentication failed: {c} @ Basic ********",
                   "Disconnected: {c}"},
         .dropTot = 1},
        {.name = "http value without a blank",
         .http = true,
         .user = "bob",
         .pass = "s3cret",
         .act = get("Proxy-Authorization: Ym9iOnMzY3JldA==\r\n", false),
         .lines = {"Connected: {c}", "Authentication failed: {c} @ ********", "Disconnected: {c}"},
         .dropTot = 1},
        {.name = "http scheme word cut in the log",
         .http = true,
         .user = "bob",
         .pass = "s3cret",
         .act = get("Proxy-Authorization: " + std::string(100, 'A') + " x\r\n", false),
         .lines = {"Connected: {c}",
                   "Authentication failed: {c} @ " + std::string(64, 'A') + " ********",
                   "Disconnected: {c}"},
         .dropTot = 1},
        {.name = "http denied",
         .http = true,
         .deny = true,
         .act = [](Socket& s, uint16_t) { EXPECT_TRUE(s.SeesEnd()); },
         .lines = {"Denied: {c}"},
         .onTot = 0,
         .dropTot = 1},
    };
    for (const Scenario& test : cases) {
        SCOPED_TRACE(test.name);
        Restart();
        item->IsHTTP.SetValue(test.http);
        item->User.SetValue(test.user);
        item->Pass.SetValue(test.pass);
        item->IsFive.SetValue(test.five);
        item->IsFour.SetValue(test.four);
        if (test.deny) DenyEveryone();
        Origin origin(test.http ? AnswerHttp(HttpOk("hello")) : Origin::Echo);
        ASSERT_TRUE(item->DoStart());

        std::string client;
        AsClient([&] {
            Socket s = Socket::Connect(port());
            client = clientText(s);
            test.act(s, origin.Port());
        });
        ASSERT_TRUE(WaitFor(
            [&] { return Lines().size() >= test.lines.size() + 1 && item->OnNow.Value() == 0; }));
        EXPECT_EQ(item->OnTot.Value(), test.onTot);
        EXPECT_EQ(item->DropTot.Value(), test.dropTot);
        if (test.http && test.dropTot > 0) {
            EXPECT_EQ(origin.Accepted(), 0);  // the destination is never asked
        }
        item->DoStop();

        std::vector<std::string> expected{tag("Started")};
        for (const std::string& line : test.lines)
            expected.push_back(tag(replaceAll(line, "{c}", client)));
        expected.push_back(tag("Stopped"));
        EXPECT_EQ(Texts(), expected);
    }
}

// Lines of the HTTPS category and of the error category follow their switches.
TEST_F(ProxyItemTest, CategoriesFollowTheirSwitches) {
    form->HTTPSCheckBox.SetChecked(false);
    form->ErrorCheckBox.SetChecked(false);
    for (const bool http : {false, true}) {
        SCOPED_TRACE(http ? "http" : "socks");
        item->IsHTTP.SetValue(http);
        form->LogMemo.Clear();
        Origin origin(http ? AnswerHttp(HttpOk("hello")) : Origin::Echo);
        ASSERT_TRUE(item->DoStart());
        std::string client;
        AsClient([&] {
            Socket s = Socket::Connect(port());
            client = clientText(s);
            if (http) {
                s.Send(httpGet(origin.Port()));
                s.ReadToEnd();
            } else {
                EXPECT_EQ(socks5Through(s, origin.Port()), 0);
            }
        });
        ASSERT_TRUE(WaitFor([&] { return item->OnNow.Value() == 0 && item->OnTot.Value() == 1; }));
        item->DoStop();
        std::vector<std::string> expected{tag("Started")};
        if (!http) {
            expected.push_back(tag("Connected: " + client));
            expected.push_back(tag("Disconnected: " + client));
        }
        expected.push_back(tag("Stopped"));
        EXPECT_EQ(Texts(), expected);
    }
}

TEST_F(ProxyItemTest, FailedConnectIsOneSingleLineException) {
    const int refusing = Bound();  // never listens
    ASSERT_TRUE(item->DoStart());
    AsClient([&] {
        Socket s = Socket::Connect(port());
        EXPECT_EQ(socks5Through(s, LocalPort(refusing)), 4);  // host unreachable
        EXPECT_TRUE(s.SeesEnd());
    });
    ASSERT_TRUE(WaitForLines(4));
    EXPECT_EQ(Texts()[3], tag("Exception: Socket Error # 111 Connection refused"));
    ::close(refusing);
}

// The host name is the client's choice: raw in the file, its escape sequences would run in
// the terminal that follows the log.
TEST_F(ProxyItemTest, ControlCharactersOfAHostNameReachTheFileEscaped) {
    form->LogCheckBox.SetChecked(true);
    const std::string name = "\x1b]0;pwned\x07.invalid";
    ASSERT_TRUE(item->DoStart());
    AsClient([&] {
        Socket s = Socket::Connect(port());
        s.Send(asText(concat({greeting5(),
                              {5, 1, 0, 3, static_cast<uint8_t>(name.size())},
                              asBytes(name),
                              portBytes(1)})));
        const std::string reply = s.Receive(12);
        ASSERT_EQ(reply.size(), 12u);
        EXPECT_EQ(reply[3], 4);  // host unreachable
        EXPECT_TRUE(s.SeesEnd());
    });
    ASSERT_TRUE(WaitForLines(4));
    item->DoStop();
    CloseLog();
    const std::string escaped =
        tag(R"(Exception: Could not resolve host "\x1b]0;pwned\x07.invalid": )");
    EXPECT_TRUE(Texts()[3].starts_with(escaped)) << Texts()[3];
    const std::string file = LogFileText();
    EXPECT_NE(file.find("] " + escaped), std::string::npos) << file;
    EXPECT_EQ(file.find_first_of("\x1b\x07"), std::string::npos) << file;
}

// Anyone who reaches the port chooses the user name of a failed login: a line break in it
// would write a line of its own, one that could pass for a login that never happened.
TEST_F(ProxyItemTest, LineBreaksOfAUserNameStayInItsLine) {
    const std::string forged = "[00:00:00] [P] Authenticated: 10.9.8.7:4242";
    const struct Case {
        const char* name;
        bool four;
        std::string user, written;
    } cases[] = {
        {"socks 5, line feed", false, "x\n" + forged, R"(x\x0a)" + forged + "/********"},
        {"socks 5, carriage return", false, "evil\r" + forged,
         R"(evil\x0d)" + forged + "/********"},
        {"socks 5, both", false, "x\r\n" + forged, R"(x\x0d\x0a)" + forged + "/********"},
        {"socks 4 user id, line feed", true, "x\n" + forged, R"(x\x0a)" + forged + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        CloseLog();
        std::filesystem::remove(folder.Path() / "Quorvane.log");
        form->LogCheckBox.SetChecked(true);
        item->User.SetValue("bob");
        item->Pass.SetValue("s3cret");
        ASSERT_TRUE(item->DoStart());
        std::string client;
        AsClient([&] {
            Socket s = Socket::Connect(port());
            client = clientText(s);
            if (c.four) {
                s.Send(asText(connect4(1, c.user)));
                EXPECT_EQ(s.Receive(8).substr(0, 2), asText({0, 93}));
            } else {
                s.Send(asText(concat({loginGreeting5(), login5(c.user, "wrong")})));
                EXPECT_EQ(s.Receive(4), asText({5, 2, 1, 1}));
            }
        });
        ASSERT_TRUE(WaitFor([&] { return Lines().size() >= 5 && item->OnNow.Value() == 0; }));
        item->DoStop();
        CloseLog();

        const std::vector<std::string> expected{
            tag("Started"),
            tag("Connected: " + client),
            tag("Authentication failed: " + client + " @ " + c.written),
            tag("Disconnected: " + client),
            tag("Exception: Invalid Login"),
            tag("Stopped")};
        EXPECT_EQ(Texts(), expected);
        std::vector<std::string> fileTexts;
        std::istringstream file(LogFileText());
        for (std::string line; std::getline(file, line);)
            fileTexts.push_back(line.substr(line.find("] ") + 2));
        EXPECT_EQ(fileTexts, expected);
    }
}

// ---------------------------------------------------------------------------------------
// Bytes.

TEST_F(ProxyItemTest, SocksDownloadCountsWhatReachesTheClient) {
    const Bytes download = asBytes(Pattern(100000));
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "monitor shown" : "monitor hidden");
        ShowMonitor(shown);
        Origin origin([&](Peer& s) {
            s.Receive(5000);
            s.Send(asText(download));
        });
        ASSERT_TRUE(item->DoStart());
        AsClient([&] {
            Socket s = Socket::Connect(port());
            ASSERT_EQ(socks5Through(s, origin.Port()), 0);
            s.Send(std::string(5000, 'u'));  // towards the origin: not counted
            EXPECT_EQ(s.ReadToEnd(), asText(download));
        });
        ASSERT_TRUE(WaitFor([&] { return item->OnNow.Value() == 0; }));
        EXPECT_EQ(item->TrafTot.Value(), 100000);
        EXPECT_EQ(item->TrafNow.Value(), shown ? 100000 : 0);
        item->DoStop();
        EXPECT_EQ(item->TrafTot.Value(), 0);
        EXPECT_EQ(item->TrafNow.Value(), 0);
    }
}

TEST_F(ProxyItemTest, HttpDownloadCountsEveryByteTheClientReceives) {
    item->IsHTTP.SetValue(true);
    ShowMonitor(true);
    const std::string body = Pattern(300000);
    Origin origin(AnswerHttp(HttpOk(body)));
    ASSERT_TRUE(item->DoStart());
    std::string answer;
    AsClient([&] {
        Socket s = Socket::Connect(port());
        s.Send("POST http://127.0.0.1:" + std::to_string(origin.Port()) +
               "/ HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody");
        answer = s.ReadToEnd();
    });
    ASSERT_TRUE(answer.ends_with(body));
    ASSERT_TRUE(WaitFor([&] { return item->OnNow.Value() == 0; }));
    EXPECT_EQ(item->TrafTot.Value(), static_cast<int64_t>(answer.size()));
    EXPECT_EQ(item->TrafNow.Value(), static_cast<int64_t>(answer.size()));
}

// A body reaches the client while the origin is still sending it.
TEST_F(ProxyItemTest, HttpBodiesAreCopiedAsTheyArrive) {
    item->IsHTTP.SetValue(true);
    Condition firstPartSeen;
    bool seen = false;
    Origin origin([&](Peer& s) {
        s.ReadUntil("\r\n\r\n");
        s.Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nfirst");
        if (firstPartSeen.WaitFor([&] { return seen; })) s.Send("rest!");
    });
    ASSERT_TRUE(item->DoStart());
    AsClient([&] {
        Socket s = Socket::Connect(port());
        s.Send(httpGet(origin.Port()));
        EXPECT_TRUE(s.ReadUntil("\r\n\r\n").starts_with("HTTP/1.0 200 OK"));
        EXPECT_EQ(s.Receive(5), "first");
        firstPartSeen.Notify([&] { seen = true; });
        EXPECT_EQ(s.ReadToEnd(), "rest!");
    });
}

// ---------------------------------------------------------------------------------------
// Start and stop.

TEST_F(ProxyItemTest, CertificateThatCannotBeProvidedRaisesOutOfTheStart) {
    std::ofstream(certFileName()) << "no certificate";
    item->Secure.SetValue(1);
    EXPECT_THROW(item->DoStart(), ECertificateError);
    EXPECT_FALSE(item->Running.Value());
    // Nothing of that start is left listening.
    item->Secure.SetValue(0);
    EXPECT_TRUE(item->DoStart());
}

TEST_F(ProxyItemTest, PortInUseFailsTheStartUntilItIsFree) {
    const int taken = Listen("127.0.0.1", port());
    EXPECT_FALSE(item->DoStart());
    EXPECT_FALSE(item->Running.Value());
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_TRUE(Texts()[0].starts_with(tag("Listening failed: "))) << Texts()[0];
    ::close(taken);

    ASSERT_TRUE(item->DoStart());
    EXPECT_TRUE(item->Running.Value());
    EXPECT_TRUE(item->DoStart());  // running: no second line
    AsClient([&] {
        Socket s = Socket::Connect(port());
        s.Send(asText(greeting5()));
        EXPECT_EQ(s.Receive(2), asText({5, 0}));
    });
    item->DoStop();
    item->DoStop();  // stopped: no second line
    const auto texts = Texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[1], tag("Started"));
    EXPECT_EQ(texts.back(), tag("Stopped"));
    EXPECT_EQ(std::count(texts.begin(), texts.end(), tag("Started")), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), tag("Stopped")), 1);
}

TEST_F(ProxyItemTest, HostChoosesTheAddressFamily) {
    struct Case {
        const char* host;
        const char* client;
    };
    for (const Case& c : {Case{"::", "::1"}, Case{"::", "127.0.0.1"}, Case{"::1", "::1"},
                          Case{"0.0.0.0", "127.0.0.1"}}) {
        SCOPED_TRACE(std::string(c.host) + " from " + c.client);
        item->Host.SetValue(c.host);
        item->Port.SetValue(UnusedPort(IsV6(c.host) ? "::1" : "127.0.0.1"));
        ASSERT_TRUE(item->DoStart());
        AsClient([&] {
            Socket s = Socket::Connect(port(), c.client);
            s.Send(asText(greeting5()));
            EXPECT_EQ(s.Receive(2), asText({5, 0}));
        });
        item->DoStop();
    }
    // An IPv4 binding takes no IPv6 client.
    item->Host.SetValue("0.0.0.0");
    ASSERT_TRUE(item->DoStart());
    EXPECT_THROW(Socket::Connect(port(), "::1"), std::runtime_error);
}

TEST_F(ProxyItemTest, LimitClosesTheClientOverItBeforeAnything) {
    item->Limit.SetValue(2);
    ASSERT_TRUE(item->DoStart());
    AsClient([&] {
        Socket a = Socket::Connect(port()), b = Socket::Connect(port());
        ASSERT_TRUE(WaitFor([&] { return item->OnNow.Value() == 2; }));
        Socket c = Socket::Connect(port());
        EXPECT_TRUE(c.SeesEnd());
        EXPECT_EQ(item->OnTot.Value(), 2);
        EXPECT_EQ(item->DropTot.Value(), 0);
    });
    ASSERT_TRUE(WaitFor([&] { return item->OnNow.Value() == 0; }));
    const auto texts = Texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.starts_with("[P] Connected"); }),
              2);
}

TEST_F(ProxyItemTest, DropClosesEveryConnectionWhichThenEndsAsUsual) {
    Origin origin(Origin::Echo);
    ASSERT_TRUE(item->DoStart());
    std::vector<Socket> clients;
    AsClient([&] {
        for (int i = 0; i < 3; ++i) {
            clients.push_back(Socket::Connect(port()));
            EXPECT_EQ(socks5Through(clients.back(), origin.Port()), 0);
        }
    });
    ASSERT_TRUE(WaitFor([&] { return item->OnNow.Value() == 3; }));
    item->DoDrop();
    EXPECT_EQ(item->DropTot.Value(), 3);
    ASSERT_TRUE(WaitFor([&] { return item->OnNow.Value() == 0 && Lines().size() >= 10; }));
    const auto texts = Texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.starts_with("[P] Disconnected"); }),
              3);
    EXPECT_TRUE(item->Running.Value());
}

TEST_F(ProxyItemTest, StopWithOpenConnectionsLogsNothingForThem) {
    Origin origin(Origin::Echo);
    for (const bool http : {false, true}) {
        SCOPED_TRACE(http ? "http" : "socks");
        item->IsHTTP.SetValue(http);
        form->LogMemo.Clear();
        ASSERT_TRUE(item->DoStart());
        std::vector<Socket> clients;
        AsClient([&] {
            for (int i = 0; i < 2; ++i) {
                clients.push_back(Socket::Connect(port()));
                if (http) {  // a tunnel to the echo origin
                    clients.back().Send("CONNECT 127.0.0.1:" + std::to_string(origin.Port()) +
                                        " HTTP/1.0\r\n\r\n");
                    clients.back().ReadUntil("\r\n\r\n");
                } else {
                    EXPECT_EQ(socks5Through(clients.back(), origin.Port()), 0);
                }
            }
        });
        // Started, and per client Connected (and for the proxy Authenticated).
        const size_t lines = 1 + 2 * (http ? 2 : 1);
        ASSERT_TRUE(WaitFor([&] { return item->OnNow.Value() == 2 && Lines().size() >= lines; }));
        item->DoStop();
        for (TIdThreadSafeInt64* counter :
             {&item->OnNow, &item->OnTot, &item->DropTot, &item->TrafNow, &item->TrafTot})
            EXPECT_EQ(counter->Value(), 0);
        const auto texts = Texts();
        ASSERT_EQ(texts.size(), lines + 1) << testing::PrintToString(texts);
        EXPECT_EQ(texts.back(), tag("Stopped"));
        for (Socket& s : clients) EXPECT_TRUE(s.PeerClosed());
    }
}

// A client that comes and goes while the item starts (after the server accepts, before
// Running) is counted and logged as any other. The "Started" line is the start's last
// step before Running: the client runs while that line is added.
TEST_F(ProxyItemTest, ClientServedDuringTheStartEndsAsAnyOther) {
    bool served = false;
    const int slot = AtLine(tag("Started"), [&] {
        ASSERT_FALSE(item->Running.Value());
        std::thread([&] { Socket::Connect(port()).Send(asText(greeting5())); }).join();
        served = WaitFor([&] { return item->OnTot.Value() == 1 && item->OnNow.Value() == 0; });
    });
    ASSERT_TRUE(item->DoStart());
    form->LogMemo.OnLinesAdded.Disconnect(slot);
    EXPECT_TRUE(served);
    ASSERT_TRUE(WaitFor([&] { return HasTextStarting(tag("Disconnected: ")); }))
        << testing::PrintToString(Texts());
    EXPECT_EQ(item->OnNow.Value(), 0);
    EXPECT_EQ(item->OnTot.Value(), 1);
}

// An update answer with a component too wide for 32 bits raises when it is applied; when
// it arrives while a stop pumps, the stop still finishes and the error is one line.
TEST_F(ProxyItemTest, JobThatRaisesWhileTheDeletionPumpsBecomesOneLine) {
    InitQuor();  // installs the report of a failing job
    FAppPath = folder.Slash();
    const uint16_t itemPort = port();
    ASSERT_TRUE(item->DoStart());
    MainThread::Queue([] { applyVersionText("4294967296.0.0.0"); });
    EXPECT_NO_THROW(item.reset());
    EXPECT_EQ(TextCount("[EConvertError] Exception: '4294967296' is not a valid integer value"), 1)
        << testing::PrintToString(Texts());
    // The stop went all the way: the port is free again.
    ::close(Listen("127.0.0.1", itemPort));
}

// ---------------------------------------------------------------------------------------
// Inbound TLS.

TEST_F(ProxyItemTest, TlsClientsAndPlainClientsShareThePort) {
    UseTestCertificate();
    item->Secure.SetValue(3);
    Origin origin(Origin::Echo);
    ASSERT_TRUE(item->DoStart());
    AsClient([&] {
        TlsClient tls(port());
        ASSERT_TRUE(tls.Connected());
        EXPECT_TRUE(tls.Version() == "TLSv1.2" || tls.Version() == "TLSv1.3") << tls.Version();
        tls.Send(concat({greeting5(), connect5(origin.Port()), asBytes("over tls")}));
        EXPECT_EQ(tls.Receive(12 + 8).size(), 20u);

        Socket plain = Socket::Connect(port());
        EXPECT_EQ(socks5Through(plain, origin.Port()), 0);

        // One byte within the window, the rest once the detection is over (the item
        // admits the client only then): plain.
        Socket slow = Socket::Connect(port());
        slow.Send("\x05");
        ASSERT_TRUE(WaitFor([&] { return item->OnTot.Value() == 3; }));
        slow.Send(asText({1, 0}));
        EXPECT_EQ(slow.Receive(2), asText({5, 0}));

        // Below the least version: that handshake fails, alone.
        TlsClient old(port(), TLS1_1_VERSION);
        EXPECT_FALSE(old.Connected());
        Socket after = Socket::Connect(port());
        EXPECT_EQ(socks5Through(after, origin.Port()), 0);
    });
}

TEST_F(ProxyItemTest, TlsHandshakeBytesSplitAcrossTheWaitAreStillDetected) {
    UseTestCertificate();
    item->Secure.SetValue(1);
    Latch detecting;
    item->OnTLSDetection = [&] { detecting.Open(); };
    ASSERT_TRUE(item->DoStart());
    AsClient([&] {
        // 0x16 first, 0x03 once the detection has begun to look: both within its window.
        Socket s = Socket::Connect(port());
        s.Send("\x16");
        ASSERT_TRUE(detecting.Wait());
        s.Send("\x03\x01\x00\x01\x00");  // a record header announcing one byte, never sent
        s.ShutdownWrite();
        EXPECT_TRUE(s.SeesEnd());
    });
    ASSERT_TRUE(WaitFor([&] { return item->OnNow.Value() == 0 && Lines().size() >= 4; }));
    // The TLS layer, not the SOCKS exchange, met those bytes.
    const auto texts = Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), tag("Exception: Wrong SOCKS-version")), 0)
        << testing::PrintToString(texts);
}

TEST_F(ProxyItemTest, MissingCertificateServesEveryClientPlain) {
    static const TestCertificates certificates;
    std::filesystem::copy_file(certificates.Certificate("item.crt"), certFileName());  // no key
    item->Secure.SetValue(2);
    ASSERT_TRUE(item->DoStart());
    AsClient([&] {
        TlsClient tls(port());
        EXPECT_FALSE(tls.Connected());
    });
    ASSERT_TRUE(WaitFor([&] { return item->OnTot.Value() == 1 && item->OnNow.Value() == 0; }));
    ASSERT_TRUE(WaitForLines(5));
    const auto texts = Texts();
    EXPECT_EQ(texts[0], tag("Inbound connection encryption disabled due to missing certificate"));
    EXPECT_EQ(texts[1], tag("Started"));
    // The handshake's first byte reached the SOCKS exchange.
    EXPECT_EQ(texts[4], tag("Exception: Wrong SOCKS-version"));
}

// ---------------------------------------------------------------------------------------
// SOCKS BIND: only the expected peer.

struct BindCase {
    const char* name;
    Bytes address;  // ATYP and address as the request gives them
    bool accepted;
};

TEST_F(ProxyItemTest, BindAcceptsOnlyTheExpectedPeer) {
    const auto domain = [](const std::string& name) {
        return concat({{3, static_cast<uint8_t>(name.size())}, asBytes(name)});
    };
    const BindCase cases[] = {
        {.name = "same address", .address = {1, 127, 0, 0, 1}, .accepted = true},
        {.name = "wildcard", .address = {1, 0, 0, 0, 0}, .accepted = true},
        {.name = "IPv6 wildcard", .address = concat({{4}, Bytes(16, 0)}), .accepted = true},
        {.name = "IPv4-mapped",
         .address = concat({{4}, Bytes(10, 0), {0xFF, 0xFF, 127, 0, 0, 1}}),
         .accepted = true},
        {.name = "name of the peer", .address = domain("localhost"), .accepted = true},
        {.name = "empty name", .address = domain(""), .accepted = true},
        {.name = "other address", .address = {1, 127, 0, 0, 2}, .accepted = false},
        {.name = "name of another address",
         .address = domain("no-such-host.invalid"),
         .accepted = false},
    };
    ASSERT_TRUE(item->DoStart());
    for (const BindCase& c : cases) {
        SCOPED_TRACE(c.name);
        AsClient([&] {
            Socket s = Socket::Connect(port());
            s.Send(asText(concat({greeting5(), {5, 2, 0}, c.address, {0, 0}})));
            const std::string first = s.Receive(2 + 4);
            ASSERT_EQ(first.size(), 6u);
            const size_t rest = first[5] == 4 ? 16 + 2 : 4 + 2;
            const std::string bound = s.Receive(rest);
            ASSERT_EQ(bound.size(), rest);
            const uint16_t listenPort = static_cast<uint16_t>(
                static_cast<uint8_t>(bound[rest - 2]) << 8 | static_cast<uint8_t>(bound[rest - 1]));
            Socket peer = Socket::Connect(listenPort);
            const std::string second = s.Receive(2);
            EXPECT_EQ(second, asText({5, static_cast<uint8_t>(c.accepted ? 0 : 1)}));
            if (c.accepted) {
                s.Receive(first[5] == 4 ? 20 : 8);
                peer.Send("from peer");
                EXPECT_EQ(s.Receive(9), "from peer");
            } else {
                EXPECT_TRUE(peer.SeesEnd());
                EXPECT_TRUE(s.PeerClosed());
            }
        });
    }
    // Each connection ends with its exception line: 6 accepted, 2 refused.
    ASSERT_TRUE(WaitFor([&] { return Lines().size() >= 1 + 8 * 3; }));
    const auto texts = Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), tag("Exception: Peer IP mismatch")), 2);
}

// ---------------------------------------------------------------------------------------
// Real clients.

TEST_F(ProxyItemTest, CurlThroughTheItem) {
    if (!HasCurl()) GTEST_SKIP() << "curl is not installed";
    UseTestCertificate();
    struct Case {
        const char* name;
        bool http;
        int secure;
        std::string options;  // {p}: the item's port
        std::string expected;
    };
    const Case cases[] = {
        {.name = "socks 5 with a login",
         .http = false,
         .secure = 0,
         .options = "--socks5 127.0.0.1:{p} --proxy-user bob:s3cret",
         .expected = "hello"},
        {.name = "http proxy with a login",
         .http = true,
         .secure = 0,
         .options = "-x http://bob:s3cret@127.0.0.1:{p}",
         .expected = "hello"},
        {.name = "http proxy without one",
         .http = true,
         .secure = 0,
         .options = "-x http://127.0.0.1:{p} -w %{http_code}",
         .expected = "407"},
        {.name = "https proxy",
         .http = true,
         .secure = 3,
         .options = "--proxy https://bob:s3cret@127.0.0.1:{p} --proxy-insecure",
         .expected = "hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        item->IsHTTP.SetValue(c.http);
        item->Secure.SetValue(c.secure);
        item->User.SetValue("bob");
        item->Pass.SetValue("s3cret");
        Origin origin(AnswerHttp(HttpOk("hello")));
        ASSERT_TRUE(item->DoStart());
        CommandResult result;
        AsClient([&] {
            result = RunCommand("curl -s --max-time 20 " +
                                replaceAll(c.options, "{p}", std::to_string(port())) +
                                " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ 2>&1");
        });
        EXPECT_EQ(result.output, c.expected);
        item->DoStop();
    }
}

}  // namespace
