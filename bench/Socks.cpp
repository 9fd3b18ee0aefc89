// SOCKS 5 CONNECT paths: the program's own server, and microsocks for comparison when it
// is installed. Each client greets without authentication and asks for the origin.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Paths.h"
#include "SocksClient.h"
#include "proxy/IdSocksServerFix.h"

extern char** environ;

namespace {

// The relay chunk the figures are taken with: the proxy item's default of 64 KiB.
constexpr int32_t BenchBufferSize = 65536;

// A client connected through the proxy to 127.0.0.1:originPort.
int connectThrough(uint16_t proxyPort, uint16_t originPort) {
    const int fd = ConnectLoopback(proxyPort);
    try {
        const timeval bound{5, 0};  // a stalled proxy ends the run instead of hanging it
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        socks5Connect(fd, originPort);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

class SocksPath : public Path {
public:
    explicit SocksPath(uint16_t originPort) : originPort_(originPort) {
        server_.Bindings = {{"127.0.0.1", 0, TIdIPVersion::Id_IPv4}};
        server_.ListenQueue = 4096;  // as the origin's: the connect-rate run must not overflow it
        server_.BufferSize = BenchBufferSize;
        server_.SetActive(true);
    }
    uint16_t Port() const override { return server_.Bindings[0].Port; }
    int Connect() const override { return connectThrough(Port(), originPort_); }

private:
    uint16_t originPort_;
    TIdSocksServer server_;
};

class MicrosocksPath : public Path {
public:
    MicrosocksPath(const std::string& program, uint16_t originPort)
        : originPort_(originPort), port_(FreeLoopbackPort()) {
        const std::string portText = std::to_string(port_);
        const char* argv[] = {program.c_str(), "-i", "127.0.0.1", "-p", portText.c_str(), nullptr};
        // It logs every client; the figures must stay readable.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &quiet, nullptr,
                                          const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) throw std::runtime_error("microsocks did not start");
        // Ready once it accepts; bounded.
        for (int attempt = 0;; ++attempt) {
            try {
                ::close(ConnectLoopback(port_));
                break;
            } catch (const std::runtime_error&) {
                if (attempt == 200) {
                    stop();
                    throw std::runtime_error("microsocks did not listen");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    ~MicrosocksPath() override { stop(); }
    uint16_t Port() const override { return port_; }
    int Connect() const override { return connectThrough(port_, originPort_); }
    pid_t OwnProcess() const override { return pid_; }

private:
    void stop() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    uint16_t originPort_;
    uint16_t port_;
    pid_t pid_ = -1;
};

std::string findMicrosocks() {
    for (const char* candidate : {"/usr/bin/microsocks", "/usr/local/bin/microsocks"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return {};
}

}  // namespace

int ConnectThroughSocks5(uint16_t proxyPort, uint16_t originPort) {
    return connectThrough(proxyPort, originPort);
}

std::unique_ptr<Path> StartSocks5(uint16_t originPort) {
    return std::make_unique<SocksPath>(originPort);
}

// Null when microsocks is not installed (apt-get install microsocks).
std::unique_ptr<Path> StartMicrosocks(uint16_t originPort) {
    const std::string program = findMicrosocks();
    if (program.empty()) return nullptr;
    return std::make_unique<MicrosocksPath>(program, originPort);
}
