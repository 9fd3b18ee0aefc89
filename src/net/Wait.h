#pragma once
// Waiting on sockets: deadlines and polls that survive interruptions with what is left
// of their time, written once for every wait of the connection layer.

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace netdetail {

// A time limit of some milliseconds from now; negative: none.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(int timeoutMs)
        : timeoutMs_(timeoutMs),
          end_(timeoutMs > 0 ? Clock::now() + std::chrono::milliseconds(timeoutMs)
                             : Clock::time_point()) {}

    bool Unlimited() const { return timeoutMs_ < 0; }
    // Milliseconds left, never below 0; -1 without a limit. Reads the clock only when
    // there is a limit.
    int Left() const {
        if (timeoutMs_ <= 0) return timeoutMs_;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
        return static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    bool Passed() const { return timeoutMs_ >= 0 && Left() == 0; }

private:
    int timeoutMs_;
    Clock::time_point end_;
};

// poll(2) up to timeoutMs (negative: no limit); an interrupted wait goes on with what is
// left of the time-out. Raises EIdSocketError.
int pollOnce(pollfd* fds, size_t count, int timeoutMs);

// pollOnce; when nothing comes within idleMs, runs idle() once and polls for the rest.
template <typename Idle>
int pollIdling(pollfd* fds, size_t count, int timeoutMs, int idleMs, Idle idle) {
    if (timeoutMs >= 0 && timeoutMs <= idleMs) return pollOnce(fds, count, timeoutMs);
    const Deadline deadline(timeoutMs);
    if (const int n = pollOnce(fds, count, idleMs); n != 0) return n;
    idle();
    return pollOnce(fds, count, deadline.Left());
}

// Waits up to timeoutMs for events on fd, or until cancelFd (a socket; -1: none) is shut
// down or hangs up, or, with peerCloseCancels, its peer has closed its sending side.
// Answers fd's revents: 0 when the time passed, -1 when cancelled.
int pollWithCancel(int fd, short events, int cancelFd, int timeoutMs,
                   bool peerCloseCancels = false);

}  // namespace netdetail
