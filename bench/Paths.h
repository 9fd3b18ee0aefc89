#pragma once
// The paths the benchmark compares: the direct loopback path and the relays built on
// the socket layer. A target starts its path towards one origin port; a path that needs
// a protocol exchange before bytes flow (a proxy's greeting) does it in Connect.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Path {
public:
    virtual ~Path() = default;  // stops whatever the path started
    // Where clients connect.
    virtual uint16_t Port() const = 0;
    // A blocking socket (TCP_NODELAY) whose bytes reach the origin and back.
    virtual int Connect() const;
    // The process that runs the path with its children, when it runs in processes of its
    // own; 0: this process, without its children (the origin is one of them).
    virtual pid_t OwnProcess() const { return 0; }
    // kB of resident memory of whatever runs the path.
    long ResidentKB() const;
    // Seconds of CPU, user and system, that whatever runs the path has used so far; for
    // an own process tree, children it has reaped included. In this process the clients'
    // threads count too: a workload takes their own CPU off.
    double CPUSeconds() const;
    // Around each round of a workload on this path, for a path that accounts for them.
    virtual void RoundStarts() {}
    virtual void RoundEnds() {}
};

using Target = std::function<std::unique_ptr<Path>(uint16_t originPort)>;

struct NamedTarget {
    const char* name;  // as printed; "direct" is the reference
    Target start;      // may answer null: the target is not available here and is skipped
    bool udp = false;  // forwards UDP datagrams sent to its port (to the origin port given)
};

// Every target, "direct" first.
const std::vector<NamedTarget>& Targets();

// The origin's HTTP port, set before any path starts; paths that speak HTTP aim at it.
extern uint16_t HttpOriginPort;

// A connected loopback socket to port; raises std::runtime_error.
int ConnectLoopback(uint16_t port);

// A socket through a SOCKS 5 proxy (greeting without a login, CONNECT) to the origin;
// raises std::runtime_error.
int ConnectThroughSocks5(uint16_t proxyPort, uint16_t originPort);
// A socket through an HTTP proxy to the origin: to the proxy itself for the HTTP origin,
// as a browser sends its requests, else through a CONNECT tunnel; raises
// std::runtime_error.
int ConnectThroughHTTPProxy(uint16_t proxyPort, uint16_t originPort);

// Seconds on a clock, such as a CPU clock (CLOCK_THREAD_CPUTIME_ID).
double ClockSeconds(clockid_t clock);

// Seconds of CPU, user and system, from /proc: of a process with all its threads, or of
// the one thread given; 0 once it is gone.
double ProcCPUSeconds(pid_t pid, pid_t thread = 0);

// The program's file found along PATH or in the system folders; empty when there is none.
std::string FindProgram(const std::string& name);

// A loopback port that nobody listens on right now; raises std::runtime_error.
uint16_t FreeLoopbackPort();
