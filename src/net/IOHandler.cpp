/*
 * Plain socket I/O for one connection: each read and send loops on recv or send, retries after an
 * interrupting signal and, on a non-blocking socket, waits with poll until it is ready. A
 * successful send sets sent_, which makes the next Recv on a non-blocking socket wait before its
 * first read. Reads answer end of stream for EBADF or ENOTCONN, so a Shutdown from another thread
 * ends them.
 */
#include "net/IOHandler.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "net/Errors.h"
#include "net/Wait.h"

TIdIOHandlerSocket::TIdIOHandlerSocket(int fd, bool nonBlocking)
    : fd_(fd), nonBlocking_(nonBlocking) {}

TIdIOHandlerSocket::~TIdIOHandlerSocket() { Close(); }

size_t TIdIOHandlerSocket::Recv(uint8_t* buf, size_t n) {
    // The answer to what was just sent has rarely arrived yet: on a non-blocking socket a
    // wait first spares the read that would find nothing.
    if (std::exchange(sent_, false) && nonBlocking_) waitUntilReady(POLLIN);
    for (;;) {
        const ssize_t got = ::recv(fd_, buf, n, 0);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking socket
            waitUntilReady(POLLIN);
            continue;
        }
        // A socket shut down by Disconnect from another thread reads as the end.
        if (errno == EBADF || errno == ENOTCONN) return 0;
        throw EIdSocketError(errno);
    }
}

// Waits with no time-out; the caller then retries its call, which reports whatever state the
// socket is in.
void TIdIOHandlerSocket::waitUntilReady(short events) {
    pollfd p{fd_, events, 0};
    netdetail::pollOnce(&p, 1, -1);
}

// MSG_DONTWAIT keeps this from blocking even on a blocking socket: -1 tells the caller to wait, 0
// is the end of the stream or a socket shut down by another thread.
ptrdiff_t TIdIOHandlerSocket::RecvReady(uint8_t* buf, size_t n) {
    for (;;) {
        const ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        if (errno == EBADF || errno == ENOTCONN) return 0;
        throw EIdSocketError(errno);
    }
}

size_t TIdIOHandlerSocket::Send(const uint8_t* buf, size_t n) {
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed peer into EPIPE, thrown as EIdSocketError, instead
        // of a SIGPIPE.
        const ssize_t sent = ::send(fd_, buf, n, MSG_NOSIGNAL);
        if (sent >= 0) {
            sent_ = true;
            return static_cast<size_t>(sent);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking socket
            waitUntilReady(POLLOUT);
            continue;
        }
        throw EIdSocketError(errno);
    }
}

size_t TIdIOHandlerSocket::SendNow(const uint8_t* buf, size_t n) {
    for (;;) {
        const ssize_t sent = ::send(fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            sent_ = true;
            return static_cast<size_t>(sent);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        throw EIdSocketError(errno);
    }
}

void TIdIOHandlerSocket::ShutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TIdIOHandlerSocket::Shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TIdIOHandlerSocket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the handler closed, so a second Close and later shutdown calls do nothing.
        fd_ = -1;
    }
}

bool TIdIOHandlerSocket::IsClosed() const { return fd_ < 0; }
