#pragma once
// The byte transport under a connection: plain socket I/O, or TLS on top of it
// (TLS.h). Protocol code never asks which one it has.
//
// Threads: used by the one thread that owns the connection, except Shutdown(), which
// any thread may call to wake and end that thread.

#include <cstddef>
#include <cstdint>

class TIdIOHandlerSocket {
public:
    // Takes ownership of a connected socket; nonBlocking: it was made so (an outbound one).
    explicit TIdIOHandlerSocket(int fd, bool nonBlocking = false);
    virtual ~TIdIOHandlerSocket();
    TIdIOHandlerSocket(const TIdIOHandlerSocket&) = delete;
    TIdIOHandlerSocket& operator=(const TIdIOHandlerSocket&) = delete;

    int Socket() const { return fd_; }

    // Reads what is there, at most n bytes, blocking until at least one byte or the end
    // of the stream: answers 0 when the peer has closed. Raises EIdSocketError.
    virtual size_t Recv(uint8_t* buf, size_t n);
    // Recv without waiting: answers -1 when nothing is there to hand out yet (nothing
    // arrived, or only part of a TLS record or TLS protocol traffic such as a session
    // ticket), so the caller waits for the socket instead of blocking here.
    virtual ptrdiff_t RecvReady(uint8_t* buf, size_t n);
    // Sends at most n bytes, blocking until some are sent; answers how many. Raises
    // EIdSocketError (a closed peer is an error here, never a signal).
    virtual size_t Send(const uint8_t* buf, size_t n);
    // Sends what the socket takes at once, at most n bytes, without waiting; answers how
    // many (0: no room now). Raises EIdSocketError. A relay uses it so that a peer that
    // stops reading never stalls the other direction.
    virtual size_t SendNow(const uint8_t* buf, size_t n);
    // Bytes this layer has decoded but not handed out yet (TLS records); a plain socket
    // has none. A wait for input must count them as readable.
    virtual bool HasPending() const { return false; }
    // Bytes go to the socket as they are: its end of stream needs nothing but the FIN.
    virtual bool Plain() const { return true; }

    // Ends the sending direction only (a TLS layer says close_notify first): the peer
    // reads the end of the stream and may still answer. Errors are ignored: a peer that
    // is gone needs no end.
    virtual void ShutdownWrite();

    // Wakes every blocked call of the owning thread and makes further calls fail or see
    // the end of the stream. Safe from any thread; idempotent.
    void Shutdown();
    // Closes the socket. Owning thread only, after the last call.
    void Close();
    // Gives the socket up without closing it (to a layer that wraps the same socket).
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    bool IsClosed() const;

protected:
    // Waits until a non-blocking socket is ready for events (or hangs up).
    void waitUntilReady(short events);

    int fd_;

private:
    bool nonBlocking_;
    bool sent_ = false;  // something went out since the last read
};
