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

int pollWithCancel(int fd, short events, int cancelFd, int timeoutMs) {
    // Only a hang-up is asked of the cancelling socket: poll always reports it.
    pollfd p[2] = {{fd, events, 0}, {cancelFd, 0, 0}};
    if (pollOnce(p, 2, timeoutMs) == 0) return 0;
    if (p[1].revents != 0) return -1;
    return p[0].revents;
}

}  // namespace netdetail
