#pragma once
// A multi-threaded TCP listening server.
//
// Threads: the owner (the main thread) configures, activates and deactivates it. Each
// binding's idle connection threads wait in accept on it; the one that gets a client
// fires OnContextCreated (the listener's part), lets another thread take over the
// accepting, then serves that client itself: OnConnect, DoExecute while it answers true,
// then OnDisconnect and, when an error ended the thread, OnException. Deactivation shuts
// the listeners down, disconnects every client and returns only when every thread has
// ended, running main-thread hand-overs while it waits. No thread outlives the server.

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/Connection.h"
#include "net/SocketHandle.h"

class TIdCustomTCPServer;
class TTaurusTLSServerIOHandler;

// Per-connection state; servers derive their own contexts from it.
class TIdServerContext {
public:
    TIdServerContext(TIdCustomTCPServer& server, std::unique_ptr<TIdTCPConnection> connection);
    virtual ~TIdServerContext();

    TIdTCPConnection& Connection() { return *connection_; }
    TIdCustomTCPServer& Server() { return server_; }
    // The binding that accepted this client; a context made outside a server (a fuzz
    // harness) reads as accepted on an unbound IPv4 binding.
    const TIdSocketHandle& Binding() const { return binding_ ? *binding_ : kUnbound; }
    // Ends the client's connection and the linked one from any thread (a stopping server,
    // a dropping owner), so that the connection thread returns from any wait at once: on
    // either side, a name lookup, a connect. Idempotent.
    void Disconnect();

    // While linked, the client's other side (an outbound connection, a BIND peer) ends
    // with Disconnect; one linked after a Disconnect is disconnected at once. Connection
    // thread only; the link goes before the other connection is destroyed.
    class Link {
    public:
        Link(TIdServerContext& context, TIdTCPConnection& other);
        ~Link();
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;

    private:
        TIdServerContext& context_;
    };

private:
    friend class TIdCustomTCPServer;
    TIdCustomTCPServer& server_;
    std::unique_ptr<TIdTCPConnection> connection_;
    static inline const TIdSocketHandle kUnbound{};
    const TIdSocketHandle* binding_ = nullptr;
    std::mutex linkMutex_;
    TIdTCPConnection* linked_ = nullptr;  // under linkMutex_
    bool disconnected_ = false;           // under linkMutex_
};

class TIdCustomTCPServer {
public:
    using TIdServerThreadEvent = std::function<void(TIdServerContext&)>;
    using TIdServerThreadExceptionEvent =
        std::function<void(TIdServerContext&, const std::exception&)>;

    TIdCustomTCPServer();
    virtual ~TIdCustomTCPServer();  // deactivates; derived classes deactivate first too
    TIdCustomTCPServer(const TIdCustomTCPServer&) = delete;
    TIdCustomTCPServer& operator=(const TIdCustomTCPServer&) = delete;

    // Configuration, while inactive.
    std::vector<TIdSocketHandle> Bindings;
    int ListenQueue = 15;
    int MaxConnections = 0;  // 0: no limit
    // When set, every accepted connection gets this handler's TLS layer in pass-through
    // mode (plain until the owner turns it to TLS). Not owned.
    TTaurusTLSServerIOHandler* IOHandler = nullptr;

    // Events; assigned while inactive.
    TIdServerThreadEvent OnContextCreated;      // accepting thread, right after accept
    TIdServerThreadEvent OnConnect;             // connection thread, first
    TIdServerThreadEvent OnDisconnect;          // connection thread, on the way out
    TIdServerThreadExceptionEvent OnException;  // connection thread, after OnDisconnect

    // Raises EIdCouldNotBindSocket (nothing left listening) when a binding fails.
    void SetActive(bool active);
    bool Active() const { return active_; }

    // Calls fn for every live context under the list's lock (e.g. to disconnect them).
    void ForEachContext(const std::function<void(TIdServerContext&)>& fn);
    size_t ContextCount() const;

protected:
    virtual std::unique_ptr<TIdServerContext> CreateContext(
        std::unique_ptr<TIdTCPConnection> connection);
    // The accepting thread, right after accept: fires OnContextCreated. A client whose
    // connection it disconnects ends there, with no further event.
    virtual void ContextCreated(TIdServerContext& context);
    // The accepting thread: a client over the limit is closed right after this, before
    // any event; a server may write to it first.
    virtual void RejectOverLimit(TIdTCPConnection& connection);
    // Connection thread.
    virtual void DoConnect(TIdServerContext& context);
    virtual bool DoExecute(TIdServerContext& context);  // default: false
    virtual void DoDisconnect(TIdServerContext& context);
    virtual void DoException(TIdServerContext& context, const std::exception& error);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool active_ = false;
};
