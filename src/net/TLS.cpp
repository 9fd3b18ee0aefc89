/*
 * Wraps OpenSSL 3 as a connection's I/O layer. The server handler and the client settings each
 * build one SSL_CTX, and each TTaurusTLSIOHandlerSocket takes its own reference to whichever
 * context is current when the socket is made. startTLS attaches an SSL object to the socket
 * through a custom BIO that sends with MSG_NOSIGNAL, then makes the socket non-blocking. From then
 * on, reads and writes run the handshake on demand and loop through retry. retry maps
 * SSL_get_error to one of four outcomes: a poll wait, a "needs input" answer, the peer's
 * close_notify, or an exception whose text comes from draining the thread's OpenSSL error queue.
 */
#include "net/TLS.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "net/Errors.h"
#include "net/Sockets.h"
#include "net/Wait.h"

namespace {

// Builds the message from the oldest queued OpenSSL error. With an empty queue the bare text
// stands alone, e.g. "TLS read failed" with nothing appended.
[[noreturn]] void raiseTLSError(const std::string& what) {
    std::string reason = takeTLSErrorReason();
    throw ETaurusTLSError(reason.empty() ? what : what + ": " + reason);
}

// A socket BIO of our own, because OpenSSL's writes with write(2) and a peer that has
// gone would raise SIGPIPE; this one sends with MSG_NOSIGNAL.
int socketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// Clearing the retry flags first matters: OpenSSL checks them after a -1 to tell a would-block
// from a hard failure. Only EAGAIN, EWOULDBLOCK and EINTR set the write retry flag; any other
// errno is left in errno for retry() to report.
int bioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(socketOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
}

// A zero-byte recv is the peer's end of stream. It sets the EOF flag that bioCtrl answers for
// BIO_CTRL_EOF, instead of counting as a failure, and returns 0 without a retry flag.
int bioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(socketOf(bio), data, static_cast<size_t>(length), 0);
    if (got > 0) return static_cast<int>(got);
    if (got == 0) {
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return -1;
}

// Only the controls this layer needs get an answer. Flush does nothing because every write goes
// straight to send. BIO_C_GET_FD hands back the socket both as the result and through the
// argument. Every other control answers 0.
long bioCtrl(BIO* bio, int command, long, void* argument) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:  // lets a bare end of stream read as the end, not as an error
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
        case BIO_C_GET_FD:
            if (argument) *static_cast<int*>(argument) = socketOf(bio);
            return socketOf(bio);
        default:
            return 0;
    }
}

// The function-local static is built once, on the first call, even when connection threads reach
// it together. BIO_get_new_index gives the method a type of its own, marked as a source/sink over
// a descriptor.
BIO_METHOD* socketMethod() {
    // Made once and kept for the life of the process.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                         "socket without SIGPIPE");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        return m;
    }();
    return method;
}

// Maps the enum to OpenSSL's version constant. None falls through to previous; e.g. the server's
// SetUp(None) passes its last minimum, which is TLS1_2_VERSION on a fresh handler.
int protocolVersion(TTaurusTLSVersion version, int previous) {
    switch (version) {
        case TTaurusTLSVersion::TLSv1:
            return TLS1_VERSION;
        case TTaurusTLSVersion::TLSv1_1:
            return TLS1_1_VERSION;
        case TTaurusTLSVersion::TLSv1_2:
            return TLS1_2_VERSION;
        case TTaurusTLSVersion::TLSv1_3:
            return TLS1_3_VERSION;
        case TTaurusTLSVersion::None:
            break;
    }
    return previous;
}

// What both sides share: no peer verification and no root store (none is loaded), the
// minimum version, and a bare end of stream read as the end.
SSL_CTX* newContext(const SSL_METHOD* method, int minVersion) {
    // Drops stale errors from earlier calls on this thread, so that a failing SSL_CTX_new reports
    // its own reason.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) raiseTLSError("Could not create the TLS context");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Idle connections give their record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    // At the default level OpenSSL 3 refuses the signatures TLS 1.0 and 1.1 depend on.
    if (minVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
    return ctx;
}

// Frees the context under construction if loading the certificate or the key throws. release()
// hands the context over and leaves nullptr behind, which SSL_CTX_free ignores.
struct ContextGuard {
    SSL_CTX* ctx;
    ~ContextGuard() { SSL_CTX_free(ctx); }
    SSL_CTX* release() { return std::exchange(ctx, nullptr); }
};

void loadCertificate(SSL_CTX* ctx, const std::string& certFile) {
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
        raiseTLSError("Could not load the certificate file \"" + certFile + "\"");
}

// Also checks that the key belongs to the certificate loaded before it.
void loadKey(SSL_CTX* ctx, const std::string& keyFile) {
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        raiseTLSError("Could not load the key file \"" + keyFile + "\"");
}

// Tells a literal IPv4 or IPv6 address from a host name. The in6_addr is large enough for either
// parse, and a literal address is never sent as SNI.
bool isAddress(const std::string& host) {
    in6_addr address;
    return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

}  // namespace

// ---- server handler ----

TTaurusTLSServerIOHandler::TTaurusTLSServerIOHandler() : minVersion_(TLS1_2_VERSION) {}

TTaurusTLSServerIOHandler::~TTaurusTLSServerIOHandler() { SSL_CTX_free(ctx_); }

void TTaurusTLSServerIOHandler::SetUp(TTaurusTLSVersion minVersion, const std::string& certFile,
                                      const std::string& keyFile) {
    // The old context is freed before the new one is built, so a failure leaves the handler not
    // set up. Connections still open keep the old context alive through their own references.
    SSL_CTX_free(std::exchange(ctx_, nullptr));
    const int version = protocolVersion(minVersion, minVersion_);
    ContextGuard ctx{newContext(TLS_server_method(), version)};
    loadCertificate(ctx.ctx, certFile);
    loadKey(ctx.ctx, keyFile);
    ctx_ = ctx.release();
    // minVersion_ changes only after both files have loaded, so a later SetUp(None) still uses the
    // last minimum that succeeded.
    minVersion_ = version;
}

// ---- client settings ----

TTaurusTLSClientSettings::TTaurusTLSClientSettings() = default;

TTaurusTLSClientSettings::~TTaurusTLSClientSettings() { SSL_CTX_free(ctx_); }

void TTaurusTLSClientSettings::SetUp(TTaurusTLSVersion minVersion, const std::string& certFile,
                                     const std::string& keyFile) {
    SSL_CTX_free(std::exchange(ctx_, nullptr));
    // Unlike the server, None here always means TLS 1.2, whatever an earlier set-up chose. Empty
    // paths skip the client certificate and key.
    ContextGuard ctx{newContext(TLS_client_method(), protocolVersion(minVersion, TLS1_2_VERSION))};
    if (!certFile.empty()) loadCertificate(ctx.ctx, certFile);
    if (!keyFile.empty()) loadKey(ctx.ctx, keyFile);
    ctx_ = ctx.release();
}

// ---- the I/O layer ----

TTaurusTLSIOHandlerSocket::TTaurusTLSIOHandlerSocket(int fd,
                                                     const TTaurusTLSServerIOHandler& server)
    : TIdIOHandlerSocket(fd), ctx_(server.Context()), server_(true) {
    if (ctx_) SSL_CTX_up_ref(ctx_);
}

TTaurusTLSIOHandlerSocket::TTaurusTLSIOHandlerSocket(int fd, const TTaurusTLSClientSettings& client)
    : TIdIOHandlerSocket(fd), ctx_(client.Context()), server_(false) {
    if (ctx_) SSL_CTX_up_ref(ctx_);
}

TTaurusTLSIOHandlerSocket::~TTaurusTLSIOHandlerSocket() {
    // close_notify goes out only when the handshake finished, no fatal error occurred, the socket
    // is open and none was sent before. The queue is emptied after SSL_free, so no stale error is
    // left for this thread's next TLS call.
    if (ssl_) {
        // Best effort, without waiting: the socket is non-blocking by now.
        if (handshakeDone_ && !failed_ && !IsClosed() &&
            (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) {
            ERR_clear_error();
            SSL_shutdown(ssl_);
        }
        SSL_free(ssl_);
        ERR_clear_error();
    }
    SSL_CTX_free(ctx_);
}

// The BIO holds the socket number itself. After SSL_set_bio the SSL owns that one BIO for both
// directions, so later failures free only ssl. ssl_ is set only when every step succeeded, so a
// throw leaves the connection in pass-through.
void TTaurusTLSIOHandlerSocket::startTLS() {
    if (!ctx_) throw ETaurusTLSError("TLS is not set up");
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) raiseTLSError("Could not start TLS");
    BIO* bio = BIO_new(socketMethod());
    if (!bio) {
        SSL_free(ssl);
        raiseTLSError("Could not start TLS");
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    if (server_)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);
    if (!netdetail::setNonBlocking(fd_)) {
        const int error = errno;
        SSL_free(ssl);
        throw EIdSocketError(error);
    }
    ssl_ = ssl;
}

void TTaurusTLSIOHandlerSocket::SetPassThrough(bool passThrough) {
    // Only the switch to TLS acts. Passing true, or a second false on a connection already
    // speaking TLS, does nothing.
    if (!passThrough && !ssl_) startTLS();
}

// SNI is set only when TLS starts in this call. cancelFd_ is reset on both the success and the
// throw path, so later waits in Recv or Send poll without the cancel socket.
void TTaurusTLSIOHandlerSocket::StartClient(const std::string& serverName, int cancelFd) {
    if (!ssl_) {
        startTLS();
        if (!serverName.empty() && !isAddress(serverName))
            SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    }
    cancelFd_ = cancelFd;
    try {
        Handshake();
    } catch (...) {
        cancelFd_ = -1;
        throw;
    }
    cancelFd_ = -1;
}

// Waits with no timeout. A negative answer from pollWithCancel, as when cancelFd_ is shut down, is
// raised as a graceful close.
void TTaurusTLSIOHandlerSocket::waitFor(short events) {
    if (netdetail::pollWithCancel(fd_, events, cancelFd_, -1) < 0) throw EIdConnClosedGracefully();
}

// errno is captured before any further library call. WANT_WRITE waits even without wait; only the
// read wait is left to the caller. A SYSCALL error with an empty OpenSSL queue and a nonzero errno
// raises that socket error itself, e.g. ECONNRESET. Otherwise the queue's reason is raised.
// failed_ stops any later close_notify.
TTaurusTLSIOHandlerSocket::Retry TTaurusTLSIOHandlerSocket::retry(int ret, bool wait,
                                                                  const char* what) {
    const int systemError = errno;
    switch (SSL_get_error(ssl_, ret)) {
        case SSL_ERROR_WANT_READ:
            if (!wait) return Retry::NeedsInput;
            waitFor(POLLIN);
            return Retry::Again;
        case SSL_ERROR_WANT_WRITE:
            waitFor(POLLOUT);
            return Retry::Again;
        case SSL_ERROR_ZERO_RETURN:
            return Retry::Ended;
        case SSL_ERROR_SYSCALL:
            failed_ = true;
            if (ERR_peek_error() == 0 && systemError != 0) throw EIdSocketError(systemError);
            raiseTLSError(what);
        default:
            failed_ = true;
            raiseTLSError(what);
    }
}

namespace {
constexpr const char* HandshakeFailed = "TLS handshake failed";
}

// Loops until SSL_do_handshake answers 1. A close_notify in the middle of the handshake counts as
// a failure, not an end. Without wait, the first WANT_READ returns false, and the next call
// resumes where OpenSSL stopped.
bool TTaurusTLSIOHandlerSocket::advanceHandshake(bool wait) {
    while (!handshakeDone_) {
        ERR_clear_error();
        const int ret = SSL_do_handshake(ssl_);
        if (ret == 1) {
            handshakeDone_ = true;
            break;
        }
        switch (retry(ret, wait, HandshakeFailed)) {
            case Retry::Again:
                break;
            case Retry::NeedsInput:
                return false;
            case Retry::Ended:
                failed_ = true;
                throw ETaurusTLSError(std::string(HandshakeFailed) +
                                      ": the peer closed the connection");
        }
    }
    return true;
}

void TTaurusTLSIOHandlerSocket::Handshake() {
    if (ssl_) advanceHandshake(true);
}

std::string TTaurusTLSIOHandlerSocket::ProtocolVersion() const {
    return ssl_ && handshakeDone_ ? SSL_get_version(ssl_) : "";
}

// A blocking read: it loops through the retry waits until at least one byte is decrypted. The
// peer's close_notify returns 0 as end of stream.
size_t TTaurusTLSIOHandlerSocket::Recv(uint8_t* buf, size_t n) {
    if (!ssl_) return TIdIOHandlerSocket::Recv(buf, n);
    Handshake();
    for (;;) {
        ERR_clear_error();
        size_t got = 0;
        const int ret = SSL_read_ex(ssl_, buf, n, &got);
        if (ret == 1) return got;
        if (retry(ret, true, "TLS read failed") == Retry::Ended) return 0;
    }
}

// Answers -1 when nothing can be decrypted without waiting, whether the handshake or a record is
// still incomplete. Answers 0 at close_notify, and otherwise the number of bytes read.
ptrdiff_t TTaurusTLSIOHandlerSocket::RecvReady(uint8_t* buf, size_t n) {
    if (!ssl_) return TIdIOHandlerSocket::RecvReady(buf, n);
    // The handshake advances as far as what has arrived allows.
    if (!advanceHandshake(false)) return -1;
    for (;;) {
        ERR_clear_error();
        size_t got = 0;
        const int ret = SSL_read_ex(ssl_, buf, n, &got);
        if (ret == 1) return static_cast<ptrdiff_t>(got);
        switch (retry(ret, false, "TLS read failed")) {
            case Retry::Again:
                break;
            case Retry::NeedsInput:
                return -1;
            case Retry::Ended:
                return 0;
        }
    }
}

size_t TTaurusTLSIOHandlerSocket::Send(const uint8_t* buf, size_t n) {
    if (!ssl_) return TIdIOHandlerSocket::Send(buf, n);
    // An empty write returns at once, without starting the handshake.
    if (n == 0) return 0;
    Handshake();
    for (;;) {
        ERR_clear_error();
        size_t written = 0;
        const int ret = SSL_write_ex(ssl_, buf, n, &written);
        if (ret == 1) return written;
        // The peer's close_notify: it takes nothing more.
        if (retry(ret, true, "TLS write failed") == Retry::Ended) throw EIdSocketError(EPIPE);
    }
}

// The non-waiting write: WANT_READ or WANT_WRITE answers 0 bytes taken instead of polling. Other
// errors raise through retry, so only a close_notify reaches the EPIPE throw.
size_t TTaurusTLSIOHandlerSocket::SendNow(const uint8_t* buf, size_t n) {
    if (!ssl_) return TIdIOHandlerSocket::SendNow(buf, n);
    if (n == 0) return 0;
    Handshake();
    // A record that did not fit stays with OpenSSL; the caller offers the same bytes
    // again (perhaps moved, perhaps with more behind them), as a relay does.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ERR_clear_error();
    size_t written = 0;
    const int ret = SSL_write_ex(ssl_, buf, n, &written);
    if (ret == 1) return written;
    const int error = SSL_get_error(ssl_, ret);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) return 0;
    retry(ret, false, "TLS write failed");
    throw EIdSocketError(EPIPE);  // the peer's close_notify: it takes nothing more
}

void TTaurusTLSIOHandlerSocket::ShutdownWrite() {
    // close_notify first, without waiting: a peer that reads TLS sees a clean end, and
    // reads go on until its own close_notify.
    if (ssl_ && handshakeDone_ && !failed_ && !IsClosed() &&
        (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    // The socket's own write half is shut in both modes; over TLS this comes after close_notify.
    TIdIOHandlerSocket::ShutdownWrite();
}

// Counts bytes already decrypted and buffered inside OpenSSL, which a poll on the socket cannot
// see.
bool TTaurusTLSIOHandlerSocket::HasPending() const { return ssl_ && SSL_pending(ssl_) > 0; }

std::string tlsLibraryVersion() { return OpenSSL_version(OPENSSL_VERSION); }

// ERR_get_error_all pops the oldest entry. Its reason text is used, or "error N" from the reason
// code when OpenSSL has none, e.g. "error 5". The detail data is appended in parentheses only when
// it is flagged as a string and is not empty. Then the rest of the queue is cleared.
std::string takeTLSErrorReason() {
    std::string reason;
    const char* data = nullptr;
    int flags = 0;
    const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    if (code != 0) {
        const char* text = ERR_reason_error_string(code);
        reason = text ? text : "error " + std::to_string(ERR_GET_REASON(code));
        if ((flags & ERR_TXT_STRING) && data && *data) reason += std::string(" (") + data + ")";
    }
    ERR_clear_error();
    return reason;
}
