// SOCKS 4, 4a and 5 request reading: version, methods, login and the request, up to the
// command. The first input byte picks the server's settings; the rest is what the client
// sends.

#include <cstdlib>

#include "InMemory.h"
#include "proxy/IdSocksServerFix.h"

namespace {

class Server : public TIdCustomSocksServer {
public:
    void Serve(TIdSocksServerContext& context) { DoExecute(context); }

protected:
    void CommandConnect(TIdSocksServerContext& context, const std::string& host,
                        uint16_t) override {
        check(context, host);
    }
    void CommandBind(TIdSocksServerContext& context, const std::string& host, uint16_t) override {
        check(context, host);
    }

private:
    static void check(const TIdSocksServerContext& context, const std::string& host) {
        if (!fuzz::isWireText(host) || !fuzz::isWireText(context.Username) ||
            !fuzz::isWireText(context.Password))
            std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > fuzz::kMaxInput) return 0;
    static Server server;
    const uint8_t settings = data[0];
    server.NeedsAuthentication = settings & 1;
    server.AllowSocks4 = (settings & 2) == 0;
    server.AllowSocks5 = (settings & 4) == 0;
    const bool loginAccepted = settings & 8;
    server.OnAuthenticate = [loginAccepted](TIdSocksServerContext&, bool& authenticated) {
        authenticated = loginAccepted;
    };

    std::unique_ptr<fuzz::Peer> peer;
    TIdSocksServerContext context(server, fuzz::connectionReading({data + 1, size - 1}, peer));
    try {
        server.Serve(context);
    } catch (const Exception&) {
        // The protocol's own refusals and the end of the input.
    }
    return 0;
}
