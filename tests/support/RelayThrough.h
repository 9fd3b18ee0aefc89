#pragma once
// The full-duplex echo through whatever relays (the bare relay, a SOCKS server, an HTTP
// tunnel, a port mapper): the far side writes each block back before it reads the next,
// and the client sends while it reads. A relay that blocks in a write to one side stops
// draining the other, and once the socket buffers are full the two wait on each other
// for good.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/Origin.h"

namespace fixtures {

struct DuplexEcho {
    // Twice what a socket's send buffer grows to by default, so that the far side cannot
    // put a whole echoed block aside in the kernel and read on.
    size_t block = 8 << 20;
    size_t blocks = 4;
    uint32_t seed = 5;

    // The bytes the client sends in all.
    size_t Bytes() const { return block * blocks; }

    // The far side: answers block by block until the client ends or stalls. Its receive
    // buffer is left to the kernel: one locked small drops in-window data on loopback, and
    // the retransmission back-off then stalls even a sound relay. The socket buffers still
    // hold far less than the bytes on their way, so a relay that blocks still locks up.
    void Answer(Socket& far) const {
        try {
            for (std::string got; (got = far.Receive(block)).size() == block;) far.Send(got);
        } catch (const std::runtime_error&) {
            // The client gave up and shut its end down.
        }
    }
    Origin::Script Script() const {
        return [echo = *this](Peer& far) { echo.Answer(far); };
    }

    // The client side: answers how many blocks came back intact. Shuts the client down
    // at the end, so that a stalled sender fails rather than blocks.
    size_t Run(Socket& client) const {
        const std::string data = Pattern(block, seed);
        std::thread sender([&] {
            for (size_t i = 0; i < blocks && client.SendAll(data.data(), data.size()); ++i) {
            }
        });
        size_t intact = 0;
        for (size_t i = 0; i < blocks; ++i) {
            const std::string got = client.Receive(block);
            if (got.size() != block) break;
            intact += got == data;
        }
        client.Shutdown();
        sender.join();
        return intact;
    }
};

// How a client reaches an origin through the relay under test: connects to the relay and
// has it carry the connection to the origin's port; answers the client's end.
using Route = std::function<Socket(uint16_t originPort)>;

// The echo with an origin behind the route; answers how many blocks came back intact.
inline size_t RelayThrough(const Route& route, const DuplexEcho& echo = {},
                           const OriginOptions& origin = {}) {
    Origin far(echo.Script(), origin);
    Socket client = route(far.Port());
    return echo.Run(client);
}

}  // namespace fixtures
