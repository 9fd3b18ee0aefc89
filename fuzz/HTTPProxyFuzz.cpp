// The HTTP proxy's request and response reading: request lines, header blocks, the length
// rules of both directions, keep-alive, CONNECT targets and the tunnel, run by the real
// command loop. Input: a settings byte, the client's bytes, then, after the first
// kOriginMark, what the origin or tunnel target sends to the first outbound connection
// (later ones get nothing).

#include <string_view>
#include <vector>

#include "InMemory.h"
#include "proxy/IdHTTPProxyServerFix.h"

namespace {

constexpr std::string_view kOriginMark = "\n=ORIGIN=\n";

class Proxy : public TIdHTTPProxyServer {
public:
    void Serve(TIdServerContext& context, std::span<const uint8_t> origin) {
        origin_ = origin;
        DoConnect(context);
        while (context.Connection().Connected() && DoExecute(context)) {
        }
    }
    void Clear() { peers_.clear(); }

protected:
    std::unique_ptr<TIdTCPConnection> ConnectOutbound(const std::string&, uint16_t,
                                                      const TIdTCPConnection&) override {
        peers_.emplace_back();
        auto outbound = fuzz::connectionReading(std::exchange(origin_, {}), peers_.back());
        return outbound;
    }

private:
    std::span<const uint8_t> origin_;
    std::vector<std::unique_ptr<fuzz::Peer>> peers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > fuzz::kMaxInput) return 0;
    static Proxy proxy;
    proxy.DefaultTransferMode = data[0] & 1 ? tmStreaming : tmFullDocument;

    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t mark = input.find(kOriginMark);
    const std::string_view client = input.substr(0, mark);
    const std::string_view origin = mark == std::string_view::npos
                                        ? std::string_view()
                                        : input.substr(mark + kOriginMark.size());

    std::unique_ptr<fuzz::Peer> clientPeer;
    auto connection = fuzz::connectionReading(
        {reinterpret_cast<const uint8_t*>(client.data()), client.size()}, clientPeer);
    {
        const fuzz::Drain drain(*clientPeer);
        TIdHTTPProxyServerContext context(proxy, std::move(connection));
        try {
            proxy.Serve(context, {reinterpret_cast<const uint8_t*>(origin.data()), origin.size()});
        } catch (const Exception&) {
            // Refusals, the end of either input, lines too long.
        }
    }  // the context closes the client's end, which ends the drain
    proxy.Clear();
    return 0;
}
