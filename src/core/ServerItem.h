#pragma once
// What a proxy item and a port mapper have in common: their five counters, the lines a
// client's connection events write, the denied client, the drop of every client, the stop
// of a TCP server, and the certificate inbound or outbound TLS needs. Each item holds one
// and forwards its handlers to it; the item keeps its own fields.
//
// Threads: as its item's. The main thread starts, stops and drops; accepting and
// connection threads deny, count and log; the counters and the stop flag are safe from any.

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "core/ItemLists.h"
#include "platform/ThreadSafe.h"

class TIdCustomTCPServer;
class TIdServerContext;

// The item's own counters, reset and counted in one place.
struct ServerCounters {
    TIdThreadSafeInt64& OnNow;
    TIdThreadSafeInt64& OnTot;
    TIdThreadSafeInt64& DropTot;
    TIdThreadSafeInt64& TrafNow;
    TIdThreadSafeInt64& TrafTot;

    void Reset();
    // Into TrafTot, and into TrafNow while the window shows the traffic monitor.
    void CountTraffic(int64_t bytes);
};

class ServerItem {
public:
    ServerItem(const NamedItem& item, ServerCounters counters) : item_(item), counters_(counters) {}
    ServerItem(const ServerItem&) = delete;
    ServerItem& operator=(const ServerItem&) = delete;

    ServerCounters& Counters() { return counters_; }

    // "[<item name>] " + text.
    void Log(const std::string& text, bool isHTTPS = false, bool isError = false) const;
    static std::string ClientText(const std::string& ip, uint16_t port);
    static std::string ClientText(TIdServerContext& context);

    // A refused client: counted before its line, so whoever reads the line reads the count.
    void Denied(const std::string& ip, uint16_t port);
    // The same, and the client's connection closed.
    void Deny(TIdServerContext& context);
    void Connected(TIdServerContext& context, bool isHTTPS = false);
    // Neither counted nor logged while a stop runs: the endings are the stop's.
    void Disconnected(TIdServerContext& context, bool isHTTPS = false);
    void Failed(const std::exception& error) const;
    void Authenticated(TIdServerContext& context, bool isHTTPS = false);
    // A refused login: counted in DropTot before its line; detail names what was offered.
    void AuthenticationFailed(TIdServerContext& context, const std::string& detail);

    // Closes every client connection of an active server, each counted in DropTot,
    // without waiting for them.
    void Drop(TIdCustomTCPServer& server);
    // While the returned scope lasts the item is stopping: connection endings are neither
    // counted nor logged. It ends however the stop goes, a raising one included.
    class StopScope {
    public:
        explicit StopScope(std::atomic<bool>& stopping) : stopping_(stopping) { stopping_ = true; }
        ~StopScope() { stopping_ = false; }
        StopScope(const StopScope&) = delete;
        StopScope& operator=(const StopScope&) = delete;

    private:
        std::atomic<bool>& stopping_;
    };
    [[nodiscard]] StopScope Stopping() { return StopScope(stopping_); }
    // Drops an active server's clients and deactivates it, its bindings cleared.
    void StopServer(TIdCustomTCPServer& server);

    // Whether the certificate is there (made when missing); when it cannot be, logs the
    // line and the item runs without TLS.
    bool HaveCertificate(const std::string& missingLine) const;

private:
    const NamedItem& item_;
    ServerCounters counters_;
    std::atomic<bool> stopping_{false};
};
