#include "Paths.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

std::unique_ptr<Path> StartRelay(uint16_t originPort);      // Relay.cpp
std::unique_ptr<Path> StartHTTPProxy(uint16_t originPort);  // HTTPProxy.cpp
std::unique_ptr<Path> StartMapper(uint16_t originPort);     // Mapper.cpp
std::unique_ptr<Path> StartMapperItem(uint16_t originPort); // Items.cpp
std::unique_ptr<Path> StartSocks5(uint16_t originPort);     // Socks.cpp
std::unique_ptr<Path> StartMicrosocks(uint16_t originPort); // Socks.cpp
std::unique_ptr<Path> StartSocksItem(uint16_t originPort);  // Items.cpp
std::unique_ptr<Path> StartHTTPItem(uint16_t originPort);   // Items.cpp
std::vector<NamedTarget> ExternalTargets();                 // External.cpp

uint16_t HttpOriginPort = 0;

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

int Path::Connect() const { return ConnectLoopback(Port()); }

long Path::ResidentKB() const {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

namespace {

class DirectPath : public Path {
public:
    explicit DirectPath(uint16_t originPort) : port_(originPort) {}
    uint16_t Port() const override { return port_; }

private:
    uint16_t port_;
};

}  // namespace

const std::vector<NamedTarget>& Targets() {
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
        };
        for (NamedTarget& external : ExternalTargets()) all.push_back(std::move(external));
        return all;
    }();
    return targets;
}
