/*
 * Runs the benchmark's origin servers in a forked child process. There are three loopback ports:
 * an endless source, an echo and a fixed HTTP reply. Each port gets one SO_REUSEPORT listener per
 * thread, and each of four threads serves its own three listeners with an epoll loop. The child
 * sends the ports it bound back over one pipe and lives until the parent closes the other, the
 * control pipe. The constructor blocks until the ports arrive; the destructor closes the control
 * pipe and reaps the child.
 */
#include "Origin.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Listeners per port and serving threads; the kernel spreads one port's connections over its
// listeners.
constexpr int OriginThreads = 4;
// Bytes per recv and per send to a source client.
constexpr size_t Chunk = 256 * 1024;

enum Kind : uint64_t { ListenSource, ListenEcho, ListenHttp, SourceClient, EchoClient, HttpClient };

// Packs fd and kind into one epoll word with kind in the low three bits (values 0 to 5 fit): fd 9
// with EchoClient (4) gives 9<<3|4 = 76, and 76>>3 = 9, 76&7 = 4.
uint64_t tag(int fd, Kind kind) { return static_cast<uint64_t>(fd) << 3 | kind; }

// Requests are small and come in one piece on loopback, so any input is one request.
constexpr char HttpResponse[] = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// Reads errno while building the message, so it must be called right after the failing call.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("origin: ") + what + ": " + std::strerror(errno));
}

// A loopback listener that shares its port with the other origin threads.
int listenOn(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With port 0 the kernel picks a port and getsockname writes it back into port, so the later
    // calls for the same port bind that one and share it.
    a.sin_port = htons(port);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        fail("listen");
    port = ntohs(a.sin_port);
    return fd;
}

// Sends all n bytes on a non-blocking socket. On EAGAIN it waits up to a second for room and
// retries; any other error drops the rest, and the hangup event later closes the socket.
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void echoBack(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EAGAIN) return;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        data += sent;
        n -= static_cast<size_t>(sent);
    }
}

void serve(int sourceListen, int echoListen, int httpListen) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    auto add = [ep](int fd, Kind kind, uint32_t events) {
        epoll_event e{events, {}};
        e.data.u64 = tag(fd, kind);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    };
    add(sourceListen, ListenSource, EPOLLIN);
    add(echoListen, ListenEcho, EPOLLIN);
    add(httpListen, ListenHttp, EPOLLIN);
    // One buffer per thread, filled with 'x', for both receiving and sending.
    std::vector<char> buffer(Chunk, 'x');
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(ep, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = static_cast<int>(events[i].data.u64 >> 3);
            const auto kind = static_cast<Kind>(events[i].data.u64 & 7);
            const uint32_t what = events[i].events;
            // Listeners are non-blocking, so accepting until it fails takes every pending
            // connection in one wakeup.
            if (kind == ListenSource || kind == ListenEcho || kind == ListenHttp) {
                for (;;) {
                    const int client =
                        ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0) break;
                    const int on = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    // Source clients watch EPOLLOUT, which is level-triggered and fires whenever
                    // there is room, so each wakeup sends another Chunk. Echo clients have no
                    // EPOLLRDHUP and find their end when recv answers 0.
                    if (kind == ListenSource)
                        add(client, SourceClient, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
                    else if (kind == ListenEcho)
                        add(client, EchoClient, EPOLLIN);
                    else
                        add(client, HttpClient, EPOLLIN | EPOLLRDHUP);
                }
                continue;
            }
            bool done = (what & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
            if (!done && (what & EPOLLIN)) {
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (got == 0 || (got < 0 && errno != EAGAIN))
                    done = true;
                else if (got > 0 && kind == EchoClient)
                    echoBack(fd, buffer.data(), static_cast<size_t>(got));
                else if (got > 0 && kind == HttpClient)
                    echoBack(fd, HttpResponse, sizeof HttpResponse - 1);
            }
            if (!done && (what & EPOLLOUT) && kind == SourceClient) {
                if (::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN)
                    done = true;
            }
            if (done) {
                // The client has gone; a reset rather than a FIN leaves no TIME_WAIT
                // behind to slow down the connects of the paths measured after.
                const linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(fd);  // also leaves the epoll set
            }
        }
    }
}

// PR_SET_PDEATHSIG kills the child when the parent dies, so the origin never outlives the
// benchmark. Each thread gets one listener of each port.
void runChild(int portsOut, int control) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    OriginPorts ports;
    int sources[OriginThreads], echoes[OriginThreads], https[OriginThreads];
    for (int i = 0; i < OriginThreads; ++i) {
        sources[i] = listenOn(ports.source);
        echoes[i] = listenOn(ports.echo);
        https[i] = listenOn(ports.http);
    }
    for (int i = 0; i < OriginThreads; ++i)
        std::thread(serve, sources[i], echoes[i], https[i]).detach();
    // The listeners already listen, so the parent may connect as soon as it has read the ports.
    if (::write(portsOut, &ports, sizeof ports) != sizeof ports) fail("write");
    char c;
    // Blocks until the parent closes its end (read answers 0), reading again only on EINTR;
    // returning lets _exit end the detached threads.
    while (::read(control, &c, 1) != 0 && errno == EINTR) {
    }
}

}  // namespace

Origin::Origin() {
    int portsPipe[2], controlPipe[2];
    // O_CLOEXEC keeps the pipes out of any program exec'd later.
    if (::pipe2(portsPipe, O_CLOEXEC) != 0 || ::pipe2(controlPipe, O_CLOEXEC) != 0) fail("pipe");
    child_ = ::fork();
    if (child_ < 0) fail("fork");
    if (child_ == 0) {
        ::close(portsPipe[0]);
        ::close(controlPipe[1]);
        // The child leaves through _exit so that it skips the atexit handlers and static
        // destructors it inherited from the parent.
        try {
            runChild(portsPipe[1], controlPipe[0]);
        } catch (const std::exception& e) {
            [[maybe_unused]] auto w = ::write(STDERR_FILENO, e.what(), std::strlen(e.what()));
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(portsPipe[1]);
    ::close(controlPipe[0]);
    control_ = controlPipe[1];
    // Blocks until the child writes the ports; if the child exits first, read answers 0 and the
    // constructor throws.
    const ssize_t got = ::read(portsPipe[0], &ports_, sizeof ports_);
    ::close(portsPipe[0]);
    if (got != sizeof ports_) fail("the origin did not start");
}

Origin::~Origin() {
    ::close(control_);
    int status;
    ::waitpid(child_, &status, 0);
}
