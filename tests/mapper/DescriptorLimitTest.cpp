// A port mapper that runs out of descriptors serves again, with its idle thread pool
// alone left, as soon as descriptors are free. The mapper runs in a process of its own
// (limited_mapper) so that the test's clients do not count against its limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/Origin.h"

using namespace fixtures;

namespace {

// The limited mapper process; it stops when this object goes.
class LimitedMapper {
public:
    LimitedMapper(int descriptors, uint16_t ownPort, uint16_t remotePort) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const std::string args[] = {std::to_string(descriptors), std::to_string(ownPort),
                                    std::to_string(remotePort)};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(LIMITED_MAPPER, LIMITED_MAPPER, args[0].c_str(), args[1].c_str(),
                    args[2].c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~LimitedMapper() {
        ::close(input_);  // asks it to stop
        ::close(output_);
        if (!WaitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LimitedMapper(const LimitedMapper&) = delete;
    LimitedMapper& operator=(const LimitedMapper&) = delete;

    // Whether it listens, as it says within the patience.
    bool Ready() {
        pollfd p{output_, POLLIN, 0};
        char line[6] = {};
        return ::poll(&p, 1, static_cast<int>(Patience.count())) == 1 &&
               ::read(output_, line, 5) == 5 && std::string(line) == "ready";
    }
    int Threads() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
        return -1;
    }
    int Descriptors() const {
        std::error_code ec;
        int n = 0;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec),
             end;
             !ec && it != end; it.increment(ec))
            ++n;
        return n;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
};

// The idle connection threads a server keeps after a burst, at the most.
constexpr int kIdlePool = 64;

// A mapper with 256 descriptors forwarding to an echoing origin, and a burst of clients
// that need far more: two descriptors each.
class DescriptorLimitTest : public ::testing::Test {
protected:
    static constexpr int kLimit = 256;

    void SetUp() override {
#ifdef LIMITED_MAPPER_UNCHECKABLE
        GTEST_SKIP() << "the sanitizer's vptr check needs descriptors the mapper has not got";
#endif
        ASSERT_TRUE(mapper.Ready());
        threadsBefore = mapper.Threads();
        descriptorsBefore = mapper.Descriptors();
    }
    // Opens the burst, each client sending "ping", and waits until the mapper has no
    // descriptor left.
    void Burst() {
        for (int i = 0; i < 400; ++i) {
            burst.push_back(Socket::Connect(port));
            burst.back().Send("ping");
        }
        ASSERT_TRUE(WaitFor([&] { return mapper.Descriptors() >= kLimit - 1; }));
    }

    Origin origin{Origin::Echo};
    const uint16_t port = UnusedPort();
    LimitedMapper mapper{kLimit, port, origin.Port()};
    int threadsBefore = 0, descriptorsBefore = 0;
    std::vector<Socket> burst;
};

}  // namespace

// The checks a user makes once the burst has gone: clients are served again, and the
// threads are back to the idle pool.
TEST_F(DescriptorLimitTest, ServesAgainWithItsIdlePoolOnceTheBurstHasGone) {
    ASSERT_NO_FATAL_FAILURE(Burst());
    burst.clear();
    ASSERT_TRUE(WaitFor([&] { return mapper.Descriptors() <= descriptorsBefore; }));

    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        Socket client = Socket::Connect(port);
        client.Send("ping");
        EXPECT_EQ(client.ReadExactly(4), "ping");
    }
    EXPECT_TRUE(WaitFor([&] { return mapper.Threads() <= threadsBefore + kIdlePool; }))
        << mapper.Threads() << " threads";
}

// No client of the burst is dropped for want of a descriptor, whether it waits to be
// accepted or to be connected onwards: each is served once others have gone. The clients
// go as their answers come: one read out of turn would keep those served before it, and
// the descriptors they hold, from going.
TEST_F(DescriptorLimitTest, ClientsBeyondTheLimitAreServedInTurn) {
    ASSERT_NO_FATAL_FAILURE(Burst());
    for (size_t left = burst.size(); left > 0;) {
        std::vector<pollfd> open;
        std::vector<Socket*> owners;
        for (Socket& s : burst) {
            if (s.fd() < 0) continue;
            open.push_back({s.fd(), POLLIN, 0});
            owners.push_back(&s);
        }
        ASSERT_GT(::poll(open.data(), open.size(), static_cast<int>(Patience.count())), 0)
            << left << " clients never answered";
        for (size_t i = 0; i < open.size(); ++i) {
            if (!open[i].revents) continue;
            ASSERT_EQ(owners[i]->ReadExactly(4), "ping");
            owners[i]->Close();
            --left;
        }
    }
}
