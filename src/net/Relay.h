#pragma once
// The one relay between two connections: the SOCKS relay, the HTTP tunnel and the TCP
// forwarder are this pump with different options.
//
// Threads: owned and run by one connection thread. Disconnect of either connection from
// another thread (a stopping server) ends it within one pass.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "net/Connection.h"

// Which way a write took bytes: from the client to the other side, or back to the client.
enum class RelayDirection { ToOther, ToClient };
// Each write a relay makes, copied or spliced: its direction and the bytes the receiving
// socket took. The one report every relay's traffic count is taken from.
using RelayMoved = std::function<void(RelayDirection direction, size_t bytes)>;

// Where the relays differ.
struct RelayOptions {
    // Bytes a direction carries through this process before it moves on through a kernel
    // pipe (splice) instead, which copies nothing here: once a connection proves to be a
    // bulk transfer. Only between plain sockets, and never from a connection with a
    // receive intercept, which must see the bytes.
    static constexpr size_t kDefaultSpliceAfter = 1 << 20;

    // Most bytes moved per direction per pass; 0: everything buffered, in one write.
    size_t Chunk = 0;
    RelayMoved OnMoved;
    // SIZE_MAX: never through a pipe.
    size_t SpliceAfter = kDefaultSpliceAfter;
};

class Relay {
public:
    using Options = RelayOptions;

    Relay(TIdTCPConnection& client, TIdTCPConnection& other, Options options = {});
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // One pass. With wait set and nothing to move, waits without a time-out until a side
    // has input, room for the bytes it is owed, or hangs up. Then takes in what has
    // arrived on each drained side, as much as its input buffer (or pipe) holds; moves the
    // client's bytes first, then the other's, each write only as far as the receiving
    // socket has room (the rest waits for a later pass: a blocking write would stop the
    // other direction); and passes the end of a side's stream on, once its bytes are
    // delivered, as a shutdown of the other side's sending direction. Answers false once
    // the relay is over: both streams ended and delivered, a side was disconnected, or a
    // side that had ended its stream is gone (bytes still owed to it are dropped). A side
    // still sending that resets raises its socket error, also while its bytes wait for
    // room on the other side.
    bool Pass(bool wait);
    // Passes until the relay is over.
    void Run() {
        while (Pass(true)) {
        }
    }

    // The other side's stream ended before the client's did (or the client's never).
    bool OtherEndedFirst() const { return firstEnded_ == 1; }

private:
    struct Side {
        TIdTCPConnection& connection;
        bool mayRead = false;    // input may be there without a wait
        bool blocked = false;    // its socket had no room for the bytes it is owed
        bool writeShut = false;  // the other's stream ended: its sending side is shut
        bool endSeen = false;    // its socket had its peer's end, maybe behind unread bytes
        uint64_t carried = 0;    // bytes taken in so far
        bool pipeTried = false;  // whether its input went through a pipe was decided
        // Its input after the switch to a pipe: read end, write end, bytes held.
        int pipe[2] = {-1, -1};
        size_t piped = 0;
        size_t pipeSize = 0;

        size_t held() const { return connection.InputBufferSize() + piped; }
    };

    bool over() const;
    bool canMove() const;
    void wait();
    // Reads a drained side when it may have input (anyway: without asking).
    void takeIn(Side& side, const Side& to, bool anyway);
    bool startPipe(Side& side, const Side& to);
    void spliceIn(Side& side);
    size_t spliceOut(Side& from, Side& to, size_t n);
    void move(Side& from, Side& to);
    void passOnEnd(Side& from, Side& to, int index);

    Side sides_[2];
    Options options_;
    int firstEnded_ = -1;
    bool gone_ = false;  // a side that had ended its stream went away
};
