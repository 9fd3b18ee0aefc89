// Other forwarders for comparison (socat, haproxy), each run as a child process when it
// is installed.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Paths.h"

namespace {

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (const std::string file = folder + "/" + name; ::access(file.c_str(), X_OK) == 0)
            return file;
    for (const char* folder : {"/usr/sbin", "/usr/local/sbin", "/sbin"})
        if (const std::string file = std::string(folder) + "/" + name;
            ::access(file.c_str(), X_OK) == 0)
            return file;
    return {};
}

class ExternalPath : public Path {
public:
    ExternalPath(std::vector<std::string> args, uint16_t port, std::string configFile = {})
        : port_(port), configFile_(std::move(configFile)) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        child_ = ::fork();
        if (child_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (child_ < 0) throw std::runtime_error("fork failed");
        // Ready once it accepts; it gets a few seconds.
        for (int attempt = 0; attempt < 500; ++attempt) {
            try {
                ::close(ConnectLoopback(port_));
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        stop();
        throw std::runtime_error(args[0] + " did not start listening");
    }
    ~ExternalPath() override { stop(); }
    uint16_t Port() const override { return port_; }
    pid_t OwnProcess() const override { return child_; }

private:
    void stop() {
        if (child_ > 0) {
            ::kill(child_, SIGTERM);
            ::waitpid(child_, nullptr, 0);
            child_ = -1;
        }
        if (!configFile_.empty()) std::remove(configFile_.c_str());
    }

    pid_t child_ = -1;
    uint16_t port_;
    std::string configFile_;
};

}  // namespace

std::vector<NamedTarget> ExternalTargets() {
    std::vector<NamedTarget> targets;
    if (const std::string socat = findProgram("socat"); !socat.empty())
        targets.push_back({"socat", [socat](uint16_t origin) -> std::unique_ptr<Path> {
            const uint16_t port = FreeLoopbackPort();
            return std::make_unique<ExternalPath>(
                std::vector<std::string>{
                    socat, "-b", "1048576", "TCP-LISTEN:" + std::to_string(port) +
                               ",bind=127.0.0.1,reuseaddr,fork,backlog=4096,nodelay",
                    "TCP:127.0.0.1:" + std::to_string(origin) + ",nodelay"},
                port);
        }});
    if (const std::string haproxy = findProgram("haproxy"); !haproxy.empty())
        targets.push_back({"haproxy", [haproxy](uint16_t origin) -> std::unique_ptr<Path> {
            const uint16_t port = FreeLoopbackPort();
            const std::string config =
                "/tmp/qv-bench-haproxy-" + std::to_string(::getpid()) + ".cfg";
            // Its default threads, taking up to 64 clients per wake-up, as its users tune it.
            std::ofstream(config) << "global\n  maxconn 8000\n  tune.maxaccept 64\n"
                                     "defaults\n  mode tcp\n  timeout connect 5s\n"
                                     "  timeout client 1m\n  timeout server 1m\n"
                                     "listen relay\n  bind 127.0.0.1:"
                                  << port << "\n  server origin 127.0.0.1:" << origin << "\n";
            return std::make_unique<ExternalPath>(
                std::vector<std::string>{haproxy, "-db", "-f", config}, port, config);
        }});
    return targets;
}
