// Load benchmark: every target against the direct loopback path, in one run. Prints one
// line per workload and target: workload, target, figure, unit, ratio to direct.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Origin.h"
#include "Paths.h"
#include "Udp.h"
#include "platform/MainThread.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Per round; every workload but idle-rss runs five rounds on each target.
constexpr auto BulkTime = std::chrono::milliseconds(600);
constexpr auto RateTime = std::chrono::milliseconds(600);
constexpr auto PingPongTime = std::chrono::milliseconds(300);
constexpr int RateWorkers = 32;
constexpr int IdleConnections = 1000;

// A client socket that closes itself; reads give up after a few seconds, so a stalled
// path ends the run with an error instead of hanging it.
class Client {
public:
    explicit Client(const Path& path) : fd_(path.Connect()) {
        const timeval bound{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    ~Client() { ::close(fd_); }
    // Ends with a reset: tens of thousands of connections in TIME_WAIT would slow every
    // later connect on loopback, and the targets measured later most.
    void Abort() const {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    size_t Receive(char* buf, size_t n) const {
        const ssize_t got = ::recv(fd_, buf, n, 0);
        if (got <= 0) throw std::runtime_error("the path ended or stalled");
        return static_cast<size_t>(got);
    }
    void Send(const char* data, size_t n) const {
        if (::send(fd_, data, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            throw std::runtime_error("send failed");
    }
    void Echo() const {  // one byte there and back
        char c = 'x';
        Send(&c, 1);
        Receive(&c, 1);
    }

private:
    int fd_;
};

// Runs fn on n threads at once and rethrows the first error.
void onThreads(int n, const std::function<void(int)>& fn) {
    std::vector<std::thread> threads;
    std::exception_ptr error;
    std::atomic<bool> failed{false};
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            try {
                fn(i);
            } catch (...) {
                if (!failed.exchange(true)) error = std::current_exception();
            }
        });
    for (auto& t : threads) t.join();
    if (error) std::rethrow_exception(error);
}

// MB/s the origin's endless stream reaches the clients with, over all connections.
double bulk(const Path& path, int connections) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<Client>(path));
    std::atomic<uint64_t> total{0};
    const Clock::time_point end = Clock::now() + BulkTime;
    const Clock::time_point start = Clock::now();
    onThreads(connections, [&](int i) {
        std::vector<char> buf(256 * 1024);
        uint64_t got = 0;
        while (Clock::now() < end) got += clients[i]->Receive(buf.data(), buf.size());
        total += got;
    });
    return static_cast<double>(total) / Seconds(Clock::now() - start).count() / 1e6;
}

// Connections per second, each a connect, a one-byte echo and a close.
double rate(const Path& path) {
    std::atomic<uint64_t> done{0};
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + RateTime;
    onThreads(RateWorkers, [&](int) {
        while (Clock::now() < end) {
            Client client(path);
            client.Echo();
            client.Abort();
            ++done;
        }
    });
    return static_cast<double>(done) / Seconds(Clock::now() - start).count();
}

// Microseconds per one-byte round trip on one connection.
double pingPong(const Path& path) {
    Client client(path);
    client.Echo();
    uint64_t trips = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + PingPongTime;
    while (Clock::now() < end) {
        client.Echo();
        ++trips;
    }
    return Seconds(Clock::now() - start).count() * 1e6 / static_cast<double>(trips);
}

// Requests per second, each on a new connection: an absolute-URI GET to the HTTP
// origin, its whole response, a close.
double getRate(const Path& path) {
    const std::string request =
        "GET http://127.0.0.1:" + std::to_string(HttpOriginPort) + "/ HTTP/1.0\r\n\r\n";
    std::atomic<uint64_t> done{0};
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + RateTime;
    onThreads(RateWorkers, [&](int) {
        char buf[512];
        while (Clock::now() < end) {
            Client client(path);
            client.Send(request.data(), request.size());
            std::string response;
            while (!response.ends_with("hello")) {
                const size_t n = client.Receive(buf, sizeof buf);
                response.append(buf, n);
            }
            client.Abort();
            ++done;
        }
    });
    return static_cast<double>(done) / Seconds(Clock::now() - start).count();
}

// kB of the path's resident memory per idle connection that has echoed once.
double idleRSS(const Path& path) {
    // Idle connections give their buffer pages back after a short quiet spell; let the
    // other paths' connections settle first, and measure these once they are idle too.
    constexpr auto settle = std::chrono::milliseconds(200);
    ::malloc_trim(0);
    std::this_thread::sleep_for(settle);
    const long before = path.ResidentKB();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < IdleConnections; ++i) {
        clients.push_back(std::make_unique<Client>(path));
        clients.back()->Echo();
    }
    std::this_thread::sleep_for(settle);
    const long after = path.ResidentKB();
    return static_cast<double>(after - before) / IdleConnections;
}

struct Workload {
    const char* name;
    const char* unit;
    int decimals;
    bool fromSource;  // the origin's endless stream, else its echo
    bool ratio;       // whether a ratio to direct means anything
    int rounds;
    std::function<double(const Path&)> run;
    bool http = false;  // towards the HTTP origin
    bool udp = false;   // datagrams towards the UDP sink; only targets that forward UDP
};

// Where the udp workload's datagrams end; set in main, after the origin has forked.
const UdpSink* Sink = nullptr;

const Workload Workloads[] = {
    {"bulk1", "MB/s", 0, true, true, 5, [](const Path& p) { return bulk(p, 1); }},
    {"bulk16", "MB/s", 0, true, true, 5, [](const Path& p) { return bulk(p, 16); }},
    {"rate", "conn/s", 0, false, true, 5, rate},
    {"pingpong", "us", 1, false, true, 5, pingPong},
    {"get", "req/s", 0, false, true, 5, getRate, true},
    // The direct path holds nothing in this process: its figure is the baseline only.
    {"idle-rss", "kB", 1, false, false, 1, idleRSS},
    {"udp", "dgram/s", 0, false, true, 3, [](const Path& p) { return udpRate(p, *Sink); }, false,
     true},
};

void raiseFileLimit() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// One workload on every target: the targets take turns, round after round, so that a
// change in the machine's load meets all of them alike; each figure is its median.
int runWorkload(const Workload& w, const OriginPorts& origin) {
    const std::vector<NamedTarget>& targets = Targets();
    std::vector<std::unique_ptr<Path>> paths(targets.size());
    std::vector<std::vector<double>> figures(targets.size());
    std::vector<std::string> errors(targets.size());
    std::vector<char> skipped(targets.size(), false);  // not available here
    for (int round = 0; round < w.rounds; ++round) {
        for (size_t t = 0; t < targets.size(); ++t) {
            if (!errors[t].empty() || skipped[t]) continue;
            if (w.udp && !targets[t].udp) {
                skipped[t] = true;
                continue;
            }
            try {
                if (!paths[t])
                    paths[t] = targets[t].start(w.udp          ? Sink->Port()
                                                : w.http       ? origin.http
                                                : w.fromSource ? origin.source
                                                               : origin.echo);
                if (!paths[t]) {
                    skipped[t] = true;
                    continue;
                }
                paths[t]->RoundStarts();
                figures[t].push_back(w.run(*paths[t]));
                paths[t]->RoundEnds();
            } catch (const std::exception& e) {
                errors[t] = e.what();
            }
        }
    }
    paths.clear();
    int failures = 0;
    double direct = 0;
    for (size_t t = 0; t < targets.size(); ++t) {
        if (w.udp && !targets[t].udp) continue;  // TCP only: nothing to compare
        if (!errors[t].empty()) {
            ++failures;
            std::printf("%s %s error - -\n", w.name, targets[t].name);
            std::fprintf(stderr, "%s %s: %s\n", w.name, targets[t].name, errors[t].c_str());
            continue;
        }
        if (skipped[t]) {
            std::printf("%s %s skipped - -\n", w.name, targets[t].name);
            continue;
        }
        std::vector<double>& f = figures[t];
        std::sort(f.begin(), f.end());
        const double figure = f[f.size() / 2];
        if (t == 0) direct = figure;
        std::printf("%s %s %.*f %s ", w.name, targets[t].name, w.decimals, figure, w.unit);
        if (w.ratio && direct > 0)
            std::printf("%.2f\n", figure / direct);
        else
            std::printf("-\n");
    }
    std::fflush(stdout);
    return failures;
}

}  // namespace

int RunSoak(const OriginPorts& origin);  // Soak.cpp

// Arguments: the workloads to run (all when none).
int main(int argc, char** argv) {
    const std::vector<std::string> only(argv + 1, argv + argc);
    Origin origin;  // forks: before any thread
    HttpOriginPort = origin.Ports().http;
    MainThread::SetMainThread();
    raiseFileLimit();
    const UdpSink sink;
    Sink = &sink;
    int failures = 0;
    for (const Workload& w : Workloads)
        if (only.empty() || std::find(only.begin(), only.end(), w.name) != only.end())
            failures += runWorkload(w, origin.Ports());
    if (only.empty() || std::find(only.begin(), only.end(), "soak") != only.end())
        failures += RunSoak(origin.Ports());
    return failures == 0 ? 0 : 1;
}
