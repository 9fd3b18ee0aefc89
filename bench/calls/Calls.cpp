// One SOCKS 5 CONNECT with a 32-byte echo through the server, for counting the system
// calls the server makes for it (scripts/count-calls.sh runs it under strace).
//
// The client runs on the main thread; every other thread of this process is the
// server's. With "reset" the client ends with a reset, as the connect-rate benchmark's
// clients do, instead of shutting its side and reading the server's end. Warm-up
// connections first let the server make its threads and buffers; the measured connection
// lies between two getppid calls of the main thread, the second one made once the server
// has finished with it.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "SocksClient.h"
#include "proxy/IdSocksServerFix.h"

namespace {

// Greeting, CONNECT to the origin, 32 bytes there and back, then the client's end.
void exchange(uint16_t proxyPort, uint16_t originPort, bool reset) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(proxyPort);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect failed");
    const timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    socks5Connect(fd, originPort);
    char data[32];
    std::memset(data, 'q', sizeof data);
    sendAll(fd, data, sizeof data);
    char echo[32];
    recvExactly(fd, echo, sizeof echo);
    if (std::memcmp(data, echo, sizeof data) != 0) throw std::runtime_error("echo differs");
    if (reset) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        return;
    }
    ::shutdown(fd, SHUT_WR);
    char end;
    if (::recv(fd, &end, 1, 0) != 0) throw std::runtime_error("no end from the server");
    ::close(fd);
}

}  // namespace

// Arguments: the echo origin's port on 127.0.0.1, and "reset" for a client that resets.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "reset") != 0)) {
        std::fprintf(stderr, "usage: qv_calls ORIGIN-PORT [reset]\n");
        return 2;
    }
    const bool reset = argc == 3;
    const auto originPort = static_cast<uint16_t>(std::atoi(argv[1]));
    TIdSocksServer server;
    server.Bindings = {{"127.0.0.1", 0, TIdIPVersion::Id_IPv4}};
    server.BufferSize = 65536;
    server.SetActive(true);
    const uint16_t port = server.Bindings[0].Port;
    const auto finished = [&] {
        // Bounded: the server's thread is back in accept well within this.
        for (int i = 0; i < 500 && server.ContextCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    try {
        // Every thread that may take the measured client has served one before.
        for (int i = 0; i < 4; ++i) {
            exchange(port, originPort, reset);
            finished();
        }
        ::syscall(SYS_getppid);
        exchange(port, originPort, reset);
        finished();
        ::syscall(SYS_getppid);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv_calls: %s\n", e.what());
        return 1;
    }
    server.SetActive(false);
    return 0;
}
