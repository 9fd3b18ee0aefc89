#pragma once
// TLS (OpenSSL 3) as a connection's I/O layer.
//
// Threads: a server handler and a client settings object are set up by their owner
// before use and then read by many connection threads; each TTaurusTLSIOHandlerSocket
// belongs to one connection.

#include <memory>
#include <string>

#include "net/IOHandler.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

// The minimum protocol version: TLS 1.0, 1.1, 1.2, 1.3, or None for the default (see
// each SetUp). TLS 1.0 and 1.1 lower the context's security level to 0, without which
// OpenSSL 3 offers neither of them.
enum class TTaurusTLSVersion { None = 0, TLSv1 = 1, TLSv1_1 = 2, TLSv1_2 = 3, TLSv1_3 = 4 };

// The server side of inbound TLS: server mode, no client-certificate check, no system
// root store, a minimum version, certificate and key files.
class TTaurusTLSServerIOHandler {
public:
    TTaurusTLSServerIOHandler();
    ~TTaurusTLSServerIOHandler();

    // Loads the PEM files and builds a new context; connections already speaking TLS
    // keep the old one. None keeps the minimum of the previous set-up (TLS 1.2 on a
    // handler never set up). Raises ETaurusTLSError, leaving the handler not set up.
    void SetUp(TTaurusTLSVersion minVersion, const std::string& certFile,
               const std::string& keyFile);
    bool IsSetUp() const { return ctx_ != nullptr; }
    SSL_CTX* Context() const { return ctx_; }

private:
    SSL_CTX* ctx_ = nullptr;
    int minVersion_;
};

// The client side of outbound TLS: client mode, no peer check (the remote may be
// self-signed or expired), no root store, a minimum version, optional client certificate
// and key.
class TTaurusTLSClientSettings {
public:
    TTaurusTLSClientSettings();
    ~TTaurusTLSClientSettings();

    // certFile and keyFile (PEM) may be empty; None is TLS 1.2. Raises ETaurusTLSError,
    // leaving the settings not set up.
    void SetUp(TTaurusTLSVersion minVersion, const std::string& certFile = {},
               const std::string& keyFile = {});
    bool IsSetUp() const { return ctx_ != nullptr; }
    SSL_CTX* Context() const { return ctx_; }

private:
    SSL_CTX* ctx_ = nullptr;
};

// A socket transport that speaks TLS, or passes bytes through until told otherwise.
// Speaking TLS, the socket is non-blocking underneath and every call waits with poll,
// so a wait that finds only protocol traffic never blocks in a read (RecvReady), and
// writes never raise SIGPIPE (they go out with MSG_NOSIGNAL).
class TTaurusTLSIOHandlerSocket : public TIdIOHandlerSocket {
public:
    // Server side, starting in pass-through mode (plain).
    TTaurusTLSIOHandlerSocket(int fd, const TTaurusTLSServerIOHandler& server);
    // Client side; the handshake runs in StartClient().
    TTaurusTLSIOHandlerSocket(int fd, const TTaurusTLSClientSettings& client);
    ~TTaurusTLSIOHandlerSocket() override;  // sends close_notify when it can

    bool PassThrough() const { return ssl_ == nullptr; }
    // false: from here on the connection speaks TLS as the server, with the handler's
    // set-up at this moment. The handshake runs in the first read or write, on the
    // thread that serves the connection, so a slow or silent client never holds the
    // thread that switched it (the listener). Raises ETaurusTLSError when the handler is
    // not set up. Once TLS, a connection stays TLS.
    void SetPassThrough(bool passThrough);
    // Client-side handshake, now; serverName (a host name, not an address) goes out as
    // SNI. Raises ETaurusTLSError on failure, EIdConnClosedGracefully when cancelFd (a
    // socket, -1 for none) is shut down meanwhile.
    void StartClient(const std::string& serverName = {}, int cancelFd = -1);
    // Runs the handshake now if it has not run yet. Raises ETaurusTLSError.
    void Handshake();
    // The negotiated protocol ("TLSv1.3"), empty before the handshake.
    std::string ProtocolVersion() const;

    size_t Recv(uint8_t* buf, size_t n) override;
    ptrdiff_t RecvReady(uint8_t* buf, size_t n) override;
    size_t Send(const uint8_t* buf, size_t n) override;
    size_t SendNow(const uint8_t* buf, size_t n) override;
    bool HasPending() const override;
    bool Plain() const override { return PassThrough(); }
    void ShutdownWrite() override;

private:
    void startTLS();
    enum class Retry {
        Again,       // the socket was waited for: call again
        NeedsInput,  // OpenSSL wants to read and the caller does not wait
        Ended,       // the peer's close_notify
    };
    // One step of an SSL call that answered ret <= 0: waits for the socket when OpenSSL
    // wants it (reading only when wait is set). Raises on errors.
    Retry retry(int ret, bool wait, const char* what);
    void waitFor(short events);
    // Answers whether the handshake is done; without wait, false when it needs input
    // that has not arrived yet.
    bool advanceHandshake(bool wait);

    SSL_CTX* ctx_ = nullptr;  // a reference of our own: the connection may outlive a set-up
    bool server_;
    SSL* ssl_ = nullptr;
    bool handshakeDone_ = false;
    bool failed_ = false;  // after a fatal error no close_notify may be sent
    int cancelFd_ = -1;    // during StartClient
};

// The OpenSSL version text ("OpenSSL 3.0.x ...").
std::string tlsLibraryVersion();

// The reason of the oldest error on this thread's OpenSSL error queue, with its detail
// text when it has one ("" when the queue is empty); the queue is emptied.
std::string takeTLSErrorReason();
