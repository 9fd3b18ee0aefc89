/*
 * Keeps the connection bookkeeping shared by proxy items and port mappers: each event handler
 * counts first and then, when its log category is wanted, writes a line prefixed with the item's
 * name. Drop and StopServer do their work inside MainThread::Synchronize, so the server's clients
 * and bindings are handled on the main thread. The stopping_ flag, which a StopScope sets,
 * silences Disconnected and Failed, so endings caused by a stop neither lower OnNow nor fill the
 * log.
 */
#include "core/ServerItem.h"

#include "core/Certificate.h"
#include "core/CoreState.h"
#include "core/Log.h"
#include "net/TCPServer.h"
#include "platform/MainThread.h"

void ServerCounters::Reset() {
    for (TIdThreadSafeInt64* counter : {&OnNow, &OnTot, &DropTot, &TrafNow, &TrafTot})
        counter->SetValue(0);
}

void ServerCounters::CountTraffic(int64_t bytes) {
    TrafTot.Add(bytes);
    if (Core.MonitorShown.Value()) TrafNow.Add(bytes);
}

void ServerItem::Log(const std::string& text, bool isHTTPS, bool isError) const {
    LogLine("[" + item_.Name.Value() + "] " + text, isHTTPS, isError);
}

std::string ServerItem::ClientText(const std::string& ip, uint16_t port) {
    // No brackets are added for IPv6: "::1" with port 8080 gives "::1:8080".
    return ip + ":" + std::to_string(port);
}

std::string ServerItem::ClientText(TIdServerContext& context) {
    TIdTCPConnection& connection = context.Connection();
    return ClientText(connection.PeerIP(), connection.PeerPort());
}

void ServerItem::Denied(const std::string& ip, uint16_t port) {
    counters_.DropTot.Increment();
    Log("Denied: " + ClientText(ip, port));
}

void ServerItem::Deny(TIdServerContext& context) {
    TIdTCPConnection& connection = context.Connection();
    Denied(connection.PeerIP(), connection.PeerPort());
    connection.Disconnect();
}

// The lines of a category that is switched off are not even made.
void ServerItem::Connected(TIdServerContext& context, bool isHTTPS) {
    counters_.OnNow.Increment();
    counters_.OnTot.Increment();
    // Both counters rise whether or not the line is wanted; only building the string is skipped.
    if (logWanted(isHTTPS, false)) Log("Connected: " + ClientText(context), isHTTPS);
}

void ServerItem::Disconnected(TIdServerContext& context, bool isHTTPS) {
    if (stopping_) return;
    counters_.OnNow.Decrement();
    if (logWanted(isHTTPS, false)) Log("Disconnected: " + ClientText(context), isHTTPS);
}

void ServerItem::Failed(const std::exception& error) const {
    if (stopping_ || !logWanted(false, true)) return;
    Log("Exception: " + singleLine(error.what()), false, true);
}

void ServerItem::Authenticated(TIdServerContext& context, bool isHTTPS) {
    if (logWanted(isHTTPS, false)) Log("Authenticated: " + ClientText(context), isHTTPS);
}

void ServerItem::AuthenticationFailed(TIdServerContext& context, const std::string& detail) {
    counters_.DropTot.Increment();
    // The detail follows the client text with no separator, so any spacing must come from the
    // detail itself.
    Log("Authentication failed: " + ClientText(context) + detail);
}

void ServerItem::Drop(TIdCustomTCPServer& server) {
    if (!server.Active()) return;
    // Each client is disconnected and counted on the main thread.
    MainThread::Synchronize([this, &server] {
        server.ForEachContext([this](TIdServerContext& context) {
            context.Disconnect();
            counters_.DropTot.Increment();
        });
    });
}

void ServerItem::StopServer(TIdCustomTCPServer& server) {
    if (!server.Active()) return;
    Drop(server);
    // Deactivation comes after Drop, so every client was disconnected and counted before the
    // server stops.
    MainThread::Synchronize([&server] {
        server.SetActive(false);
        server.Bindings.clear();
    });
}

bool ServerItem::HaveCertificate(const std::string& missingLine) const {
    // MakeCert both checks for the certificate and makes it; only its failure writes missingLine,
    // with the item's name in front.
    if (MakeCert()) return true;
    Log(missingLine);
    return false;
}
