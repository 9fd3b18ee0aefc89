/*
 * Gathers the benchmark's shared helpers: blocking loopback connects, a free-port probe, a lookup
 * for programs along PATH, and measures of a path's resident memory and CPU read from /proc. A
 * path that runs in processes of its own is measured over its whole process tree; otherwise this
 * process is measured. Targets builds the list of every path to compare only once, with the
 * built-in starters first and then those from ExternalTargets.
 */
#include "Paths.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

std::unique_ptr<Path> StartRelay(uint16_t originPort);          // Relay.cpp
std::unique_ptr<Path> StartHTTPProxy(uint16_t originPort);      // HTTPProxy.cpp
std::unique_ptr<Path> StartMapper(uint16_t originPort);         // Mapper.cpp
std::unique_ptr<Path> StartMapperItem(uint16_t originPort);     // Items.cpp
std::unique_ptr<Path> StartSocks5(uint16_t originPort);         // Socks.cpp
std::unique_ptr<Path> StartMicrosocks(uint16_t originPort);     // Socks.cpp
std::unique_ptr<Path> StartSocksItem(uint16_t originPort);      // Items.cpp
std::unique_ptr<Path> StartHTTPItem(uint16_t originPort);       // Items.cpp
std::unique_ptr<Path> StartProgramSocks(uint16_t originPort);   // Program.cpp
std::unique_ptr<Path> StartProgramHTTP(uint16_t originPort);    // Program.cpp
std::unique_ptr<Path> StartProgramMapper(uint16_t originPort);  // Program.cpp
std::vector<NamedTarget> ExternalTargets();                     // External.cpp

// Zero until set; paths that speak HTTP read it when they start.
uint16_t HttpOriginPort = 0;

// Blocking socket; errno is saved before close because close may change it.
int ConnectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Binding port 0 makes the kernel choose a port, which is then released at once, so another socket
// may take it before the caller binds it.
uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// Plain connect to Port(); ProgramPath overrides it with a proxy exchange when it is given one.
int Path::Connect() const { return ConnectLoopback(Port()); }

namespace {

// statm holds sizes in pages, resident second: with 4096-byte pages, 2500 resident pages give 2500
// * 4 = 10000 kB. An unreadable file leaves 0.
long statmKB(const std::string& process) {
    long pages = 0, resident = 0;
    std::ifstream("/proc/" + process + "/statm") >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Clock ticks of CPU, user and system, in a stat file of /proc, with the reaped children's
// when asked.
long long statTicks(const std::string& statFile, bool children) {
    std::ifstream file(statFile);
    std::string stat;
    std::getline(file, stat);
    // The fields after the command name, which may hold spaces and parentheses itself.
    std::istringstream fields(stat.substr(std::min(stat.rfind(')') + 1, stat.size())));
    std::string skipped;
    // The fields after ')' start at field 3, so this skips fields 3 to 13 and the next four read
    // are utime, stime, cutime and cstime (fields 14 to 17).
    for (int field = 3; field < 14; ++field) fields >> skipped;
    long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    fields >> utime >> stime >> cutime >> cstime;
    return utime + stime + (children ? cutime + cstime : 0);
}

// At 100 ticks per second, 250 ticks give 2.5 s.
double ticksToSeconds(long long ticks) {
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads the children file of the main thread's task, which lists only the children that this
// thread started.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    std::vector<pid_t> all;
    for (pid_t child; children >> child;) all.push_back(child);
    return all;
}

// Sums resident memory over the tree, so pages shared between processes count once for each
// process.
long treeKB(pid_t pid) {
    long total = statmKB(std::to_string(pid));
    for (pid_t child : childrenOf(pid)) total += treeKB(child);
    return total;
}

long long treeTicks(pid_t pid) {
    long long total = statTicks("/proc/" + std::to_string(pid) + "/stat", true);
    for (pid_t child : childrenOf(pid)) total += treeTicks(child);
    return total;
}

}  // namespace

// Without an own process, reads this process alone; the origin runs in a child process and so is
// left out.
long Path::ResidentKB() const {
    const pid_t own = OwnProcess();
    return own > 0 ? treeKB(own) : statmKB("self");
}

double Path::CPUSeconds() const {
    // CLOCK_PROCESS_CPUTIME_ID covers every thread of this process but none of its children.
    if (const pid_t own = OwnProcess(); own > 0) return ticksToSeconds(treeTicks(own));
    return ClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
}

// Reaped children are not counted; a missing file parses as 0 ticks.
double ProcCPUSeconds(pid_t pid, pid_t thread) {
    std::string file = "/proc/" + std::to_string(pid);
    if (thread > 0) file += "/task/" + std::to_string(thread);
    return ticksToSeconds(statTicks(file + "/stat", false));
}

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    // The first executable in PATH order wins; the sbin folders are tried after them.
    while (std::getline(folders, folder, ':'))
        if (const std::string file = folder + "/" + name; ::access(file.c_str(), X_OK) == 0)
            return file;
    for (const char* folder : {"/usr/sbin", "/usr/local/sbin", "/sbin"})
        if (const std::string file = std::string(folder) + "/" + name;
            ::access(file.c_str(), X_OK) == 0)
            return file;
    return {};
}

double ClockSeconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

namespace {

// Clients connect straight to the origin port; this is the reference that every other path is
// compared with.
class DirectPath : public Path {
public:
    explicit DirectPath(uint16_t originPort) : port_(originPort) {}
    uint16_t Port() const override { return port_; }

private:
    uint16_t port_;
};

}  // namespace

const std::vector<NamedTarget>& Targets() {
    // A function-local static is built once, and its initialization is thread-safe; the third
    // field marks the targets that also forward UDP.
    static const std::vector<NamedTarget> targets = [] {
        std::vector<NamedTarget> all = {
            {"direct", [](uint16_t origin) { return std::make_unique<DirectPath>(origin); }, true},
            {"relay", StartRelay},
            {"http", StartHTTPProxy},
            {"mapper", StartMapper},
            {"mapper-item", StartMapperItem, true},
            {"socks5", StartSocks5},
            {"microsocks", StartMicrosocks},
            {"socks-item", StartSocksItem},
            {"http-item", StartHTTPItem},
            {"program-socks", StartProgramSocks},
            {"program-http", StartProgramHTTP},
            {"program-mapper", StartProgramMapper, true},
        };
        // Appended after the built-in targets, so "direct" stays first.
        for (NamedTarget& external : ExternalTargets()) all.push_back(std::move(external));
        return all;
    }();
    return targets;
}
