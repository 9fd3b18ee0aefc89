#pragma once
// Connections whose peer is a fuzz input: one end of a socket pair is the connection; the
// input is written to the other end, whose sending side is then shut, so reads see the
// input and then the end of the stream. What the code under test writes back stays in the
// pair unread (a Drain takes it away where it can outgrow the pair's buffer).

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "net/Connection.h"

namespace fuzz {

// Inputs beyond this are skipped: every byte fits the pair's buffer, so a write of the
// code under test never waits for a reader.
inline constexpr size_t kMaxInput = 32768;

// The peer end of a pair; closed last, after the connection.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Peer& operator=(Peer&&) = delete;
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// A connection that reads `input`, then the end of the stream; `peer` receives its end.
inline std::unique_ptr<TIdTCPConnection> connectionReading(std::span<const uint8_t> input,
                                                           std::unique_ptr<Peer>& peer) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    peer = std::make_unique<Peer>(fds[1]);
    for (size_t sent = 0; sent < input.size();) {
        const ssize_t n = ::send(fds[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    return std::make_unique<TIdTCPConnection>(std::make_unique<TIdIOHandlerSocket>(fds[0]));
}

// Reads and drops what arrives at a peer until the other end closes, on one thread kept
// for the whole run (a thread per input costs more than the input). Many small writes (an
// answer line per request line) fill a pair's buffer long before their bytes do.
class Drain {
public:
    // Starts on peer; Finish, once the other end is closed, waits until all is read.
    explicit Drain(const Peer& peer) {
        Reader& reader = Reader::instance();
        std::unique_lock lock(reader.mutex);
        reader.fd = peer.fd();
        reader.changed.notify_all();
    }
    ~Drain() {
        Reader& reader = Reader::instance();
        std::unique_lock lock(reader.mutex);
        reader.changed.wait(lock, [&] { return reader.fd < 0; });
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

private:
    struct Reader {
        std::mutex mutex;
        std::condition_variable changed;
        int fd = -1;  // being drained; -1 when idle

        static Reader& instance() {
            static Reader* reader = [] {
                auto* r = new Reader;  // lives as long as the process, as its thread does
                std::thread([r] { r->run(); }).detach();
                return r;
            }();
            return *reader;
        }
        void run() {
            char buf[16384];
            for (;;) {
                int current;
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return fd >= 0; });
                    current = fd;
                }
                while (::recv(current, buf, sizeof buf, 0) > 0) {
                }
                std::lock_guard lock(mutex);
                fd = -1;
                changed.notify_all();
            }
        }
    };
};

// Whether text is 7-bit, but for the replacement character U+FFFD (EF BF BD) that stands
// for each byte above 127 read off the wire.
inline bool isWireText(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) < 128) continue;
        if (text.substr(i, 3) != "\xEF\xBF\xBD") return false;
        i += 2;
    }
    return true;
}

}  // namespace fuzz
