#include "proxy/ProxyServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/SocksTestSupport.h"
#include "support/LogFixture.h"

using namespace fixtures;
using namespace sockstest;

namespace {

// A port nothing listens on right now.
uint16_t FreePort(const std::string& ip = "127.0.0.1") {
    const int fd = Bound(ip);
    const uint16_t port = LocalPort(fd);
    ::close(fd);
    return port;
}

// A running item on loopback, with every log category on; the test thread is the main
// thread and pumps the log's hand-over while it waits.
class ProxyItemTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        form->HTTPSCheckBox.SetChecked(true);
        form->ErrorCheckBox.SetChecked(true);
        item.Name.SetValue("P");
        item.Host.SetValue("127.0.0.1");
        item.Port.SetValue(FreePort());
        item.Queue.SetValue(15);
        item.Buffer.SetValue(64);
        item.IsEnable.SetValue(true);
        item.IsFive.SetValue(true);
        item.IsFour.SetValue(true);
    }
    void TearDown() override {
        item.DoStop();
        LogFixture::TearDown();
    }

    uint16_t port() const { return static_cast<uint16_t>(item.Port.Value()); }
    static std::string tag(const std::string& text) { return "[P] " + text; }
    // Runs a client's steps on a thread of their own while this, the main thread, takes
    // the log lines the item's threads hand over.
    static void AsClient(const std::function<void()>& steps) {
        std::atomic<bool> done{false};
        std::thread client([&] {
            steps();
            done = true;
        });
        WaitFor([&] { return done.load(); }, 4 * Patience);
        client.join();
    }

    TProxyServer item;
};

// The SOCKS 5 greeting without a login and a CONNECT to 127.0.0.1:port.
Bytes socks5Connect(uint16_t port) {
    return concat({{5, 1, 0}, {5, 1, 0, 1, 127, 0, 0, 1}, portBytes(port)});
}

TEST_F(ProxyItemTest, SocksConnectionIsCountedAndLoggedInOrder) {
    Origin origin(echoScript());
    ASSERT_TRUE(item.DoStart());
    AsClient([&] {
        RawClient c(port());
        c.send(socks5Connect(origin.port()));
        EXPECT_EQ(c.recv(2), (Bytes{5, 0}));
        EXPECT_EQ(c.recv(10).size(), 10u);
        c.send("ping");
        EXPECT_EQ(asText(c.recv(4)), "ping");
        EXPECT_EQ(item.OnNow.Value(), 1);
        EXPECT_EQ(item.OnTot.Value(), 1);
        EXPECT_TRUE(WaitFor([&] { return item.TrafTot.Value() == 4; }));
    });
    ASSERT_TRUE(WaitFor([&] { return item.OnNow.Value() == 0 && Lines().size() >= 4; }));
    const auto texts = Texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], tag("Started"));
    EXPECT_TRUE(texts[1].starts_with(tag("Connected: 127.0.0.1:"))) << texts[1];
    EXPECT_TRUE(texts[2].starts_with(tag("Disconnected: 127.0.0.1:"))) << texts[2];
    EXPECT_EQ(texts[3], tag("Exception: Connection Closed Gracefully."));
    item.DoStop();
    EXPECT_EQ(Texts().back(), tag("Stopped"));
    EXPECT_EQ(item.OnTot.Value(), 0);
    EXPECT_EQ(item.TrafTot.Value(), 0);
}

}  // namespace
