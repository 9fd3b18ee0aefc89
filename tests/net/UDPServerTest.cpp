#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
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
        const int room = 4 << 20;  // a whole forwarded batch arrives before the test reads
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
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

    // Every datagram queued now, without waiting.
    void Drain(std::vector<std::string>& into) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0) into.emplace_back(buf, n);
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

    // Forwards every datagram to remote, counting them in handled; one that refused picks
    // goes to port 0, which the kernel refuses.
    void ForwardTo(const Peer& remote, std::function<bool(std::string_view)> refused = nullptr) {
        server.OnUDPRead = [this, &remote, refused = std::move(refused)](
                               std::span<const uint8_t> data, const std::string&, uint16_t,
                               const TIdSocketHandle&) {
            ++handled;
            const bool refuse =
                refused && refused({reinterpret_cast<const char*>(data.data()), data.size()});
            server.Forward(server.Destination("127.0.0.1", refuse ? 0 : remote.Port()), data);
        };
    }

    TIdUDPServer server;
    std::vector<Received> got;
    size_t handled = 0;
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

// The server's socket, found by its bound port, for a test to tune what the kernel gives it.
int SocketOn(uint16_t port) {
    for (int fd = 0; fd < 1024; ++fd) {
        int type = 0;
        socklen_t typeLength = sizeof type;
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 &&
            ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port) == port)
            return fd;
    }
    return -1;
}

// Datagrams forwarded from the handler leave in order, within a batch and across batches,
// though the batches outgrow the kernel's send queue; runs of one size go as one message
// for the kernel to cut. Those the kernel refuses (port 0) in the middle, a run of them
// included, cost no other.
TEST_F(UDPServerTest, ForwardedDatagramsLeaveInOrderAndRefusedOnesCostNoOther) {
    Start("127.0.0.1");
    const int fd = SocketOn(server.Binding.Port);
    ASSERT_GE(fd, 0);
    const int smallest = 1;  // the kernel makes it its minimum, a few datagrams' worth
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    Peer sender("127.0.0.1");
    Peer remote("127.0.0.1");
    ForwardTo(remote, [](std::string_view data) { return data.starts_with("refused"); });
    // Sent in rounds of a batch and one more while the main thread does not pump, so a
    // full batch and a short one hold. Each round fits the queues at the system's usual
    // limit (net.core.rmem_max 212992): what the listener has not read yet, and what the
    // remote is sent before the test reads it. Sizes grow with the number's digits.
    std::vector<std::string> sent;
    std::vector<std::string> arrived;
    size_t refused = 0;
    const auto caughtUp = [&] {
        return fixtures::WaitFor([&] {
            remote.Drain(arrived);
            return handled == sent.size() + refused && arrived.size() == sent.size();
        });
    };
    for (int i = 0; i < 600; ++i) {
        if (i == 300 || i == 450) {
            for (int r = 0; r < (i == 300 ? 10 : 1); ++r, ++refused)
                sender.SendTo(server.Binding.Port, "refused" + std::string(20, 'r'));
        }
        sent.push_back(std::to_string(i) + std::string(20, '.'));
        sender.SendTo(server.Binding.Port, sent.back());
        if (sent.size() % 257 == 0) {
            ASSERT_TRUE(caughtUp());
        }
    }
    sent.push_back("end");
    sender.SendTo(server.Binding.Port, sent.back());
    ASSERT_TRUE(caughtUp());
    EXPECT_EQ(handled, sent.size() + refused);
    EXPECT_EQ(arrived, sent);
}

// A path narrower than the sender's datagrams makes the kernel refuse their run as one
// message yet take them one by one: only runs at least that large stop going as one
// message. A refused run of datagrams that fit any path means no offload at all, for good.
// Every datagram arrives, in order, either way.
TEST_F(UDPServerTest, ARefusedRunStopsOffloadOnlyForRunsAsLargeUnlessItsDatagramsAreSmall) {
    Start("127.0.0.1");
    Peer sender("127.0.0.1");
    Peer remote("127.0.0.1");
    ForwardTo(remote);
    // The kernel, with a path that takes segments up to refuseAbove: a message cut into
    // larger ones fails; the ones before it go to the real kernel, counted.
    size_t refuseAbove = 0;
    size_t messages = 0;
    size_t refusals = 0;
    server.SendMessages = [&](int fd, mmsghdr* m, unsigned count, int flags) {
        unsigned taken = 0;
        for (; taken < count; ++taken) {
            const cmsghdr* c = CMSG_FIRSTHDR(&m[taken].msg_hdr);
            uint16_t segment = 0;
            if (c && c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT)
                std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
            if (segment > refuseAbove) break;
        }
        if (taken == 0) {
            ++refusals;
            errno = EINVAL;
            return -1;
        }
        const int n = ::sendmmsg(fd, m, taken, flags);
        if (n > 0) messages += static_cast<size_t>(n);
        return n;
    };
    struct Phase {
        size_t size;
        size_t refuseAbove;
        bool refused;    // a run was offered and refused
        bool offloaded;  // fewer messages than datagrams
    };
    const Phase phases[] = {
        {1200, 1000, true, false},   // refused, then one by one
        {1200, 1000, false, false},  // not offered again
        {100, 1000, false, true},    // small runs still go as one message each
        {500, 0, true, false},       // a path takes 500 bytes: no offload at all
        {100, 1000, false, false},   // off for good
    };
    // Each burst is sent while the main thread does not pump, so most of it waits in the
    // kernel and one receive takes it at once: a run forms. It fits the system's usual
    // receive queue (net.core.rmem_max 212992).
    constexpr size_t kBurst = 48;
    size_t number = 0;
    for (const Phase& p : phases) {
        SCOPED_TRACE(std::to_string(p.size) + " bytes, refused above " +
                     std::to_string(p.refuseAbove));
        refuseAbove = p.refuseAbove;
        messages = refusals = handled = 0;
        std::vector<std::string> sent;
        std::vector<std::string> arrived;
        for (size_t i = 0; i < kBurst; ++i) {
            std::string d = std::to_string(number++);
            d.resize(p.size, '.');
            sent.push_back(d);
            sender.SendTo(server.Binding.Port, d);
        }
        ASSERT_TRUE(fixtures::WaitFor([&] {
            remote.Drain(arrived);
            return handled == sent.size() && arrived.size() >= sent.size();
        }));
        EXPECT_EQ(arrived, sent);
        EXPECT_EQ(refusals > 0, p.refused);
        if (p.offloaded)
            EXPECT_LT(messages, kBurst);
        else
            EXPECT_EQ(messages, kBurst);
    }
}

// Where a datagram sent from the listening socket goes: the socket itself (so it would
// come straight back), elsewhere, or nowhere the binding's family reaches.
TEST_F(UDPServerTest, DestinationKnowsTheListeningSocketItself) {
    struct Case {
        const char* bindIP;
        TIdIPVersion version;
        std::string to;
        bool ownPort;
        bool usable;
        bool listener;
    };
    const Case cases[] = {
        {"127.0.0.1", TIdIPVersion::Id_IPv4, "127.0.0.1", true, true, true},
        {"127.0.0.1", TIdIPVersion::Id_IPv4, "127.0.0.1", false, true, false},
        {"127.0.0.1", TIdIPVersion::Id_IPv4, "127.0.0.2", true, true, false},
        {"127.0.0.1", TIdIPVersion::Id_IPv4, "0.0.0.0", true, true, true},
        {"127.0.0.1", TIdIPVersion::Id_IPv4, "::1", true, false, false},
        {"0.0.0.0", TIdIPVersion::Id_IPv4, "127.0.0.2", true, true, true},
        {"0.0.0.0", TIdIPVersion::Id_IPv4, "192.0.2.1", true, true, false},
        {"::", TIdIPVersion::Id_IPv6, "127.0.0.1", true, true, true},
        {"::", TIdIPVersion::Id_IPv6, "::1", true, true, true},
        {"::1", TIdIPVersion::Id_IPv6, "::1", true, true, true},
        {"::1", TIdIPVersion::Id_IPv6, "::1", false, true, false},
        // The system would read the name only up to its NUL.
        {"127.0.0.1", TIdIPVersion::Id_IPv4, std::string("127.0.0.1\0.x", 11), true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bindIP) + " -> " + c.to + (c.ownPort ? " own port" : ""));
        TIdUDPServer s;
        s.Binding.IP = c.bindIP;
        s.Binding.IPVersion = c.version;
        s.SetActive(true);
        const uint16_t port = c.ownPort ? s.Binding.Port : s.Binding.Port ^ 1;
        const TIdUDPDestination& d = s.Destination(c.to, port);
        EXPECT_EQ(d.Length != 0, c.usable);
        EXPECT_EQ(d.Listener, c.listener);
    }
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
