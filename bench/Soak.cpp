// The soak workload: hard use of the proxy and mapper paths rather than speed. Per path:
// 2000 idle connections opened one after another, 10000 connect/echo/close cycles, then a
// stop with 500 connections open. It prints the time to open the 2000, the path's
// descriptors and threads before, at the peak and after (once back at the idle pool's
// baseline, with the time that took), the cycles' rate and the stop's duration.

#include <dirent.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Origin.h"
#include "Paths.h"

std::unique_ptr<Path> StartMapperItem(uint16_t originPort);  // Items.cpp
std::unique_ptr<Path> StartSocksItem(uint16_t originPort);   // Items.cpp
std::unique_ptr<Path> StartHTTPItem(uint16_t originPort);    // Items.cpp

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int IdleCount = 2000;
constexpr int Cycles = 10000;
constexpr int CycleWorkers = 16;
constexpr int OpenAtStop = 500;
constexpr auto SettleLimit = std::chrono::seconds(10);
// The TCP server keeps up to this many connection threads idle for later clients; they
// hold no descriptor.
constexpr long IdlePoolThreads = 64;

size_t entriesIn(const char* dir) {
    size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// The process's descriptors and threads, less the clients' own sockets and the main
// thread: what the path holds.
struct Held {
    long fds = 0, threads = 0;
};

Held heldBy(size_t clientSockets) {
    // One descriptor is the directory listing itself.
    return {static_cast<long>(entriesIn("/proc/self/fd")) - 1 - static_cast<long>(clientSockets),
            static_cast<long>(entriesIn("/proc/self/task")) - 1};
}

// A client through the path that has echoed one byte, so the whole chain is up.
class Client {
public:
    explicit Client(const Path& path) : fd_(path.Connect()) {
        const timeval bound{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        char c = 'x';
        if (::send(fd_, &c, 1, MSG_NOSIGNAL) != 1 || ::recv(fd_, &c, 1, 0) != 1) {
            ::close(fd_);
            throw std::runtime_error("the path did not echo");
        }
    }
    ~Client() { ::close(fd_); }  // an ordinary close: a FIN
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Ends with a reset instead: tens of thousands of connections in TIME_WAIT would use
    // up the loopback's ports.
    void Abort() const {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }

private:
    int fd_;
};

// Waits until the path is back at the idle pool's baseline: the descriptors it held at the
// start, and no more threads than the idle pool keeps. Answers the seconds that took (the
// limit when it never got there).
double settle(const Held& start) {
    const Clock::time_point t0 = Clock::now();
    while (Clock::now() - t0 < SettleLimit) {
        const Held now = heldBy(0);
        if (now.fds <= start.fds && now.threads <= start.threads + IdlePoolThreads) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Seconds(Clock::now() - t0).count();
}

void print(const char* name, const char* target, const std::string& figure, const char* unit) {
    std::printf("%s %s %s %s -\n", name, target, figure.c_str(), unit);
}

std::string triple(long before, long peak, long after) {
    return std::to_string(before) + "/" + std::to_string(peak) + "/" + std::to_string(after);
}

void soak(const char* target, Target start, uint16_t echoPort) {
    std::unique_ptr<Path> path = start(echoPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the idle pool comes up
    const Held before = heldBy(0);

    std::vector<std::unique_ptr<Client>> clients;
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < IdleCount; ++i) clients.push_back(std::make_unique<Client>(*path));
    const double openSeconds = Seconds(Clock::now() - t0).count();
    const Held peak = heldBy(clients.size());
    clients.clear();
    const double idleSettle = settle(before);

    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < CycleWorkers; ++w)
        workers.emplace_back([&] {
            try {
                while (next++ < Cycles) Client(*path).Abort();
            } catch (const std::exception&) {
                failed = true;
            }
        });
    for (std::thread& w : workers) w.join();
    if (failed) throw std::runtime_error("a connect/close cycle failed");
    const double cycleRate = Cycles / Seconds(Clock::now() - t0).count();
    const double cycleSettle = settle(before);
    const Held after = heldBy(0);

    for (int i = 0; i < OpenAtStop; ++i) clients.push_back(std::make_unique<Client>(*path));
    t0 = Clock::now();
    path.reset();
    const double stopMs = Seconds(Clock::now() - t0).count() * 1e3;
    clients.clear();

    char text[32];
    std::snprintf(text, sizeof text, "%.2f", openSeconds);
    print("soak-open2000", target, text, "s");
    print("soak-fds", target, triple(before.fds, peak.fds, after.fds), "fd");
    print("soak-threads", target, triple(before.threads, peak.threads, after.threads), "threads");
    std::snprintf(text, sizeof text, "%.2f/%.2f", idleSettle, cycleSettle);
    print("soak-settle", target, text, "s");
    std::snprintf(text, sizeof text, "%.0f", cycleRate);
    print("soak-cycles", target, text, "conn/s");
    std::snprintf(text, sizeof text, "%.0f", stopMs);
    print("soak-stop500", target, text, "ms");
    std::fflush(stdout);
}

}  // namespace

int RunSoak(const OriginPorts& origin) {
    const struct {
        const char* name;
        Target start;
    } targets[] = {{"socks-item", StartSocksItem},
                   {"http-item", StartHTTPItem},
                   {"mapper-item", StartMapperItem}};
    int failures = 0;
    for (const auto& t : targets) {
        try {
            soak(t.name, t.start, origin.echo);
        } catch (const std::exception& e) {
            ++failures;
            std::printf("soak %s error - -\n", t.name);
            std::fprintf(stderr, "soak %s: %s\n", t.name, e.what());
        }
    }
    return failures;
}
