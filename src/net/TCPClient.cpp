#include "net/TCPClient.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "net/Errors.h"
#include "net/Sockets.h"
#include "net/TLS.h"
#include "net/Wait.h"

namespace {

struct Attempt {
    netdetail::Deadline deadline;
    int cancelFd;           // hangs up when the connect should end; -1: none
    bool peerCloseCancels;  // so does its peer's FIN
};

// Connects fd (non-blocking) within the deadline; raises the socket error or the time-out.
void connectWithin(int fd, const sockaddr* address, socklen_t length, const Attempt& attempt) {
    if (::connect(fd, address, length) == 0) return;
    if (errno != EINPROGRESS && errno != EINTR) throw EIdSocketError(errno);
    if (attempt.deadline.Passed()) throw EIdConnectTimeout();
    const int revents = netdetail::pollWithCancel(
        fd, POLLOUT, attempt.cancelFd, attempt.deadline.Left(), attempt.peerCloseCancels);
    if (revents < 0) throw EIdConnClosedGracefully();
    if (revents == 0) throw EIdConnectTimeout();
    // Only a failed connect shows more than room to write; then its error is asked for.
    if ((revents & (POLLERR | POLLHUP)) == 0) return;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    throw EIdSocketError(error != 0 ? error : ECONNREFUSED);
}

// Out of descriptors, a connect waits for one as long as its deadline allows, up to
// kDescriptorPatienceMs: a connection that ends gives two back. The bound keeps clients
// that were accepted but cannot connect from holding the last descriptors for good.
constexpr int kDescriptorPatienceMs = 5000;

int openSocket(int family, const Attempt& attempt) {
    const netdetail::Deadline patience(kDescriptorPatienceMs);
    for (;;) {
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0) return fd;
        const int error = errno;
        if (!netdetail::outOfResources(error) || patience.Passed() || attempt.deadline.Passed())
            throw EIdSocketError(error);
        const netdetail::DescriptorWait waiting;
        const int left = patience.Left();
        const int pause =
            std::min(netdetail::kOutOfResourcesBackoffMs,
                     attempt.deadline.Unlimited() ? left : std::min(left, attempt.deadline.Left()));
        if (netdetail::pollWithCancel(-1, 0, attempt.cancelFd, pause, attempt.peerCloseCancels) < 0)
            throw EIdConnClosedGracefully();
    }
}

int connectTo(const sockaddr* address, socklen_t length, const Attempt& attempt) {
    const int fd = openSocket(address->sa_family, attempt);
    try {
        connectWithin(fd, address, length, attempt);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // It stays non-blocking: the connection's blocking calls wait on it themselves.
    netdetail::setNoDelay(fd);
    return fd;
}

// The connection over a connected socket; with TLS settings, the client handshake runs
// here (a Disconnect of cancelWith ends it too).
std::unique_ptr<TIdTCPConnection> makeConnection(int fd, const sockaddr* peer, socklen_t length,
                                                 const TTaurusTLSClientSettings* tls,
                                                 const std::string& host, int cancelFd) {
    sockaddr_storage address{};
    std::memcpy(&address, peer, std::min<size_t>(length, sizeof address));
    if (!tls)
        return std::make_unique<TIdTCPConnection>(std::make_unique<TIdIOHandlerSocket>(fd, true),
                                                  &address);
    auto io = std::make_unique<TTaurusTLSIOHandlerSocket>(fd, *tls);
    io->StartClient(host, cancelFd);
    return std::make_unique<TIdTCPConnection>(std::move(io), &address);
}

}  // namespace

std::unique_ptr<TIdTCPConnection> TIdTCPClient::Connect() const {
    netdetail::ignoreSigpipe();
    const Attempt attempt{netdetail::Deadline(ConnectTimeout > 0 ? ConnectTimeout : -1),
                          CancelWith ? CancelWith->Socket() : -1, CancelOnPeerClose};

    checkHostName(Host);
    sockaddr_storage literal;
    socklen_t length;
    const auto refused = [&](const sockaddr* address) {
        return NotTo && netdetail::reachesListener(*NotTo, address);
    };
    if (!Host.empty() && netdetail::makeAddress(Host, Port, IPVersion, literal, length)) {
        if (refused(reinterpret_cast<sockaddr*>(&literal))) throw EIdConnectToSelf();
        const int fd = connectTo(reinterpret_cast<sockaddr*>(&literal), length, attempt);
        return makeConnection(fd, reinterpret_cast<sockaddr*>(&literal), length, TLS, Host,
                              attempt.cancelFd);
    }

    addrinfo hints{};
    hints.ai_family = netdetail::familyOf(IPVersion);
    hints.ai_socktype = SOCK_STREAM;
    // An IPv6 client reaches IPv4-only destinations through mapped addresses.
    if (IPVersion == TIdIPVersion::Id_IPv6) hints.ai_flags = AI_V4MAPPED;
    const AddressList addresses = NameLookup::Find(Host, std::to_string(Port), hints,
                                                   attempt.cancelFd, attempt.peerCloseCancels);
    // Each address in the system's order, within the one deadline; the last tried one's
    // error is the one raised. The server's own address is the answer only when no other
    // address was tried.
    std::exception_ptr lastError;
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        if (refused(a->ai_addr)) continue;
        int fd;
        try {
            fd = connectTo(a->ai_addr, a->ai_addrlen, attempt);
        } catch (const EIdSocketError&) {
            lastError = std::current_exception();
            continue;
        }
        return makeConnection(fd, a->ai_addr, a->ai_addrlen, TLS, Host, attempt.cancelFd);
    }
    if (lastError) std::rethrow_exception(lastError);
    throw EIdConnectToSelf();
}
