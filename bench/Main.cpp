// Load benchmark: every target against the direct loopback path, in one run. Prints one
// line per workload and target: workload, target, figure, unit, ratio to direct.
// Workloads that count CPU add a line per target for the CPU the target spent.

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Origin.h"
#include "Paths.h"
#include "Udp.h"
#include "platform/MainThread.h"

extern char** environ;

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

// The CPU a path spends while client threads load it: what runs the path uses, less the
// clients' own threads when they run in the same process.
class CPUMeter {
public:
    explicit CPUMeter(const Path& path) : path_(path), start_(path.CPUSeconds()) {}
    // Each client thread as it finishes.
    void ClientThreadEnds() {
        clientNs_ += static_cast<int64_t>(ClockSeconds(CLOCK_THREAD_CPUTIME_ID) * 1e9);
    }
    // Microseconds per unit of work done since the meter was made.
    double PerUnit(uint64_t units) const {
        double used = path_.CPUSeconds() - start_;
        if (path_.OwnProcess() == 0) used -= static_cast<double>(clientNs_.load()) * 1e-9;
        return units > 0 ? used * 1e6 / static_cast<double>(units) : 0;
    }

private:
    const Path& path_;
    double start_;
    std::atomic<int64_t> clientNs_{0};
};

// What one round of a workload found on a path.
struct Figures {
    double figure = 0;
    double cpu = 0;  // microseconds of the path's CPU per unit, for workloads that count it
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

// MB/s the origin's endless stream reaches the clients with, over all connections; and
// CPU per MB.
Figures bulk(const Path& path, int connections) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<Client>(path));
    std::atomic<uint64_t> total{0};
    CPUMeter cpu(path);
    const Clock::time_point end = Clock::now() + BulkTime;
    const Clock::time_point start = Clock::now();
    onThreads(connections, [&](int i) {
        std::vector<char> buf(256 * 1024);
        uint64_t got = 0;
        while (Clock::now() < end) got += clients[i]->Receive(buf.data(), buf.size());
        total += got;
        cpu.ClientThreadEnds();
    });
    return {static_cast<double>(total) / Seconds(Clock::now() - start).count() / 1e6,
            cpu.PerUnit(total / 1000000)};
}

// Connections per second, each a connect, a one-byte echo and a close; and CPU per
// connection.
Figures rate(const Path& path) {
    std::atomic<uint64_t> done{0};
    CPUMeter cpu(path);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + RateTime;
    onThreads(RateWorkers, [&](int) {
        while (Clock::now() < end) {
            Client client(path);
            client.Echo();
            client.Abort();
            ++done;
        }
        cpu.ClientThreadEnds();
    });
    return {static_cast<double>(done) / Seconds(Clock::now() - start).count(), cpu.PerUnit(done)};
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
// origin, its whole response, a close; and CPU per request.
Figures getRate(const Path& path) {
    const std::string request =
        "GET http://127.0.0.1:" + std::to_string(HttpOriginPort) + "/ HTTP/1.0\r\n\r\n";
    std::atomic<uint64_t> done{0};
    CPUMeter cpu(path);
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
        cpu.ClientThreadEnds();
    });
    return {static_cast<double>(done) / Seconds(Clock::now() - start).count(), cpu.PerUnit(done)};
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
    std::function<Figures(const Path&)> run;
    bool http = false;  // towards the HTTP origin
    bool udp = false;   // datagrams towards the UDP sink; only targets that forward UDP
    // The CPU line's workload name and unit, for a workload that counts CPU.
    const char* cpuName = nullptr;
    const char* cpuUnit = nullptr;
    // Runs with the clients, the paths, the origin and the peers on one CPU, so that it
    // measures the length of the path rather than where the scheduler put its threads.
    bool oneCPU = false;
};

template <typename Run>
std::function<Figures(const Path&)> figureOnly(Run run) {
    return [run](const Path& p) { return Figures{run(p)}; };
}

// Where the udp workload's datagrams end; set in main, after the origin has forked.
const UdpSink* Sink = nullptr;

// The `targets=` argument as given, and the targets it names besides direct; none: all.
std::string TargetsArgument;
std::vector<std::string> ChosenTargets;

bool chosen(const char* target) {
    return ChosenTargets.empty() || std::string_view(target) == "direct" ||
           std::find(ChosenTargets.begin(), ChosenTargets.end(), target) != ChosenTargets.end();
}

const Workload Workloads[] = {
    {"bulk1", "MB/s", 0, true, true, 5, [](const Path& p) { return bulk(p, 1); }, false, false,
     "bulk1-cpu", "us/MB"},
    {"bulk16", "MB/s", 0, true, true, 5, [](const Path& p) { return bulk(p, 16); }, false, false,
     "bulk16-cpu", "us/MB"},
    {"rate", "conn/s", 0, false, true, 5, rate, false, false, "rate-cpu", "us/conn"},
    {"pingpong", "us", 1, false, true, 5, figureOnly(pingPong), false, false, nullptr, nullptr,
     true},
    {"get", "req/s", 0, false, true, 5, getRate, true, false, "get-cpu", "us/req"},
    // The direct path holds nothing in this process: its figure is the baseline only.
    {"idle-rss", "kB", 1, false, false, 1, figureOnly(idleRSS)},
    {"udp", "dgram/s", 0, false, true, 3,
     figureOnly([](const Path& p) { return udpRate(p, *Sink); }), false, true},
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
    std::vector<std::vector<double>> figures(targets.size()), cpu(targets.size());
    std::vector<std::string> errors(targets.size());
    std::vector<char> skipped(targets.size(), false);  // not available here
    std::vector<char> left(targets.size(), false);     // not chosen: not printed either
    for (size_t t = 0; t < targets.size(); ++t) left[t] = !chosen(targets[t].name);
    for (int round = 0; round < w.rounds; ++round) {
        for (size_t t = 0; t < targets.size(); ++t) {
            if (!errors[t].empty() || skipped[t] || left[t]) continue;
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
                const Figures found = w.run(*paths[t]);
                figures[t].push_back(found.figure);
                cpu[t].push_back(found.cpu);
                paths[t]->RoundEnds();
            } catch (const std::exception& e) {
                errors[t] = e.what();
            }
        }
    }
    paths.clear();
    for (size_t t = 0; t < targets.size(); ++t)
        if (!errors[t].empty())
            std::fprintf(stderr, "%s %s: %s\n", w.name, targets[t].name, errors[t].c_str());
    const auto print = [&](const char* name, const char* unit, int decimals, bool ratio,
                           std::vector<std::vector<double>>& found) {
        double direct = 0;
        for (size_t t = 0; t < targets.size(); ++t) {
            if ((w.udp && !targets[t].udp) || left[t]) continue;  // UDP: TCP only ones
            if (!errors[t].empty() || skipped[t]) {
                std::printf("%s %s %s - -\n", name, targets[t].name,
                            skipped[t] ? "skipped" : "error");
                continue;
            }
            std::vector<double>& f = found[t];
            std::sort(f.begin(), f.end());
            const double figure = f[f.size() / 2];
            if (t == 0) direct = figure;
            std::printf("%s %s %.*f %s ", name, targets[t].name, decimals, figure, unit);
            if (ratio && direct > 0)
                std::printf("%.2f\n", figure / direct);
            else
                std::printf("-\n");
        }
    };
    print(w.name, w.unit, w.decimals, w.ratio, figures);
    // The direct path runs nothing but the clients: its CPU is the measure's floor, and a
    // ratio to it means nothing.
    if (w.cpuName) print(w.cpuName, w.cpuUnit, 1, false, cpu);
    std::fflush(stdout);
    int failures = 0;
    for (const std::string& error : errors) failures += error.empty() ? 0 : 1;
    return failures;
}

bool onOneCPU() {
    cpu_set_t cpus;
    return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1;
}

// Runs one workload in a fresh copy of this program that starts on one CPU, the last
// this process may use, as `taskset` would start it: every thread and child process it
// makes (origin, paths, peers) inherits that CPU. Answers the copy's failures.
int runOnOneCPU(const Workload& w) {
    cpu_set_t allowed, one;
    if (::pthread_getaffinity_np(::pthread_self(), sizeof allowed, &allowed) != 0)
        throw std::runtime_error("no CPU affinity");
    int cpu = CPU_SETSIZE - 1;
    while (cpu > 0 && !CPU_ISSET(cpu, &allowed)) --cpu;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    std::fprintf(stderr, "%s: on CPU %d with its origin and peers\n", w.name, cpu);
    std::fflush(stdout);  // the copy prints to the same output
    char self[] = "/proc/self/exe";
    std::string name = w.name;
    char* argv[] = {self, name.data(), TargetsArgument.empty() ? nullptr : TargetsArgument.data(),
                    nullptr};
    // A spawned process starts with the affinity of the thread that spawns it.
    pid_t copy = -1;
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    const int spawned = ::posix_spawn(&copy, self, nullptr, nullptr, argv, environ);
    ::pthread_setaffinity_np(::pthread_self(), sizeof allowed, &allowed);
    if (spawned != 0) throw std::runtime_error("the pinned copy did not start");
    int status = 0;
    while (::waitpid(copy, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int RunSoak(const OriginPorts& origin);  // Soak.cpp

// Arguments: the workloads to run (all when none), and `targets=relay,socks5` to run
// only those targets besides direct.
int main(int argc, char** argv) {
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!arg.starts_with("targets=")) {
            only.emplace_back(arg);
            continue;
        }
        TargetsArgument = arg;
        for (std::string_view names = arg.substr(8); !names.empty();) {
            const size_t comma = std::min(names.find(','), names.size());
            ChosenTargets.emplace_back(names.substr(0, comma));
            names.remove_prefix(std::min(comma + 1, names.size()));
        }
    }
    Origin origin;  // forks: before any thread
    HttpOriginPort = origin.Ports().http;
    MainThread::SetMainThread();
    raiseFileLimit();
    const UdpSink sink;
    Sink = &sink;
    int failures = 0;
    const bool pinned = onOneCPU();
    for (const Workload& w : Workloads)
        if (only.empty() || std::find(only.begin(), only.end(), w.name) != only.end())
            failures += w.oneCPU && !pinned ? runOnOneCPU(w) : runWorkload(w, origin.Ports());
    if (only.empty() || std::find(only.begin(), only.end(), "soak") != only.end())
        failures += RunSoak(origin.Ports());
    return failures == 0 ? 0 : 1;
}
