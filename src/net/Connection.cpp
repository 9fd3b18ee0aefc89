/*
 * Keeps one TCP connection's input in a fixed-size buffer and sends output through the transport
 * handler in io_. Input buffers are pages taken from a process-wide pool. Unread bytes lie between
 * inStart_ and inEnd_: readFromSource appends after inEnd_, and the Read methods, Consume and fill
 * take from inStart_. The waits (readable, CheckForDataOnSource, WaitForAnyReadable) poll the
 * socket and hand back the pages of empty buffers through ReleaseIdleInput once they have idled.
 * End of input is kept in peerClosed_. Disconnect, Close and ShutdownWrite agree through the
 * atomic disconnected_ and finished_ flags, so that only the first of them acts on the socket.
 */
#include "net/Connection.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "net/Errors.h"
#include "net/Sockets.h"
#include "net/Wait.h"
#include "platform/Text.h"

namespace {

// Hands back the pages that the first `touched` bytes of an input buffer lie on.
void releasePages(uint8_t* buffer, size_t touched) {
    // Rounds up to whole pages of this size and caps the length at the mapping's size. For
    // example, touched 5000 releases (5000+4095)/4096*4096 = 8192 bytes. Released private
    // anonymous pages read back as zeros when next touched.
    constexpr size_t page = 4096;
    // Zero touched bytes means no page has been written since the last release, so there is
    // nothing to hand back.
    if (touched > 0)
        ::madvise(buffer,
                  std::min((touched + page - 1) / page * page, TIdTCPConnection::kInputCapacity),
                  MADV_DONTNEED);
}

// Input buffers of finished connections wait here for new ones: mapping pages and
// handing them back (which stalls every processor running this process) for each short
// connection costs more than the connection itself. A buffer that saw little keeps its
// few touched pages; one that carried more is unmapped.
struct InputPool {
    // At most 128 buffers wait here, each holding kInputCapacity bytes of address space; only
    // their touched pages use memory.
    static constexpr size_t kCapacity = 128;
    // A buffer written no further than 16 KiB goes back to the pool with its pages intact. Past
    // that it is unmapped, so a pooled buffer never holds more than four touched pages.
    static constexpr size_t kTouchKept = 16 * 1024;
    std::mutex mutex;
    std::vector<uint8_t*> buffers;
};

// Never destroyed: connections may end during the process's exit.
InputPool& inputPool() {
    // The function-local static is initialized once, safely across threads, on first use, and the
    // pool is never freed.
    static InputPool* pool = new InputPool;
    return *pool;
}

// The lock covers only the vector, so a thread that has to map a new buffer does not hold up
// others returning or taking buffers.
uint8_t* takeInput() {
    InputPool& pool = inputPool();
    {
        std::lock_guard lock(pool.mutex);
        if (!pool.buffers.empty()) {
            uint8_t* buffer = pool.buffers.back();
            pool.buffers.pop_back();
            return buffer;
        }
    }
    // A fresh mapping is private, anonymous and zero-filled. A failed mapping is raised as
    // std::bad_alloc, so callers see an ordinary out-of-memory error.
    void* pages = ::mmap(nullptr, TIdTCPConnection::kInputCapacity, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(pages);
}

// Keeps the buffer when little of it was touched and the pool has room; every other case unmaps
// it. For example, touched 20000 is unmapped, and touched 4096 with 128 buffers already pooled is
// unmapped too.
void giveInput(uint8_t* buffer, size_t touched) {
    InputPool& pool = inputPool();
    if (touched <= InputPool::kTouchKept) {
        std::lock_guard lock(pool.mutex);
        if (pool.buffers.size() < InputPool::kCapacity) {
            // Reserving the full capacity once means later push_backs under the lock never
            // reallocate.
            if (pool.buffers.capacity() < InputPool::kCapacity)
                pool.buffers.reserve(InputPool::kCapacity);
            pool.buffers.push_back(buffer);
            return;
        }
    }
    ::munmap(buffer, TIdTCPConnection::kInputCapacity);
}

}  // namespace

// fd_ is taken from the transport once, so that Disconnect on another thread uses a plain number
// without touching io_.
TIdTCPConnection::TIdTCPConnection(std::unique_ptr<TIdIOHandlerSocket> io,
                                   const sockaddr_storage* peer)
    : io_(std::move(io)), fd_(io_->Socket()) {
    if (peer) {
        peer_ = *peer;
        return;
    }
    // Without an address from the caller, the socket is asked for it. If that fails, the address
    // stays zeroed (family 0).
    socklen_t length = sizeof peer_;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer_), &length) != 0) peer_ = {};
}

TIdTCPConnection::~TIdTCPConnection() {
    // Passes on how far the buffer was written, which giveInput uses to choose between pooling and
    // unmapping.
    if (in_) giveInput(in_, inTouched_);
}

void TIdTCPConnection::SetIOHandler(std::unique_ptr<TIdIOHandlerSocket> io) {
    // Release must come before the move-assignment: the assignment destroys the old handler, which
    // would otherwise close the socket the new one wraps.
    if (io_ && io && io_->Socket() == io->Socket()) io_->Release();
    io_ = std::move(io);
}

size_t TIdTCPConnection::readFromSource(bool ready) {
    if (!in_) in_ = takeInput();
    // An empty buffer restarts at its front, so the whole capacity is free for the read.
    if (inStart_ == inEnd_) {
        inStart_ = inEnd_ = 0;
    } else if (inEnd_ == kInputCapacity || kInputCapacity - inEnd_ < MaxLineLength) {
        std::memmove(in_, in_ + inStart_, inEnd_ - inStart_);
        inEnd_ -= inStart_;
        inStart_ = 0;
    }
    // The buffer is still full after compaction only when inStart_ was already 0, so nothing can
    // be read.
    if (inEnd_ == kInputCapacity) return 0;
    uint8_t* room = in_ + inEnd_;
    const ptrdiff_t read = ready ? io_->RecvReady(room, kInputCapacity - inEnd_)
                                 : static_cast<ptrdiff_t>(io_->Recv(room, kInputCapacity - inEnd_));
    // A negative count is not the end of the stream: it answers 0 and leaves peerClosed_ unset.
    if (read < 0) return 0;
    const size_t got = static_cast<size_t>(read);
    if (got == 0) {
        peerClosed_ = true;
        // Our sending side has already ended too, so both directions are over.
        if (writeShut_) finished_.store(true, std::memory_order_relaxed);
        return 0;
    }
    if (Intercept) Intercept->Receive({in_ + inEnd_, got});
    inEnd_ += got;
    // inTouched_ is a high-water mark that only grows until ReleaseIdleInput resets it.
    inTouched_ = std::max(inTouched_, inEnd_);
    return got;
}

// n must not exceed kInputCapacity: with the buffer full, readFromSource reads nothing and the
// loop would stop making progress. The loop ends once enough bytes are buffered, the peer has
// closed or Disconnect has run. Leftover bytes from a closed peer still satisfy it when there are
// at least n.
void TIdTCPConnection::fill(size_t n) {
    while (!disconnected_.load(std::memory_order_relaxed) && InputBufferSize() < n && !peerClosed_)
        readFromSource();
    if (disconnected_.load(std::memory_order_relaxed) || InputBufferSize() < n)
        throw EIdConnClosedGracefully();
}

uint8_t TIdTCPConnection::ReadByte() {
    fill(1);
    return in_[inStart_++];
}

void TIdTCPConnection::ReadBytes(uint8_t* dst, size_t n) {
    // Checked first, so that input still buffered after a Disconnect is never handed out.
    if (disconnected_.load(std::memory_order_relaxed)) throw EIdConnClosedGracefully();
    const size_t buffered = std::min(n, InputBufferSize());
    if (buffered > 0) std::memcpy(dst, in_ + inStart_, buffered);
    inStart_ += buffered;
    // The rest goes straight to the caller when it is larger than the buffer.
    size_t done = buffered;
    // Bytes bypass the buffer while more than a full buffer's worth is still owed. For example, n
    // = 1000000 with 1000 buffered copies 1000 bytes, receives directly until at most 262144
    // remain, and then fill takes the rest.
    while (n - done > kInputCapacity && !ended()) {
        const size_t got = io_->Recv(dst + done, n - done);
        // A zero from Recv is the end of the stream; the fill below then raises if bytes are still
        // missing.
        if (got == 0) {
            peerClosed_ = true;
            break;
        }
        if (Intercept) Intercept->Receive({dst + done, got});
        done += got;
    }
    if (done < n) {
        fill(n - done);
        std::memcpy(dst + done, in_ + inStart_, n - done);
        inStart_ += n - done;
    }
}

std::string TIdTCPConnection::ReadString(size_t n) {
    std::string text;
    // Up to the buffer's size, the text is decoded in place. A larger count goes through a
    // temporary vector filled by ReadBytes.
    if (n <= kInputCapacity) {
        fill(n);
        appendSevenBit(text, in_ + inStart_, n);
        inStart_ += n;
    } else {
        std::vector<uint8_t> bytes(n);
        ReadBytes(bytes.data(), n);
        appendSevenBit(text, bytes.data(), n);
    }
    return text;
}

std::string TIdTCPConnection::ReadLn(size_t maxLength) {
    // The cap lets a line and its line feed fit in the buffer: at most 262143 bytes plus one.
    maxLength = std::min(maxLength, kInputCapacity - 1);
    size_t scanned = 0;  // bytes already known to hold no line feed
    for (;;) {
        if (disconnected_.load(std::memory_order_relaxed)) throw EIdConnClosedGracefully();
        // Before the first read in_ is null, and have is 0, so memchr is not called.
        const uint8_t* start = in_ ? in_ + inStart_ : nullptr;
        const size_t have = InputBufferSize();
        // The search reaches one byte past maxLength, where the line feed of a line of exactly
        // maxLength bytes lies. A CR before the line feed counts toward the limit: with maxLength
        // 3, "abc\r\n" raises.
        const size_t limit = std::min(have, maxLength + 1);
        if (const void* lf =
                scanned < limit ? std::memchr(start + scanned, '\n', limit - scanned) : nullptr) {
            const size_t length = static_cast<const uint8_t*>(lf) - start;
            const size_t textLength = length > 0 && start[length - 1] == '\r' ? length - 1 : length;
            std::string line;
            appendSevenBit(line, start, textLength);
            // A peer that also ends lines at a bare CR would see other lines than we do.
            std::replace(line.begin(), line.end(), '\r', ' ');
            // The line feed is consumed along with the line.
            inStart_ += length + 1;
            return line;
        }
        scanned = limit;
        if (have > maxLength) throw EIdReadLineMaxLineLengthExceeded();
        // Raises when the peer has closed with no line feed among the buffered bytes, so a last
        // line without a line feed is never returned.
        if (peerClosed_) throw EIdConnClosedGracefully();
        readFromSource();
    }
}

bool TIdTCPConnection::readable(int timeoutMs) {
    // Bytes already decoded inside the transport do not show on the socket, so they count as
    // readable without polling.
    if (io_->HasPending()) return true;
    pollfd p{fd_, POLLIN, 0};
    return netdetail::pollIdling(&p, 1, timeoutMs, kIdleReleaseMs, [this] { ReleaseIdleInput(); }) >
           0;
}

void TIdTCPConnection::ReleaseIdleInput() {
    // Only an empty buffer is released: its bytes are reset to the front, and inTouched_ drops to
    // 0 along with its pages.
    if (!in_ || inStart_ != inEnd_) return;
    inStart_ = inEnd_ = 0;
    releasePages(in_, std::exchange(inTouched_, 0));
}

bool TIdTCPConnection::CheckForDataOnSource(int timeoutMs) {
    const netdetail::Deadline deadline(timeoutMs);
    // Again while what arrived was only part of a TLS record, or the layer's own traffic.
    for (;;) {
        if (ended()) return false;
        // A full buffer with nothing consumed cannot take a read, so the call answers false rather
        // than repeat the wait.
        if (in_ && inStart_ == 0 && inEnd_ == kInputCapacity) return false;
        if (!readable(deadline.Left())) return false;
        // ready is true, so a transport holding only protocol bytes answers 0 instead of blocking.
        if (readFromSource(true) > 0) return true;
        if (timeoutMs == 0 || deadline.Passed()) return false;
    }
}

// The count is clamped, so consuming more than is buffered only empties the buffer.
void TIdTCPConnection::Consume(size_t n) { inStart_ += std::min(n, InputBufferSize()); }

void TIdTCPConnection::CheckForDisconnect() {
    if (disconnected_.load(std::memory_order_relaxed) || (peerClosed_ && InputBufferSize() == 0))
        throw EIdConnClosedGracefully();
}

bool TIdTCPConnection::Connected() const {
    if (disconnected_.load(std::memory_order_relaxed)) return false;
    // A peer that has closed still counts as connected while its bytes remain buffered.
    return !peerClosed_ || InputBufferSize() > 0;
}

void TIdTCPConnection::Write(std::span<const uint8_t> data) {
    size_t sent = 0;
    // The pieces exist for the work reports only: without them, large sends go faster.
    if (!OnWork) {
        while (sent < data.size()) sent += io_->Send(data.data() + sent, data.size() - sent);
        return;
    }
    while (sent < data.size()) {
        // For example, 70000 bytes go in pieces ending at 32768, 65536 and 70000, and the last
        // report is (70000, 70000).
        const size_t pieceEnd = std::min(data.size(), sent + kSendBufferSize);
        while (sent < pieceEnd) {
            sent += io_->Send(data.data() + sent, pieceEnd - sent);
            // OnWork is tested again before each report, so clearing it during the write stops the
            // reports.
            if (OnWork) OnWork(static_cast<int64_t>(sent), static_cast<int64_t>(data.size()));
        }
    }
}

size_t TIdTCPConnection::WriteNow(std::span<const uint8_t> data) {
    const size_t sent = io_->SendNow(data.data(), data.size());
    // Reporting sent as both count and size makes count reach size exactly once for this write.
    if (sent > 0 && OnWork) OnWork(static_cast<int64_t>(sent), static_cast<int64_t>(sent));
    return sent;
}

void TIdTCPConnection::Write(std::string_view text) {
    auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // Pure 7-bit text goes out unchanged and uncopied.
    if (std::none_of(bytes, bytes + text.size(), [](uint8_t c) { return c > 127; })) {
        Write(std::span<const uint8_t>(bytes, text.size()));
        return;
    }
    // One "?" per character: a UTF-8 sequence (U+FFFD from a 7-bit read among them)
    // becomes a single one.
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t c = bytes[i];
        if (c < 128) {
            plain.push_back(static_cast<char>(c));
            continue;
        }
        plain.push_back('?');
        // A lead byte (0xC0 and above) swallows the continuation bytes (10xxxxxx) after it: "é"
        // (C3 A9) and U+FFFD (EF BF BD) each become one "?". A stray continuation byte gets a "?"
        // of its own.
        if (c >= 0xC0)
            while (i + 1 < text.size() && (bytes[i + 1] & 0xC0) == 0x80) ++i;
    }
    Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
}

void TIdTCPConnection::WriteLn(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 2);
    // Text and CR LF go out in one Write, so OnWork sees one write, and the "?" replacement
    // applies to the text.
    line.append(text).append("\r\n");
    Write(std::string_view(line));
}

void TIdTCPConnection::ShutdownWrite() {
    // The exchange makes every call after the first do nothing.
    if (std::exchange(writeShut_, true)) return;
    if (!peerClosed_) {
        io_->ShutdownWrite();
        return;
    }
    finished_.store(true, std::memory_order_relaxed);
    // With nothing left to read on a plain socket, Close ends both directions and sets
    // disconnected_. Buffered input or a TLS layer keeps the socket open, with only our sending
    // side shut.
    if (InputBufferSize() == 0 && io_->Plain())
        Close();
    else
        io_->ShutdownWrite();
}

int TIdTCPConnection::SocketError() {
    int error = 0;
    socklen_t length = sizeof error;
    // The transport's number, not fd_: after Close it is -1, never a reused socket's.
    if (::getsockopt(io_->Socket(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == ECONNRESET) finished_.store(true, std::memory_order_relaxed);
    return error;
}

void TIdTCPConnection::Disconnect() {
    // Only the first caller shuts the socket down, and not at all once finished_ says both
    // directions have ended. shutdown, not close, is what wakes a read blocked in the owner
    // thread.
    if (!disconnected_.exchange(true) && !finished_.load(std::memory_order_relaxed))
        ::shutdown(fd_, SHUT_RDWR);
}

void TIdTCPConnection::Close() {
    if (!io_->Plain()) {
        Disconnect();
        return;
    }
    // Once disconnected_ is ours no other thread touches the socket, so it may close.
    if (!disconnected_.exchange(true)) io_->Close();
}

std::string TIdTCPConnection::PeerIP() const { return netdetail::addressText(peer_); }
uint16_t TIdTCPConnection::PeerPort() const { return netdetail::addressPort(peer_); }

std::string TIdTCPConnection::LocalIP() const { return netdetail::addressText(localAddress()); }
uint16_t TIdTCPConnection::LocalPort() const { return netdetail::addressPort(localAddress()); }

const sockaddr_storage& TIdTCPConnection::localAddress() const {
    // localKnown_ is set before the query, so a failed getsockname leaves a zeroed address and is
    // never tried again.
    if (!std::exchange(localKnown_, true)) {
        socklen_t length = sizeof local_;
        if (::getsockname(io_->Socket(), reinterpret_cast<sockaddr*>(&local_), &length) != 0)
            local_ = {};
    }
    return local_;
}

void WaitForAnyReadable(std::span<TIdTCPConnection* const> connections, int timeoutMs,
                        std::span<bool> readable) {
    // Up to eight pollfds live on the stack; more connections take a vector.
    constexpr size_t inlineCount = 8;
    std::array<pollfd, inlineCount> inlineFds;
    std::vector<pollfd> manyFds;
    pollfd* fds = inlineFds.data();
    if (connections.size() > inlineCount) {
        manyFds.resize(connections.size());
        fds = manyFds.data();
    }
    const netdetail::Deadline deadline(timeoutMs);
    // Again while what arrived was only a TLS layer's own traffic and time is left.
    for (;;) {
        bool ready = false;
        for (size_t i = 0; i < connections.size(); ++i) {
            TIdTCPConnection& c = *connections[i];
            // A connection that has ended counts as readable, so the caller's read sees the end at
            // once.
            readable[i] = c.InputBufferSize() > 0 || c.io_->HasPending() || c.ended();
            ready = ready || readable[i];
            // A full buffer cannot take more, so its socket is not watched.
            const bool full =
                c.in_ && c.inStart_ == 0 && c.inEnd_ == TIdTCPConnection::kInputCapacity;
            // poll ignores a negative descriptor and leaves its revents at 0.
            fds[i] = {c.ended() || full ? -1 : c.fd_, POLLIN, 0};
        }
        // When some connection is already ready, the poll waits 0 ms and only gathers the other
        // sockets' state.
        netdetail::pollIdling(fds, connections.size(), ready ? 0 : deadline.Left(),
                              TIdTCPConnection::kIdleReleaseMs, [&] {
                                  for (TIdTCPConnection* c : connections) c->ReleaseIdleInput();
                              });
        for (size_t i = 0; i < connections.size(); ++i) {
            TIdTCPConnection& c = *connections[i];
            // Any revents, including POLLHUP or POLLERR, triggers a read, which finds the data,
            // the end of the stream or the error.
            if (c.io_->HasPending() || fds[i].revents != 0) {
                c.readFromSource(true);
                // Readiness is worked out again after the read: a read that delivered only TLS
                // protocol traffic leaves the buffer empty, and the loop waits again while time is
                // left.
                readable[i] = c.InputBufferSize() > 0 || c.ended();
                ready = ready || readable[i];
            }
        }
        if (ready || timeoutMs == 0 || deadline.Passed()) return;
    }
}
