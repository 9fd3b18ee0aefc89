/*
 * Serves a single inbound TCP peer. BeginListen opens a wildcard listener on a port the system
 * picks and records it in binding_. Listen waits for one client, a cancel or the time-out, and
 * closes the listener whatever the outcome. Abort, from any thread, shuts the listener down and
 * disconnects an accepted peer. BeginListen must run before Listen, which otherwise raises EBADF;
 * mutex_ guards the descriptor, the abort flag and the connection.
 */
#include "net/SimpleServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/Errors.h"
#include "net/Sockets.h"
#include "net/Wait.h"

TIdSimpleServer::~TIdSimpleServer() { closeListener(); }

void TIdSimpleServer::closeListener() {
    std::lock_guard lock(mutex_);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
}

void TIdSimpleServer::BeginListen(TIdIPVersion family) {
    netdetail::ignoreSigpipe();
    closeListener();
    // The binding is reset so that its Port is 0 and the system chooses one; openListener writes
    // the bound port back into it.
    binding_ = {};
    binding_.IPVersion = family;
    std::string reason;
    const int fd = netdetail::openListener({}, binding_.Port, family, netdetail::ListenKind::Stream,
                                           1, reason);
    if (fd < 0) throw EIdCouldNotBindSocket("Could not listen: " + reason);  // never a bad text
    binding_.IP = family == TIdIPVersion::Id_IPv6 ? "::" : "0.0.0.0";
    std::lock_guard lock(mutex_);
    listenFd_ = fd;
    // An Abort that came before the listener existed still takes effect: the shutdown makes the
    // coming Listen's wait return at once.
    if (aborted_) ::shutdown(fd, SHUT_RDWR);
}

void TIdSimpleServer::Listen(int timeoutMs) {
    int listenFd;
    {
        std::lock_guard lock(mutex_);
        listenFd = listenFd_;
    }
    if (listenFd < 0) throw EIdSocketError(EBADF);
    const int revents = netdetail::pollWithCancel(
        listenFd, POLLIN, CancelWith ? CancelWith->Socket() : -1, timeoutMs, CancelOnPeerClose);
    if (revents == 0) {
        closeListener();
        throw EIdAcceptTimeout();
    }
    // pollWithCancel answers a negative value when the cancel socket fired rather than the
    // listener.
    const bool cancelled = revents < 0;
    sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    const int fd = !cancelled ? ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                          SOCK_CLOEXEC)
                              : -1;
    // errno is kept before closeListener's close can overwrite it.
    const int error = errno;
    closeListener();
    std::lock_guard lock(mutex_);
    // Abort wins over a peer accepted in the same moment: that peer's socket is closed, and the
    // caller sees a graceful close.
    if (aborted_ || cancelled) {
        if (fd >= 0) ::close(fd);
        throw EIdConnClosedGracefully();
    }
    if (fd < 0) throw EIdSocketError(error);
    netdetail::setNoDelay(fd);
    connection_ =
        std::make_unique<TIdTCPConnection>(std::make_unique<TIdIOHandlerSocket>(fd), &peer);
}

void TIdSimpleServer::Abort() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (connection_) connection_->Disconnect();
}
