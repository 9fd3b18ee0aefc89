// Other forwarders for comparison (socat, haproxy), each run as a child process when it
// is installed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Child.h"
#include "Paths.h"

namespace {

// Runs a forwarder as a child process on its own loopback port; it is ready once the constructor
// returns.
class ExternalPath : public Path {
public:
    ExternalPath(std::vector<std::string> args, uint16_t port, std::string configFile = {})
        : port_(port), configFile_(std::move(configFile)), child_(args) {
        // Ready once it accepts; it gets a few seconds.
        if (!child_.WaitListening(port_, std::chrono::seconds(5))) {
            // A constructor that throws runs no destructor of its own, so the config file is
            // removed here. child_ is stopped now, and its own destructor then finds nothing
            // running.
            stop();
            throw std::runtime_error(args[0] + " did not start listening");
        }
    }
    ~ExternalPath() override { stop(); }
    uint16_t Port() const override { return port_; }
    // A nonzero id tells the CPU meter that this path runs outside the bench's process, so the
    // client threads' CPU is not subtracted.
    pid_t OwnProcess() const override { return child_.Pid(); }

private:
    void stop() {
        child_.Stop();
        // Only haproxy's targets are given a config file. Any failure of remove is ignored.
        if (!configFile_.empty()) std::remove(configFile_.c_str());
    }

    uint16_t port_;
    std::string configFile_;
    ChildProcess child_;
};

}  // namespace

// Each forwarder that FindProgram finds adds a target, and one not found is left out, so the list
// may be empty. Each start function takes the origin's port and picks a fresh listening port.
std::vector<NamedTarget> ExternalTargets() {
    std::vector<NamedTarget> targets;
    if (const std::string socat = FindProgram("socat"); !socat.empty())
        targets.push_back({"socat", [socat](uint16_t origin) -> std::unique_ptr<Path> {
                               const uint16_t port = FreeLoopbackPort();
                               return std::make_unique<ExternalPath>(
                                   std::vector<std::string>{
                                       socat, "-b", "1048576",
                                       "TCP-LISTEN:" + std::to_string(port) +
                                           ",bind=127.0.0.1,reuseaddr,fork,backlog=4096,nodelay",
                                       "TCP:127.0.0.1:" + std::to_string(origin) + ",nodelay"},
                                   port);
                           }});
    if (const std::string haproxy = FindProgram("haproxy"); !haproxy.empty())
        targets.push_back(
            {"haproxy", [haproxy](uint16_t origin) -> std::unique_ptr<Path> {
                 const uint16_t port = FreeLoopbackPort();
                 // The bench's process id keeps this file name apart from that of another bench
                 // run.
                 const std::string config =
                     "/tmp/qv-bench-haproxy-" + std::to_string(::getpid()) + ".cfg";
                 // Its default threads, taking up to 64 clients per wake-up, as its users tune it.
                 std::ofstream(config) << "global\n  maxconn 8000\n  tune.maxaccept 64\n"
                                          "defaults\n  mode tcp\n  timeout connect 5s\n"
                                          "  timeout client 1m\n  timeout server 1m\n"
                                          "listen relay\n  bind 127.0.0.1:"
                                       << port << "\n  server origin 127.0.0.1:" << origin << "\n";
                 // -db keeps haproxy in the foreground, so the forked child is the process that
                 // serves and Stop signals it directly.
                 return std::make_unique<ExternalPath>(
                     std::vector<std::string>{haproxy, "-db", "-f", config}, port, config);
             }});
    return targets;
}
