#include "net/Wait.h"

#include <cerrno>

#include "net/Errors.h"

namespace netdetail {

int pollOnce(pollfd* fds, size_t count, int timeoutMs) {
    const Deadline deadline(timeoutMs);
    for (int wait = timeoutMs;; wait = deadline.Left()) {
        const int n = ::poll(fds, count, wait);
        if (n >= 0) return n;
        if (errno != EINTR) throw EIdSocketError(errno);
    }
}

int pollWithCancel(int fd, short events, int cancelFd, int timeoutMs, bool peerCloseCancels) {
    // Input on the cancelling socket is not asked for: a hang-up is always reported, and a
    // peer's FIN shows as POLLRDHUP, even with its bytes still unread.
    pollfd p[2] = {{fd, events, 0},
                   {cancelFd, static_cast<short>(peerCloseCancels ? POLLRDHUP : 0), 0}};
    if (pollOnce(p, 2, timeoutMs) == 0) return 0;
    if (p[1].revents != 0) return -1;
    return p[0].revents;
}

}  // namespace netdetail
