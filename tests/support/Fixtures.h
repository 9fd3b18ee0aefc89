#pragma once
// The fixtures every test folder shares: bounded waits, a recorder of what the code under
// test reported, a raw loopback socket that sees the bytes on the wire and not what the
// code under test thinks it wrote, a connected socket pair, an unused port and a listener
// that never answers, and a temporary working folder.
// The loopback origin server is in Origin.h.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/MainThread.h"

namespace fixtures {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds Patience = 30s;

// Waits until done() answers true or the deadline passes; on the main thread it runs
// hand-overs meanwhile. Answers done()'s last value.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds deadline = Patience) {
    const auto end = Clock::now() + deadline;
    for (;;) {
        if (MainThread::IsMainThread()) MainThread::Pump();
        if (done()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
}

// Runs f on a thread of its own and answers its result, running hand-overs meanwhile when
// called on the main thread: a client's steps that the code under test answers only after
// it has handed a log line over.
template <typename F>
auto Pumped(F&& f) {
    auto result = std::async(std::launch::async, std::forward<F>(f));
    WaitFor([&] { return result.wait_for(0s) == std::future_status::ready; });
    return result.get();
}

// The threads of this process.
inline size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// A condition that another thread makes true, changed under its lock.
class Condition {
public:
    void Notify(const std::function<void()>& change = {}) {
        {
            std::lock_guard lock(mutex_);
            if (change) change();
        }
        cv_.notify_all();
    }
    // False when the deadline passes first.
    bool WaitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, Patience, condition);
    }
    std::mutex& Mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Set by one thread, awaited by another.
class Latch {
public:
    void Open() {
        opened_.Notify([&] { open_ = true; });
    }
    bool Wait() {
        return opened_.WaitFor([&] { return open_; });
    }

private:
    Condition opened_;
    bool open_ = false;
};

// What the code under test reported (events as text, or reports of any other kind), in the
// order its threads reported it, from whichever thread reports it. Its waits are bounded
// and run no main-thread hand-overs (WaitFor on Size() does).
template <typename T>
class Recorder {
public:
    void Add(T item) {
        changed_.Notify([&] { items_.push_back(std::move(item)); });
    }
    bool WaitFor(const std::function<bool(const std::vector<T>&)>& done) {
        return changed_.WaitFor([&] { return done(items_); });
    }
    bool WaitForCount(size_t n) {
        return WaitFor([n](const std::vector<T>& items) { return items.size() >= n; });
    }
    std::vector<T> Events() {
        std::lock_guard lock(changed_.Mutex());
        return items_;
    }
    size_t Size() {
        std::lock_guard lock(changed_.Mutex());
        return items_.size();
    }
    void Clear() {
        std::lock_guard lock(changed_.Mutex());
        items_.clear();
    }

    // Text events only: those that start with `prefix`, without it.
    std::vector<std::string> Starting(
        std::string_view prefix) requires std::same_as<T, std::string> {
        std::vector<std::string> out;
        for (const std::string& e : Events())
            if (e.starts_with(prefix)) out.push_back(e.substr(prefix.size()));
        return out;
    }
    // Text events only: waits until at least n start with `prefix`.
    bool WaitForCount(size_t n, std::string_view prefix) requires std::same_as<T, std::string> {
        return WaitFor([&](const std::vector<std::string>& events) {
            size_t found = 0;
            for (const std::string& e : events) found += e.starts_with(prefix);
            return found >= n;
        });
    }

private:
    Condition changed_;
    std::vector<T> items_;
};

using EventLog = Recorder<std::string>;

inline bool IsV6(std::string_view ip) { return ip.find(':') != std::string_view::npos; }

// Fills a socket address for an address text and port; answers its length.
inline socklen_t MakeAddress(const std::string& ip, uint16_t port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (IsV6(ip)) {
        auto& a = reinterpret_cast<sockaddr_in6&>(out);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
        return sizeof a;
    }
    auto& a = reinterpret_cast<sockaddr_in&>(out);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return sizeof a;
}

inline uint16_t PortOf(const sockaddr_storage& a) {
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                         : reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

inline uint16_t LocalPort(int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return PortOf(a);
}

// A TCP socket bound to ip:port (0: an ephemeral port) that does not listen yet, so
// connects to it are refused; IPv6 only when ip is IPv6. Throws when it cannot.
inline int Bound(const std::string& ip = "127.0.0.1", uint16_t port = 0) {
    sockaddr_storage a;
    const socklen_t length = MakeAddress(ip, port, a);
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (IsV6(ip)) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("bind " + ip + ": " + std::strerror(error));
    }
    return fd;
}

// Bound(), listening.
inline int Listen(const std::string& ip = "127.0.0.1", uint16_t port = 0, int backlog = 64) {
    const int fd = Bound(ip, port);
    if (::listen(fd, backlog) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("listen on " + ip + ": " + std::strerror(error));
    }
    return fd;
}

// A raw TCP socket that closes itself. Every read waits at most its deadline for the
// peer's next bytes; what a read brings beyond what it answers stays pending for the next
// one. A subclass may put a layer (TLS) between the reads and writes and the descriptor.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(pending_, other.pending_);
        return *this;
    }
    virtual ~Socket() { Close(); }

    // Connects to ip:port (IPv4 or IPv6 text); throws when it cannot.
    static Socket Connect(uint16_t port, const std::string& ip = "127.0.0.1") {
        sockaddr_storage a;
        const socklen_t length = MakeAddress(ip, port, a);
        Socket s(::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&a), length) != 0)
            throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
        return s;
    }

    int fd() const { return fd_; }
    // Hands the descriptor over to its next owner.
    int Release() { return std::exchange(fd_, -1); }

    // Throws when not everything went.
    void Send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = writeSome(bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("send: " + std::string(std::strerror(errno)));
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Answers whether everything went, for senders that expect to be cut off.
    bool SendAll(const void* data, size_t n) const {
        for (size_t done = 0; done < n;) {
            const ssize_t sent = writeSome(static_cast<const char*>(data) + done, n - done);
            if (sent <= 0) return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }
    void ShutdownWrite() const {
        endWrite();
        ::shutdown(fd_, SHUT_WR);
    }
    // Wakes a send blocked on another thread, which then fails.
    void Shutdown() const { ::shutdown(fd_, SHUT_RDWR); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Up to n bytes: fewer when the peer closes or the deadline passes first.
    std::string Receive(size_t n, std::chrono::milliseconds deadline = Patience) {
        while (pending_.size() < n && fill(deadline, n - pending_.size()) == Got::Data) {
        }
        return take(std::min(n, pending_.size()));
    }
    // Receive() into a buffer; answers how many bytes came.
    size_t ReceiveInto(void* buf, size_t n) {
        const std::string got = Receive(n);
        std::memcpy(buf, got.data(), got.size());
        return got.size();
    }
    // Exactly n bytes; throws when the peer closes or the deadline passes first.
    std::string ReadExactly(size_t n) {
        while (pending_.size() < n)
            if (fill(Patience) != Got::Data)
                throw std::runtime_error("closed early; got: " + pending_);
        return take(n);
    }
    // Everything until the peer closes (or the deadline passes).
    std::string ReadToEnd(std::chrono::milliseconds deadline = Patience) {
        while (fill(deadline) == Got::Data) {
        }
        return take(pending_.size());
    }
    // What is there, or what the next read brings; empty when the peer closed (or the
    // deadline passed).
    std::string ReadSome(std::chrono::milliseconds deadline = Patience) {
        if (pending_.empty()) fill(deadline);
        return take(pending_.size());
    }
    // Everything up to and including the first `needle`. Throws when the deadline
    // passes or the peer closes first.
    std::string ReadUntil(std::string_view needle) {
        for (;;) {
            if (const size_t at = pending_.find(needle); at != std::string::npos)
                return take(at + needle.size());
            if (fill(Patience) != Got::Data)
                throw std::runtime_error("no " + std::string(needle) + "; got: " + pending_);
        }
    }
    // True when the peer closed (or reset), after what it sent, within the deadline.
    bool PeerClosed(std::chrono::milliseconds deadline = Patience) {
        for (;;) {
            switch (fill(deadline)) {
                case Got::Data:
                    continue;
                case Got::End:
                    return true;
                case Got::Nothing:
                    return false;
            }
        }
    }
    // True when the peer closes with nothing more sent, within the patience.
    bool SeesEnd() { return pending_.empty() && fill(Patience, 1) == Got::End; }
    const std::string& Pending() const { return pending_; }

protected:
    // The layer's part: whether it holds bytes it has read ahead, which a poll does not
    // show; one read and one write (errno set when they fail); what it sends before this
    // side's end of stream.
    virtual bool readAhead() const { return false; }
    virtual ssize_t readSome(void* buf, size_t n) { return ::recv(fd_, buf, n, 0); }
    virtual ssize_t writeSome(const void* data, size_t n) const {
        return ::send(fd_, data, n, MSG_NOSIGNAL);
    }
    virtual void endWrite() const {}

private:
    enum class Got { Data, End, Nothing };

    // One read of at most `most` bytes, waiting at most `quiet` for it: deadlines count
    // silence, not the whole transfer, so a slow but moving peer (a loaded machine, a
    // sanitizer build) never runs out of time.
    Got fill(std::chrono::milliseconds quiet, size_t most = SIZE_MAX) {
        const auto end = Clock::now() + quiet;
        while (!readAhead()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return Got::Nothing;
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) break;
            if (r < 0 && errno != EINTR) return Got::Nothing;
        }
        char buf[65536];
        const ssize_t n = readSome(buf, std::min(sizeof buf, most));
        if (n <= 0) return Got::End;
        pending_.append(buf, static_cast<size_t>(n));
        return Got::Data;
    }
    std::string take(size_t n) {
        std::string head = pending_.substr(0, n);
        pending_.erase(0, n);
        return head;
    }

    int fd_ = -1;
    std::string pending_;
};

// A connected loopback TCP pair: the raw peer and the other end's descriptor.
struct SocketPair {
    Socket peer;
    int fd = -1;  // to be owned by the code under test
};

inline SocketPair MakeSocketPair() {
    const int listenFd = Listen("127.0.0.1", 0, 1);
    SocketPair pair;
    pair.peer = Socket::Connect(LocalPort(listenFd));
    pair.fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listenFd);
    return pair;
}

// Whether a socket of the type could bind ip:port right now.
inline bool Bindable(const std::string& ip, uint16_t port, int type) {
    sockaddr_storage a;
    const socklen_t length = MakeAddress(ip, port, a);
    const int fd = ::socket(a.ss_family, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (IsV6(ip)) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), length) == 0;
    ::close(fd);
    return bound;
}

// A port nothing is bound to on ip right now, for TCP and UDP alike: connects to it are
// refused, and the code under test may listen on it. It comes from below the kernel's
// ephemeral range, so no other test's connection or automatic bind takes it before the
// code under test does; each process walks that range from a place of its own.
inline uint16_t UnusedPort(const std::string& ip = "127.0.0.1") {
    constexpr uint32_t first = 20000, count = 12000;
    static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 211u};
    for (uint32_t tries = 0; tries < count; ++tries) {
        const auto port = static_cast<uint16_t>(first + next++ % count);
        if (Bindable(ip, port, SOCK_STREAM) && Bindable(ip, port, SOCK_DGRAM)) return port;
    }
    throw std::runtime_error("no unused port on " + ip);
}

// A loopback listener that never accepts, its one-place queue taken: the SYN of any
// further connect is dropped, so that connect hangs until its connector gives up.
class FullListener {
public:
    FullListener()
        : fd_(Listen("127.0.0.1", 0, 0)), port_(LocalPort(fd_)), filler_(Socket::Connect(port_)) {}
    ~FullListener() { ::close(fd_); }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    uint16_t Port() const { return port_; }

private:
    int fd_;
    uint16_t port_;
    Socket filler_;
};

// A temporary folder, removed with everything in it when the object goes.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string Slash() const { return path_.string() + "/"; }

private:
    std::filesystem::path path_;
};

// Whether some socket of this machine is still connecting (SYN sent) to 127.0.0.1:port:
// the way to know that a connect is really pending before a test interrupts it.
inline bool ConnectPendingTo(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (remote == wanted && state == "02") return true;
    }
    return false;
}

// Test data in which a lost, doubled or shifted stretch shows: n bytes from a seed.
inline std::string Pattern(size_t n, uint32_t seed = 1) {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    return out;
}

// Ends the peer's connection with a reset instead of an end of stream.
inline void Reset(Socket& peer) {
    const linger abort{1, 0};
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    peer.Close();
}

// Sends without waiting until the way ahead stays full: no room comes for a while after a
// send found none. Answers what went.
inline std::string SendUntilFull(Socket& peer) {
    constexpr int kStillMs = 100;
    std::string sent;
    for (uint32_t seed = 10;; ++seed) {
        const std::string block = Pattern(1 << 16, seed);
        for (size_t done = 0; done < block.size();) {
            const ssize_t n = ::send(peer.fd(), block.data() + done, block.size() - done,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent.append(block, done, static_cast<size_t>(n));
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN) throw std::runtime_error(std::strerror(errno));
            pollfd room{peer.fd(), POLLOUT, 0};
            if (::poll(&room, 1, kStillMs) == 0) return sent;
        }
    }
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace fixtures
