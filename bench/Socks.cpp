// SOCKS 5 CONNECT paths: the program's own server, and microsocks for comparison when it
// is installed. Each client greets without authentication and asks for the origin.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "Child.h"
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
        : originPort_(originPort),
          port_(FreeLoopbackPort()),
          child_({program, "-i", "127.0.0.1", "-p", std::to_string(port_)}) {
        if (!child_.WaitListening(port_, std::chrono::seconds(2)))
            throw std::runtime_error("microsocks did not listen");
    }
    uint16_t Port() const override { return port_; }
    int Connect() const override { return connectThrough(port_, originPort_); }
    pid_t OwnProcess() const override { return child_.Pid(); }

private:
    uint16_t originPort_;
    uint16_t port_;
    ChildProcess child_;
};

}  // namespace

int ConnectThroughSocks5(uint16_t proxyPort, uint16_t originPort) {
    return connectThrough(proxyPort, originPort);
}

std::unique_ptr<Path> StartSocks5(uint16_t originPort) {
    return std::make_unique<SocksPath>(originPort);
}

// Null when microsocks is not installed (apt-get install microsocks).
std::unique_ptr<Path> StartMicrosocks(uint16_t originPort) {
    const std::string program = FindProgram("microsocks");
    if (program.empty()) return nullptr;
    return std::make_unique<MicrosocksPath>(program, originPort);
}
