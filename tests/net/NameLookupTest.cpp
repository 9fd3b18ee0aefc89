#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/Errors.h"
#include "net/NameLookup.h"
#include "support/Fixtures.h"
#include "support/HeldLookups.h"

using namespace fixtures;

namespace {

size_t DescriptorCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

const std::string kName = "silent.example.test";
const std::string kGivenUp = "given up";

// The first address found, or how the lookup ended, read after `then` has run.
std::string lookUp(int cancelFd, bool peerCloseCancels, const std::function<void()>& then = {}) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    char address[INET_ADDRSTRLEN] = "";
    std::exception_ptr error;
    try {
        const AddressList found = NameLookup::Find(kName, "80", hints, cancelFd, peerCloseCancels);
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr,
                    address, sizeof address);
    } catch (...) {
        error = std::current_exception();
    }
    if (then) then();
    try {
        if (error) std::rethrow_exception(error);
        return address;
    } catch (const EIdConnClosedGracefully&) {
        return kGivenUp;
    } catch (const EIdResolveError& e) {
        return e.what();
    }
}

// A client's connection as the lookup sees it: the socket it may be cancelled by, and the
// client's end. A local pair, so that many of them take no ports.
struct Connection {
    int fd = -1, client = -1;

    Connection() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("no socket pair");
        fd = pair[0];
        client = pair[1];
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        ::close(fd);
        ::close(client);
    }
    // A stop or a drop.
    void Disconnect() const { ::shutdown(fd, SHUT_RDWR); }
    void ClientLeaves() const { ::shutdown(client, SHUT_WR); }
};

// A connection whose lookup runs on a thread of its own.
struct Caller {
    Connection connection;
    std::future<std::string> outcome;

    Caller() = default;
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;
    ~Caller() {
        if (outcome.valid()) outcome.wait();
    }
    void Start(bool peerCloseCancels) {
        outcome = std::async(std::launch::async, [this, peerCloseCancels] {
            return lookUp(connection.fd, peerCloseCancels);
        });
    }
    std::string Outcome() {
        return outcome.wait_for(Patience) == std::future_status::ready ? outcome.get()
                                                                       : "still waiting";
    }
};

}  // namespace

// Lookups beyond the bound wait for a place and are served in turn. Given up (a stop or a
// drop shuts the connection down, or the client leaves), those waiting never run and hold
// nothing, those running drop their answers when the system gives them, and the lookups'
// threads all end once the lookups do.
TEST(NameLookup, LookupsBeyondTheBoundWaitForAPlaceAndGivenUpThereNeverRun) {
    constexpr size_t kBound = NameLookup::kThreads;
    enum class GiveUp { No, Shutdown, PeerClose };
    struct Case {
        const char* name;
        GiveUp giveUp;
    };
    const Case cases[] = {{"served in turn", GiveUp::No},
                          {"given up by a stop or a drop", GiveUp::Shutdown},
                          {"given up as the client leaves", GiveUp::PeerClose}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool peerCloseCancels = c.giveUp == GiveUp::PeerClose;
        // A sanitizer's runtime starts a thread of its own along with the first one.
        std::thread([] {}).join();
        const size_t threads = ThreadCount();
        std::vector<std::unique_ptr<Caller>> running(kBound), waiting(kBound);
        HeldLookups lookups;  // released before the callers are waited for
        for (auto& caller : running) caller = std::make_unique<Caller>();
        for (auto& caller : waiting) caller = std::make_unique<Caller>();
        const size_t descriptors = DescriptorCount();

        for (auto& caller : running) caller->Start(peerCloseCancels);
        ASSERT_TRUE(HeldLookups::WaitRunning(kBound));
        for (auto& caller : waiting) caller->Start(peerCloseCancels);
        // Each caller holds the descriptor its answer wakes it by.
        ASSERT_TRUE(WaitFor([&] { return DescriptorCount() == descriptors + 2 * kBound; }));
        EXPECT_EQ(HeldLookups::Now().calls, kBound);
        EXPECT_LE(ThreadCount(), threads + 2 * kBound + kBound) << "a thread beyond the bound";

        std::vector<Caller*> callers;
        for (auto* group : {&running, &waiting})
            for (auto& caller : *group) callers.push_back(caller.get());
        if (c.giveUp != GiveUp::No) {
            for (Caller* caller : callers) {
                if (c.giveUp == GiveUp::Shutdown)
                    caller->connection.Disconnect();
                else
                    caller->connection.ClientLeaves();
            }
            for (Caller* caller : callers) EXPECT_EQ(caller->Outcome(), kGivenUp);
            // The running lookups' threads hold theirs until the system answers.
            EXPECT_TRUE(WaitFor([&] { return DescriptorCount() == descriptors + kBound; }))
                << "a lookup given up while waiting still holds a descriptor";
            EXPECT_EQ(HeldLookups::Now().calls, kBound) << "a lookup given up while waiting ran";
        }
        HeldLookups::Release();
        if (c.giveUp == GiveUp::No) {
            for (Caller* caller : callers) EXPECT_EQ(caller->Outcome(), "127.0.0.1");
        }
        EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threads; }));
        EXPECT_TRUE(WaitFor([&] { return DescriptorCount() == descriptors; }));
        const HeldLookups::Counts counts = HeldLookups::Now();
        EXPECT_EQ(counts.calls, c.giveUp == GiveUp::No ? 2 * kBound : kBound);
        EXPECT_EQ(counts.mostAtOnce, kBound);
    }
}

// A lookup that would not be answered, or that has no descriptor to be woken by, ends at
// once on the caller's thread without running the system's lookup, which no stop could end.
TEST(NameLookup, NoLookupRunsForAClientThatLeftOrWithoutADescriptor) {
    struct Case {
        const char* name;
        bool left;
        std::string outcome;
    };
    const Case cases[] = {
        {"client left", true, kGivenUp},
        {"no descriptor", false, "Could not resolve host \"" + kName + "\": Too many open files"}};
    // A sanitizer's runtime starts a thread of its own along with the first one, and its
    // first check of a type needs a descriptor: one lookup first, with descriptors to spare.
    std::thread([] {}).join();
    const size_t threads = ThreadCount();
    {
        const Connection connection;
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        ASSERT_TRUE(NameLookup::Find("127.0.0.1", "80", hints, connection.fd));
        ASSERT_TRUE(WaitFor([&] { return ThreadCount() == threads; }));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldLookups lookups;
        const Connection connection;
        if (c.left) connection.ClientLeaves();
        rlimit limit;
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        std::vector<int> filler;
        if (!c.left) {
            // Every number below the limit taken: the next descriptor cannot be had.
            const rlimit few{static_cast<rlim_t>(std::max(connection.fd, connection.client)) + 1,
                             limit.rlim_max};
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
            for (int fd; (fd = ::dup(connection.fd)) >= 0;) filler.push_back(fd);
        }
        // The sanitizers' checks of the error need descriptors of their own.
        const std::string outcome = lookUp(connection.fd, true, [&] {
            for (const int fd : filler) ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        });
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(HeldLookups::Now().calls, 0u);
        EXPECT_EQ(ThreadCount(), threads);
    }
}
