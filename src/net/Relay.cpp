#include "net/Relay.h"


#include <algorithm>
#include <utility>

#include "net/Errors.h"
#include "net/Wait.h"

Relay::Relay(TIdTCPConnection& client, TIdTCPConnection& other, Options options)
    : sides_{{client}, {other}}, options_(std::move(options)) {}

bool Relay::Pass(bool wait) {
    if (over()) return false;
    if (wait && !canMove()) {
        this->wait();
        if (over()) return false;
    }
    takeIn(sides_[0], !wait);
    move(sides_[0], sides_[1]);
    takeIn(sides_[1], !wait);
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
        if (c.InputBufferSize() > 0) {
            if (!sides_[1 - i].blocked) return true;
        } else if (!c.EndOfInput() &&
                   (from.mayRead || c.IOHandler().HasPending())) {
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
        const bool wantsInput = c.InputBufferSize() == 0 && !c.EndOfInput();
        const short events = (wantsInput ? POLLIN : 0) | (side.blocked ? POLLOUT : 0);
        // A side asked for nothing is still watched for a hang-up (a stop, a reset) while
        // its sending direction is open; once shut, a hang-up is only its peer's end.
        fds[i] = {events != 0 || !side.writeShut ? c.Socket() : -1, events, 0};
    }
    netdetail::pollIdling(fds, 2, -1, TIdTCPConnection::IdleReleaseMs, [this] {
        for (Side& side : sides_) side.connection.ReleaseIdleInput();
    });
    for (int i = 0; i < 2; ++i) {
        Side& side = sides_[i];
        const short revents = fds[i].revents;
        if (revents & POLLERR) {
            const int error = side.connection.SocketError();
            if (error != 0 && !side.connection.Disconnected()) {
                if (!side.connection.EndOfInput()) throw EIdSocketError(error);
                gone_ = true;
            }
        }
        if (revents & (POLLIN | POLLHUP | POLLERR)) side.mayRead = true;
        if (revents & (POLLOUT | POLLHUP | POLLERR)) side.blocked = false;
    }
}

void Relay::takeIn(Side& side, bool anyway) {
    TIdTCPConnection& c = side.connection;
    if (c.InputBufferSize() > 0 || c.EndOfInput()) return;
    if (!anyway && !side.mayRead && !c.IOHandler().HasPending()) return;
    // A read that filled the whole buffer probably left more behind; after a shorter one
    // the next read waits for the socket first.
    side.mayRead = c.ReadNow() == TIdTCPConnection::InputCapacity;
}

void Relay::move(Side& from, Side& to) {
    if (to.blocked || gone_) return;
    TIdTCPConnection& source = from.connection;
    size_t n = source.InputBufferSize();
    if (options_.Chunk > 0) n = std::min(n, options_.Chunk);
    if (n == 0) return;
    size_t sent;
    try {
        sent = to.connection.WriteNow(source.InputBuffer().first(n));
    } catch (const EIdSocketError&) {
        // A side that ended its stream and then closed for good takes nothing more: the
        // relay is over, as it is for a side that ends without a reply owed to it.
        if (!to.connection.EndOfInput()) throw;
        gone_ = true;
        return;
    }
    source.Consume(sent);
    if (sent < n) to.blocked = true;
    if (sent > 0 && &to == &sides_[0] && options_.OnClientWrite) options_.OnClientWrite(sent);
}

void Relay::passOnEnd(Side& from, Side& to, int index) {
    const TIdTCPConnection& source = from.connection;
    if (to.writeShut || !source.EndOfInput() || source.InputBufferSize() > 0) return;
    to.connection.ShutdownWrite();
    to.writeShut = true;
    if (firstEnded_ < 0) firstEnded_ = index;
}
