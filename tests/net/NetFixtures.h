#pragma once
// A connection under test wired to a raw loopback peer.

#include <memory>
#include <utility>

#include "net/Connection.h"
#include "support/Fixtures.h"

namespace fixtures {

struct ConnectionPair {
    Socket peer;
    TIdTCPConnection connection;

    explicit ConnectionPair(SocketPair p = MakeSocketPair())
        : peer(std::move(p.peer)), connection(std::make_unique<TIdIOHandlerSocket>(p.fd)) {}
};

}  // namespace fixtures
