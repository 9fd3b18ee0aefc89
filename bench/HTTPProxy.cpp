// The HTTP proxy as a path: requests towards the HTTP origin go to the proxy itself, as
// a browser sends them; every other origin is reached through a CONNECT tunnel.

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Paths.h"
#include "proxy/IdHTTPProxyServerFix.h"

int ConnectThroughHTTPProxy(uint16_t proxyPort, uint16_t originPort) {
    const int fd = ConnectLoopback(proxyPort);
    if (originPort == HttpOriginPort) return fd;
    try {
        const std::string request =
            "CONNECT 127.0.0.1:" + std::to_string(originPort) + " HTTP/1.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            throw std::runtime_error("CONNECT not sent");
        // Peeks until the empty line has come (the proxy writes the answer in one
        // piece), then takes exactly the answer: what follows it is the origin's.
        char answer[256];
        for (;;) {
            const ssize_t n = ::recv(fd, answer, sizeof answer, MSG_PEEK);
            if (n <= 0) throw std::runtime_error("no tunnel answer");
            const std::string_view seen(answer, static_cast<size_t>(n));
            if (const size_t end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
                if (!seen.starts_with("HTTP/1.0 200 ")) throw std::runtime_error("tunnel refused");
                if (::recv(fd, answer, end + 4, 0) != static_cast<ssize_t>(end + 4))
                    throw std::runtime_error("tunnel answer lost");
                break;
            }
            if (static_cast<size_t>(n) == sizeof answer)
                throw std::runtime_error("tunnel answer too long");
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

namespace {

class HTTPProxyPath : public Path {
public:
    explicit HTTPProxyPath(uint16_t originPort) : originPort_(originPort) {
        server_.Bindings = {{"127.0.0.1", 0, TIdIPVersion::Id_IPv4}};
        server_.ListenQueue = 4096;  // as the origin's: the connect-rate run must not overflow it
        server_.DefaultTransferMode = tmStreaming;  // as the proxy server item runs it
        server_.SetActive(true);
    }
    ~HTTPProxyPath() override { server_.SetActive(false); }
    uint16_t Port() const override { return server_.Bindings[0].Port; }

    int Connect() const override { return ConnectThroughHTTPProxy(Port(), originPort_); }

private:
    uint16_t originPort_;
    TIdHTTPProxyServer server_;
};

}  // namespace

std::unique_ptr<Path> StartHTTPProxy(uint16_t originPort) {
    return std::make_unique<HTTPProxyPath>(originPort);
}
