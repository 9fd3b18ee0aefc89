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

// 0: none; 1..4: TLS 1.0, 1.1, 1.2, 1.3 as the minimum version.
enum class TTaurusTLSVersion { None = 0, TLSv1 = 1, TLSv1_1 = 2, TLSv1_2 = 3, TLSv1_3 = 4 };

// The server side of inbound TLS: server mode, no client-certificate check, no system
// root store, a minimum version, certificate and key files.
class TTaurusTLSServerIOHandler {
public:
    TTaurusTLSServerIOHandler();
    ~TTaurusTLSServerIOHandler();

    // Loads the files and builds the context; raises ETaurusTLSError.
    void SetUp(TTaurusTLSVersion minVersion, const std::string& certFile,
               const std::string& keyFile);
    bool IsSetUp() const { return ctx_ != nullptr; }
    SSL_CTX* Context() const { return ctx_; }

private:
    SSL_CTX* ctx_ = nullptr;
};

// The client side of outbound TLS: client mode, no peer check (the remote may be
// self-signed or expired), no root store, a minimum version, optional client certificate
// and key.
class TTaurusTLSClientSettings {
public:
    TTaurusTLSClientSettings();
    ~TTaurusTLSClientSettings();

    // certFile and keyFile may be empty. Raises ETaurusTLSError.
    void SetUp(TTaurusTLSVersion minVersion, const std::string& certFile = {},
               const std::string& keyFile = {});
    SSL_CTX* Context() const { return ctx_; }

private:
    SSL_CTX* ctx_ = nullptr;
};

// A socket transport that speaks TLS, or passes bytes through until told otherwise.
class TTaurusTLSIOHandlerSocket : public TIdIOHandlerSocket {
public:
    // Server side, starting in pass-through mode (plain).
    TTaurusTLSIOHandlerSocket(int fd, const TTaurusTLSServerIOHandler& server);
    // Client side; the handshake runs in StartClient().
    TTaurusTLSIOHandlerSocket(int fd, const TTaurusTLSClientSettings& client);
    ~TTaurusTLSIOHandlerSocket() override;

    bool PassThrough() const { return passThrough_; }
    // false: the server-side handshake runs now; raises ETaurusTLSError on failure.
    void SetPassThrough(bool passThrough);
    // Client-side handshake; raises ETaurusTLSError on failure.
    void StartClient();

    size_t Recv(uint8_t* buf, size_t n) override;
    size_t Send(const uint8_t* buf, size_t n) override;
    size_t SendNow(const uint8_t* buf, size_t n) override;
    bool HasPending() const override;

private:
    SSL* ssl_ = nullptr;
    bool passThrough_ = true;
};

// The OpenSSL version text ("OpenSSL 3.0.x ...").
std::string TLSLibraryVersion();
