#include "core/ServerItem.h"

#include "core/Certificate.h"
#include "core/CoreState.h"
#include "core/Log.h"
#include "net/TCPServer.h"
#include "platform/MainThread.h"

void ServerCounters::reset() {
    for (TIdThreadSafeInt64* counter : {&OnNow, &OnTot, &DropTot, &TrafNow, &TrafTot})
        counter->SetValue(0);
}

void ServerCounters::countTraffic(int64_t bytes) {
    TrafTot.Add(bytes);
    if (Core.MonitorShown.Value()) TrafNow.Add(bytes);
}

void ServerItem::log(const std::string& text, bool isHTTPS, bool isError) const {
    LogLine("[" + item_.Name.Value() + "] " + text, isHTTPS, isError);
}

std::string ServerItem::clientText(const std::string& ip, uint16_t port) {
    return ip + ":" + std::to_string(port);
}

std::string ServerItem::clientText(TIdServerContext& context) {
    TIdTCPConnection& connection = context.Connection();
    return clientText(connection.PeerIP(), connection.PeerPort());
}

void ServerItem::denied(const std::string& ip, uint16_t port) {
    counters_.DropTot.Increment();
    log("Denied: " + clientText(ip, port));
}

void ServerItem::deny(TIdServerContext& context) {
    TIdTCPConnection& connection = context.Connection();
    denied(connection.PeerIP(), connection.PeerPort());
    connection.Disconnect();
}

void ServerItem::connected(TIdServerContext& context, bool isHTTPS) {
    counters_.OnNow.Increment();
    counters_.OnTot.Increment();
    log("Connected: " + clientText(context), isHTTPS);
}

void ServerItem::disconnected(TIdServerContext& context, bool isHTTPS) {
    if (stopping_) return;
    counters_.OnNow.Decrement();
    log("Disconnected: " + clientText(context), isHTTPS);
}

void ServerItem::failed(const std::exception& error) const {
    if (stopping_) return;
    log("Exception: " + SingleLine(error.what()), false, true);
}

void ServerItem::drop(TIdCustomTCPServer& server) {
    if (!server.Active()) return;
    MainThread::Synchronize([this, &server] {
        server.ForEachContext([this](TIdServerContext& context) {
            context.Disconnect();
            counters_.DropTot.Increment();
        });
    });
}

void ServerItem::stopServer(TIdCustomTCPServer& server) {
    if (!server.Active()) return;
    drop(server);
    MainThread::Synchronize([&server] {
        server.SetActive(false);
        server.Bindings.clear();
    });
}

bool ServerItem::haveCertificate(const std::string& missingLine) const {
    if (MakeCert()) return true;
    log(missingLine);
    return false;
}
