#pragma once
// One TCP connection with buffered blocking input and block output.
//
// Threads: owned and used by one thread (a server's connection thread, or whoever holds
// an outbound client). Disconnect() may be called from any thread: it shuts the socket
// down, so the owner's blocked read or wait returns and ends that connection.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/IOHandler.h"

// Sees every block received from the peer, before it is buffered.
class TIdConnectionIntercept {
public:
    virtual ~TIdConnectionIntercept() = default;
    virtual void Receive(std::span<const uint8_t> data) = 0;
};

class TIdTCPConnection;

// Waits until at least one connection has buffered input or a readable socket (or the
// peer closed it), up to timeoutMs (negative: no limit). Reads once from each readable
// one without waiting further. Answers, per connection, whether it became readable.
// Allocation-free for up to 8 connections.
void WaitForAnyReadable(std::span<TIdTCPConnection* const> connections, int timeoutMs,
                        std::span<bool> readable);

class TIdTCPConnection {
public:
    static constexpr size_t MaxLineLength = 16384;
    static constexpr size_t kSendBufferSize = 32768;
    // The input buffer: allocated on the first read, never grown; reads fill its spare room.
    static constexpr size_t kInputCapacity = 256 * 1024;
    // A wait that sees no input for this long hands the pages of empty input buffers back
    // to the system before it waits on: idle connections hold no buffer memory, busy
    // ones never pay for it.
    static constexpr int kIdleReleaseMs = 20;

    // peer: the peer's address when the caller has it (from accept or connect), so that
    // it need not be asked for.
    explicit TIdTCPConnection(std::unique_ptr<TIdIOHandlerSocket> io,
                              const sockaddr_storage* peer = nullptr);
    ~TIdTCPConnection();
    TIdTCPConnection(const TIdTCPConnection&) = delete;
    TIdTCPConnection& operator=(const TIdTCPConnection&) = delete;

    TIdIOHandlerSocket& IOHandler() { return *io_; }
    const TIdIOHandlerSocket& IOHandler() const { return *io_; }
    // Replaces the transport (the TLS layer wraps the same socket, which the old one then
    // gives up rather than closes); owner thread only.
    void SetIOHandler(std::unique_ptr<TIdIOHandlerSocket> io);
    int Socket() const { return fd_; }  // safe from any thread

    // ---- input; every read blocks without a time-out of its own ----
    uint8_t ReadByte();
    void ReadBytes(uint8_t* dst, size_t n);  // exactly n
    // n bytes as 7-bit text: a byte above 127 becomes U+FFFD (UTF-8 EF BF BD).
    std::string ReadString(size_t n);
    // Up to a line feed, a carriage return before it removed, as 7-bit text; any other
    // carriage return reads as a blank. More than maxLength bytes before the line feed:
    // EIdReadLineMaxLineLengthExceeded.
    std::string ReadLn(size_t maxLength = MaxLineLength);
    // Reads what arrives within timeoutMs (0: only what is there now; negative: wait
    // without a limit) into the buffer. Answers whether anything arrived; bytes that
    // complete no TLS record yet are not input, so the wait goes on for the rest. A closed
    // peer is noted, not raised. With the buffer full it answers false at once.
    bool CheckForDataOnSource(int timeoutMs);
    // Reads what has arrived, without waiting, into the buffer's spare room (a TLS layer
    // hands out what its records hold); answers the bytes read: 0 when nothing is there
    // yet, the stream ended (EndOfInput) or the buffer is full. Raises EIdSocketError.
    size_t ReadNow() { return ended() ? 0 : readFromSource(true); }
    // The peer has ended its sending direction (its bytes may still be buffered here).
    bool EndOfInput() const { return peerClosed_; }
    // Buffered input, oldest first; Consume drops bytes from its front.
    size_t InputBufferSize() const { return inEnd_ - inStart_; }
    std::span<const uint8_t> InputBuffer() const { return {in_ + inStart_, InputBufferSize()}; }
    void Consume(size_t n);
    // Gives the pages of an empty input buffer back to the system (an idle connection
    // holds no buffer memory); the buffer stays, and reads refill it.
    void ReleaseIdleInput();
    // Raises EIdConnClosedGracefully when the peer has closed and nothing is buffered,
    // or when Disconnect ran.
    void CheckForDisconnect();
    // True while the socket is open or input from a peer that closed is still buffered.
    // False once Disconnect ran: input left over then is never handed out.
    bool Connected() const;

    // ---- output ----
    // Sends the whole block. With OnWork set, it goes in pieces of at most kSendBufferSize
    // bytes, and after each send OnWork gets the count of this block's bytes sent so far
    // and the block's size.
    void Write(std::span<const uint8_t> data);
    // Sends what the socket takes at once, without waiting; answers how many bytes went.
    // What went counts as a write of its own: one OnWork with count and size both that
    // many bytes.
    size_t WriteNow(std::span<const uint8_t> data);
    void Write(std::string_view text);    // characters above 127 are written as "?"
    void WriteLn(std::string_view text);  // text + CR LF
    // count reaches size exactly once per write, so adding size then counts every byte
    // written once.
    std::function<void(int64_t count, int64_t size)> OnWork;

    // Ends the sending direction only: the peer reads the end of the stream and may go on
    // sending. Owner thread only. When the peer's stream has ended too and all its bytes
    // are taken, nothing is left to do: the socket is closed at once (on a plain socket the
    // close carries the end of the stream) and the connection counts as disconnected.
    void ShutdownWrite();
    // The socket's pending error, 0 for none, for a wait that saw one. A reset socket
    // has nothing left to shut down. Owner thread only.
    int SocketError();
    // Disconnect has run (from any thread).
    bool Disconnected() const { return disconnected_.load(std::memory_order_relaxed); }

    // Shuts the socket down (the owner's blocked read or wait returns); the socket is
    // closed when the connection is destroyed. Safe from any thread; idempotent.
    void Disconnect();
    // Disconnect for the owner thread: a plain socket is closed at once instead, which
    // ends it the same way in one call. While another thread disconnects it, or under a
    // TLS layer (which says close_notify on its way out), it is Disconnect.
    void Close();

    // Addresses as texts, which outlive a disconnect; an IPv4-mapped IPv6 peer is
    // reported as plain IPv4. The local address is asked for once, when first wanted,
    // by the owner thread while the socket is open.
    std::string PeerIP() const;
    uint16_t PeerPort() const;
    std::string LocalIP() const;
    uint16_t LocalPort() const;

    // Not owned; set by the owner before reading.
    TIdConnectionIntercept* Intercept = nullptr;

private:
    friend void WaitForAnyReadable(std::span<TIdTCPConnection* const>, int, std::span<bool>);

    // One read from the transport into the buffer's spare room; answers bytes read, 0 at
    // the end of the stream (noted in peerClosed_) or when the buffer is full. ready: a
    // wait found the socket readable, so a transport with nothing to hand out yet (TLS
    // protocol traffic) answers 0 at once rather than blocking.
    size_t readFromSource(bool ready = false);
    // Blocks until at least n bytes are buffered; raises when the stream ends first.
    void fill(size_t n);
    bool readable(int timeoutMs);
    const sockaddr_storage& localAddress() const;
    bool ended() const { return disconnected_.load(std::memory_order_relaxed) || peerClosed_; }

    std::unique_ptr<TIdIOHandlerSocket> io_;
    const int fd_;  // the socket, for Disconnect from another thread
    // Pages of its own, with no allocator's bookkeeping among them, so that all of them
    // can be handed back; taken from a pool of such buffers on the first read.
    uint8_t* in_ = nullptr;
    size_t inTouched_ =
        0;  // how far the buffer has been written since its pages were last released
    size_t inStart_ = 0, inEnd_ = 0;
    bool peerClosed_ = false;  // owner thread only
    std::atomic<bool> disconnected_{false};
    bool writeShut_ = false;  // owner thread only
    // Both directions have ended: a Disconnect has nothing left to shut down.
    std::atomic<bool> finished_{false};
    sockaddr_storage peer_{};
    mutable sockaddr_storage local_{};
    mutable bool localKnown_ = false;
};
