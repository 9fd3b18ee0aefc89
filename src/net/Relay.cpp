#include "net/Relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "net/Errors.h"
#include "net/Sockets.h"
#include "net/Wait.h"

namespace {

// Smaller pipes move less per call than the copy through the input buffer does.
constexpr int kPipeSize = 1 << 20;

// Bytes go between the socket and the connection as they are: no layer such as TLS must
// see them in this process, and none holds any.
bool plain(const TIdTCPConnection& c) {
    return c.IOHandler().Plain() && !c.IOHandler().HasPending();
}

}  // namespace

Relay::Relay(TIdTCPConnection& client, TIdTCPConnection& other, Options options)
    : sides_{{client}, {other}}, options_(std::move(options)) {}

Relay::~Relay() {
    for (Side& side : sides_)
        for (int fd : side.pipe)
            if (fd >= 0) ::close(fd);
}

bool Relay::Pass(bool wait) {
    if (over()) return false;
    if (wait && !canMove()) {
        this->wait();
        if (over()) return false;
    }
    takeIn(sides_[0], sides_[1], !wait);
    move(sides_[0], sides_[1]);
    takeIn(sides_[1], sides_[0], !wait);
    move(sides_[1], sides_[0]);
    passOnEnd(sides_[0], sides_[1], 0);
    passOnEnd(sides_[1], sides_[0], 1);
    return !over();
}

bool Relay::over() const {
    return gone_ || sides_[0].connection.Disconnected() || sides_[1].connection.Disconnected() ||
           (sides_[0].writeShut && sides_[1].writeShut);
}

bool Relay::canMove() const {
    for (int i = 0; i < 2; ++i) {
        const Side& from = sides_[i];
        const TIdTCPConnection& c = from.connection;
        if (from.held() > 0) {
            if (!sides_[1 - i].blocked) return true;
        } else if (!c.EndOfInput() && (from.mayRead || c.IOHandler().HasPending())) {
            return true;
        }
    }
    return false;
}

void Relay::wait() {
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) {
        const Side& side = sides_[i];
        const TIdTCPConnection& c = side.connection;
        const bool wantsInput = side.held() == 0 && !c.EndOfInput();
        short events = (wantsInput ? POLLIN : 0) | (side.blocked ? POLLOUT : 0);
        // A side asked for nothing is still watched for a reset (or a stop). Once its
        // sending direction is shut, its peer's end makes the socket hang up for good: it
        // is watched for that end instead, and left out after it, as both its streams have
        // ended; its bytes go on once the other side takes the held ones, and a stop
        // reaches the relay through the other side, which it ends too.
        if (events == 0 && side.writeShut && !side.endSeen && !c.EndOfInput()) events = POLLRDHUP;
        fds[i] = {events != 0 || !side.writeShut ? c.Socket() : -1, events, 0};
    }
    netdetail::pollIdling(fds, 2, -1, TIdTCPConnection::kIdleReleaseMs, [this] {
        for (Side& side : sides_) side.connection.ReleaseIdleInput();
    });
    for (int i = 0; i < 2; ++i) {
        Side& side = sides_[i];
        const short revents = fds[i].revents;
        if (revents & POLLERR) {
            // Through the connection: a reset socket then has nothing left to shut down.
            const int error = side.connection.SocketError();
            if (error != 0 && !side.connection.Disconnected()) {
                if (!side.connection.EndOfInput()) throw EIdSocketError(error);
                gone_ = true;
            }
        }
        if (revents & POLLRDHUP) side.endSeen = true;
        if (revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) side.mayRead = true;
        if (revents & (POLLOUT | POLLHUP | POLLERR)) side.blocked = false;
    }
}

void Relay::takeIn(Side& side, const Side& to, bool anyway) {
    TIdTCPConnection& c = side.connection;
    if (side.held() > 0 || c.EndOfInput()) return;
    if (!anyway && !side.mayRead && !c.IOHandler().HasPending()) return;
    if (side.pipe[0] >= 0 ||
        (!side.pipeTried && side.carried >= options_.SpliceAfter && startPipe(side, to))) {
        spliceIn(side);
        return;
    }
    // A read that filled the whole buffer probably left more behind; after a shorter one
    // the next read waits for the socket first.
    const size_t got = c.ReadNow();
    side.carried += got;
    side.mayRead = got == TIdTCPConnection::kInputCapacity;
}

bool Relay::startPipe(Side& side, const Side& to) {
    side.pipeTried = true;
    if (side.connection.Intercept || !plain(side.connection) || !plain(to.connection)) return false;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    // Both sockets must never block a splice: the other direction would wait on it.
    if (::fcntl(fds[0], F_SETPIPE_SZ, kPipeSize) < kPipeSize ||
        !netdetail::setNonBlocking(side.connection.Socket()) ||
        !netdetail::setNonBlocking(to.connection.Socket())) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    netdetail::ignoreSigpipe();  // a splice to a closed peer raises it otherwise
    side.pipe[0] = fds[0];
    side.pipe[1] = fds[1];
    side.pipeSize = kPipeSize;
    return true;
}

void Relay::spliceIn(Side& side) {
    for (;;) {
        const ssize_t got =
            ::splice(side.connection.IOHandler().Socket(), nullptr, side.pipe[1], nullptr,
                     side.pipeSize - side.piped, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got > 0) {
            side.piped += static_cast<size_t>(got);
            side.carried += static_cast<uint64_t>(got);
            side.mayRead = side.piped == side.pipeSize;
            return;
        }
        if (got < 0 && errno == EINTR) continue;
        side.mayRead = false;
        if (got < 0 && errno == EAGAIN) return;
        // A socket shut down by Disconnect from another thread reads as the end.
        if (got < 0 && errno != EBADF && errno != ENOTCONN) throw EIdSocketError(errno);
        // The end of the stream: the connection's own read, which finds it too, notes it.
        side.connection.ReadNow();
        return;
    }
}

size_t Relay::spliceOut(Side& from, Side& to, size_t n) {
    // With more to follow in the next pass, a chunk's tail short of a full segment waits
    // for it instead of going out as a small segment of its own.
    const unsigned more = from.piped > n ? SPLICE_F_MORE : 0;
    for (;;) {
        const ssize_t sent = ::splice(from.pipe[0], nullptr, to.connection.IOHandler().Socket(),
                                      nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK | more);
        if (sent > 0) return static_cast<size_t>(sent);
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0 || errno == EAGAIN) return 0;
        throw EIdSocketError(errno);
    }
}

void Relay::move(Side& from, Side& to) {
    if (to.blocked || gone_) return;
    TIdTCPConnection& source = from.connection;
    // The input buffer holds what came before the switch to a pipe.
    const bool fromPipe = source.InputBufferSize() == 0;
    size_t n = fromPipe ? from.piped : source.InputBufferSize();
    if (options_.Chunk > 0) n = std::min(n, options_.Chunk);
    if (n == 0) return;
    size_t sent;
    try {
        sent = fromPipe ? spliceOut(from, to, n)
                        : to.connection.WriteNow(source.InputBuffer().first(n));
    } catch (const EIdSocketError&) {
        // A side that ended its stream and then closed for good takes nothing more: the
        // relay is over, as it is for a side that ends without a reply owed to it.
        if (!to.connection.EndOfInput()) throw;
        gone_ = true;
        return;
    }
    if (fromPipe)
        from.piped -= sent;
    else
        source.Consume(sent);
    if (sent < n) to.blocked = true;
    if (sent > 0 && options_.OnMoved)
        options_.OnMoved(&to == &sides_[0] ? RelayDirection::ToClient : RelayDirection::ToOther,
                         sent);
}

void Relay::passOnEnd(Side& from, Side& to, int index) {
    if (to.writeShut || !from.connection.EndOfInput() || from.held() > 0) return;
    to.connection.ShutdownWrite();
    to.writeShut = true;
    if (firstEnded_ < 0) firstEnded_ = index;
}
