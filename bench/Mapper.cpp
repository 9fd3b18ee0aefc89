// The TCP port mapper's forwarding server, set up as a port mapper item sets it up with
// its default buffer of 64 KiB.

#include <memory>

#include "Paths.h"
#include "mapper/IdMappedPortTCPFix.h"

namespace {

class MapperPath : public Path {
public:
    explicit MapperPath(uint16_t originPort) {
        server_.Bindings = {{"127.0.0.1", 0, TIdIPVersion::Id_IPv4}};
        server_.ListenQueue = 4096;  // as the origin's: the connect-rate run must not overflow it
        server_.MappedHost = "127.0.0.1";
        server_.MappedPort = originPort;
        server_.BufferSize = 64 * 1024;
        server_.SetActive(true);
    }
    uint16_t Port() const override { return server_.Bindings[0].Port; }

private:
    TIdMappedPortTCP server_;
};

}  // namespace

std::unique_ptr<Path> StartMapper(uint16_t originPort) {
    return std::make_unique<MapperPath>(originPort);
}
