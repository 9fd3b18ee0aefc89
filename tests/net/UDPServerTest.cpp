#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/Errors.h"
#include "net/UDPServer.h"
#include "platform/MainThread.h"
#include "support/Fixtures.h"

namespace {

using namespace std::chrono_literals;

// A plain UDP socket on a loopback address, playing the remote peer.
class Peer {
public:
    explicit Peer(const std::string& ip) {
        std::memset(&addr_, 0, sizeof addr_);
        if (inet_pton(AF_INET, ip.c_str(), &reinterpret_cast<sockaddr_in&>(addr_).sin_addr) == 1) {
            addr_.ss_family = AF_INET;
            len_ = sizeof(sockaddr_in);
        } else {
            EXPECT_EQ(
                inet_pton(AF_INET6, ip.c_str(), &reinterpret_cast<sockaddr_in6&>(addr_).sin6_addr),
                1);
            addr_.ss_family = AF_INET6;
            len_ = sizeof(sockaddr_in6);
        }
        fd_ = ::socket(addr_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), len_), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len_), 0);
    }
    ~Peer() { ::close(fd_); }

    uint16_t Port() const { return ntohs(reinterpret_cast<const sockaddr_in&>(addr_).sin_port); }

    void SendTo(uint16_t port, const std::string& data) {
        sockaddr_storage to = addr_;  // the server listens on the same loopback address
        reinterpret_cast<sockaddr_in&>(to).sin_port = htons(port);
        ASSERT_EQ(
            ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), len_),
            static_cast<ssize_t>(data.size()));
    }

    // One datagram and its source port, or "" and 0 after a bounded wait.
    std::pair<std::string, uint16_t> Receive() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return {"", 0};
        char buf[4096];
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) return {"", 0};
        return {std::string(buf, n), ntohs(reinterpret_cast<sockaddr_in&>(from).sin_port)};
    }

private:
    int fd_;
    sockaddr_storage addr_;
    socklen_t len_;
};

struct Received {
    std::string data;
    std::string ip;
    uint16_t port;
    bool onMain;
};

class UDPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainThread::SetMainThread();
        while (MainThread::Pump()) {
        }
        server.OnUDPRead = [this](std::span<const uint8_t> data, const std::string& ip,
                                  uint16_t port, const TIdSocketHandle& binding) {
            EXPECT_EQ(&binding, &server.Binding);
            got.push_back(
                {std::string(data.begin(), data.end()), ip, port, MainThread::IsMainThread()});
        };
    }

    void Start(const std::string& ip, TIdIPVersion version = TIdIPVersion::Id_IPv4) {
        server.Binding.IP = ip;
        server.Binding.IPVersion = version;
        server.SetActive(true);
        ASSERT_NE(server.Binding.Port, 0);
    }

    // Pumps the main thread until n datagrams have been handled, for at most 5 s.
    bool WaitFor(size_t n) {
        return fixtures::WaitFor([&] { return got.size() >= n; }, 5s);
    }

    TIdUDPServer server;
    std::vector<Received> got;
};

TEST_F(UDPServerTest, DatagramsAreCutToTheBufferAndHandedOverInOrder) {
    server.BufferSize = 16;
    Start("127.0.0.1");
    Peer peer("127.0.0.1");
    // All are sent before the main thread pumps, so all but the first queue up and go
    // over in batches.
    std::vector<std::string> sent = {std::string(40, 'x') + "tail", "short", "",
                                     std::string(16, 'y')};
    for (int i = 0; i < 50; ++i) sent.push_back(std::to_string(i));
    sent.insert(sent.end(), {std::string(17, 'z'), "", std::string(3000, 'w')});
    for (const auto& d : sent) peer.SendTo(server.Binding.Port, d);
    ASSERT_TRUE(WaitFor(sent.size()));

    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i].data, sent[i].substr(0, 16)) << i;
    for (const auto& r : got) {
        EXPECT_EQ(r.ip, "127.0.0.1");
        EXPECT_EQ(r.port, peer.Port());
        EXPECT_TRUE(r.onMain);
    }
}

TEST_F(UDPServerTest, HandlerExceptionIsDroppedAndTheNextDatagramArrives) {
    int calls = 0;
    server.OnUDPRead = [&](std::span<const uint8_t> data, const std::string&, uint16_t,
                           const TIdSocketHandle&) {
        ++calls;
        if (calls == 1) throw std::runtime_error("handler failed");
        got.push_back({std::string(data.begin(), data.end()), "", 0, true});
    };
    Start("127.0.0.1");
    Peer peer("127.0.0.1");
    peer.SendTo(server.Binding.Port, "first");
    peer.SendTo(server.Binding.Port, "second");
    ASSERT_TRUE(WaitFor(1));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(got[0].data, "second");
    EXPECT_FALSE(MainThread::Pump());  // nothing left over, no error escaped
}

struct FamilyCase {
    const char* bindIP;
    TIdIPVersion version;
    const char* peerIP;  // also the sender text the handler must see
};

class UDPServerFamilyTest : public UDPServerTest,
                            public ::testing::WithParamInterface<FamilyCase> {};

// The sender is reported as the socket sees it (an IPv4 sender of a dual-stack binding as
// plain IPv4), and a reply to that text leaves from the listening port.
TEST_P(UDPServerFamilyTest, ReportsTheSenderAndRepliesFromTheListeningSocket) {
    const FamilyCase c = GetParam();
    Start(c.bindIP, c.version);
    Peer peer(c.peerIP);
    peer.SendTo(server.Binding.Port, "ping");
    ASSERT_TRUE(WaitFor(1));
    EXPECT_EQ(got[0].ip, c.peerIP);
    EXPECT_EQ(got[0].port, peer.Port());

    const std::string reply = "pong";
    server.SendBuffer(got[0].ip, got[0].port,
                      std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    const auto [data, fromPort] = peer.Receive();
    EXPECT_EQ(data, reply);
    EXPECT_EQ(fromPort, server.Binding.Port);
}

INSTANTIATE_TEST_SUITE_P(Families, UDPServerFamilyTest,
                         ::testing::Values(FamilyCase{"127.0.0.1", TIdIPVersion::Id_IPv4,
                                                      "127.0.0.1"},
                                           FamilyCase{"::1", TIdIPVersion::Id_IPv6, "::1"},
                                           FamilyCase{"::", TIdIPVersion::Id_IPv6, "127.0.0.1"}));

TEST_F(UDPServerTest, SendBufferRejectsAnAddressOfTheOtherFamily) {
    Start("127.0.0.1");
    const uint8_t byte = 0;
    EXPECT_THROW(server.SendBuffer("::1", 9, std::span(&byte, 1)), EIdSocketError);
}

// Opens once a hand-over is posted to the main thread, so a test can tell that the
// listener is blocked in one while nobody pumps.
class PostWatch {
public:
    PostWatch() {
        MainThread::SetWakeup([posted = posted_] { posted->Open(); });
    }
    ~PostWatch() { MainThread::SetWakeup(nullptr); }

    bool WaitForPost() { return posted_->Wait(); }

private:
    std::shared_ptr<fixtures::Latch> posted_ = std::make_shared<fixtures::Latch>();
};

TEST_F(UDPServerTest, DeactivationWhileDatagramsFlowEndsTheListenerAndFreesThePort) {
    Start("127.0.0.1");
    const uint16_t port = server.Binding.Port;
    std::atomic<bool> stop{false};
    std::thread sender;
    {
        PostWatch counter;
        sender = std::thread([&] {
            Peer peer("127.0.0.1");
            for (int i = 0; i < 1000000 && !stop; ++i) peer.SendTo(port, "flood");
        });
        // The listener now waits for the main thread to take a batch, and more keep coming.
        ASSERT_TRUE(counter.WaitForPost());
        server.SetActive(false);
    }
    EXPECT_FALSE(server.Active());
    MainThread::Pump();
    EXPECT_TRUE(got.empty());  // nothing reaches the owner once deactivation has begun
    stop = true;
    sender.join();

    // The port is free again, and the server can be started anew on it.
    server.SetActive(true);
    EXPECT_EQ(server.Binding.Port, port);
    Peer peer("127.0.0.1");
    peer.SendTo(port, "again");
    ASSERT_TRUE(WaitFor(1));
    EXPECT_EQ(got.back().data, "again");
}

TEST_F(UDPServerTest, ActivationFailureRaisesCouldNotBind) {
    Start("127.0.0.1");
    struct Case {
        const char* ip;
        TIdIPVersion version;
        bool samePort;
    };
    for (const Case& c :
         {Case{.ip = "127.0.0.1", .version = TIdIPVersion::Id_IPv4, .samePort = true},
          Case{.ip = "0.0.0.0", .version = TIdIPVersion::Id_IPv4, .samePort = true},
          Case{.ip = "::1", .version = TIdIPVersion::Id_IPv4, .samePort = false},
          Case{.ip = "127.0.0.1", .version = TIdIPVersion::Id_IPv6, .samePort = false}}) {
        TIdUDPServer other;
        other.Binding.IP = c.ip;
        other.Binding.IPVersion = c.version;
        other.Binding.Port = c.samePort ? server.Binding.Port : 0;
        EXPECT_THROW(other.SetActive(true), EIdCouldNotBindSocket) << c.ip;
        EXPECT_FALSE(other.Active());
    }
}

}  // namespace
