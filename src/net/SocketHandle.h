#pragma once
// A listening binding: address, port and family.

#include <cstdint>
#include <string>

enum class TIdIPVersion { Id_IPv4, Id_IPv6 };

struct TIdSocketHandle {
    std::string IP;     // "0.0.0.0", "::", or one local address
    uint16_t Port = 0;  // 0: the system chooses; after activation, the bound port
    TIdIPVersion IPVersion = TIdIPVersion::Id_IPv4;
};
