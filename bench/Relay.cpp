// The plain relay: each client gets one outbound connection to the origin and one
// thread that runs the connection layer's relay, everything buffered in one write per
// direction.

#include "net/Relay.h"

#include <memory>

#include "Paths.h"
#include "net/TCPClient.h"
#include "net/TCPServer.h"

namespace {

class RelayContext : public TIdServerContext {
public:
    using TIdServerContext::TIdServerContext;
    std::unique_ptr<TIdTCPConnection> outbound;
};

class RelayServer : public TIdCustomTCPServer, public Path {
public:
    explicit RelayServer(uint16_t originPort) : originPort_(originPort) {
        Bindings = {{"127.0.0.1", 0, TIdIPVersion::Id_IPv4}};
        ListenQueue = 4096;  // as the origin's: the connect-rate run must not overflow it
        SetActive(true);
    }
    ~RelayServer() override { SetActive(false); }
    uint16_t Port() const override { return Bindings[0].Port; }

protected:
    std::unique_ptr<TIdServerContext> CreateContext(
        std::unique_ptr<TIdTCPConnection> connection) override {
        return std::make_unique<RelayContext>(*this, std::move(connection));
    }

    void DoConnect(TIdServerContext& context) override {
        TIdTCPClient client;
        client.Host = "127.0.0.1";
        client.Port = originPort_;
        client.CancelWith = &context.Connection();
        static_cast<RelayContext&>(context).outbound = client.Connect();
    }

    bool DoExecute(TIdServerContext& context) override {
        Relay(context.Connection(), *static_cast<RelayContext&>(context).outbound).Run();
        return false;
    }

    void DoDisconnect(TIdServerContext& context) override {
        if (auto& outbound = static_cast<RelayContext&>(context).outbound) outbound->Close();
    }

private:
    uint16_t originPort_;
};

}  // namespace

std::unique_ptr<Path> StartRelay(uint16_t originPort) {
    return std::make_unique<RelayServer>(originPort);
}
