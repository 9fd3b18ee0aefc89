/*
 * Defines the one CoreState that the log and the items read, and the lookup server list. Release
 * empties a window's callbacks only while that window is still the registered one.
 */
#include "core/CoreState.h"

CoreState Core;

void CoreState::Release(const void* window) {
    // A window other than the registered one leaves its successor's callbacks in place.
    if (Window != window) return;
    Window = nullptr;
    MonitorShown.SetValue(false);
    AddLogLines = nullptr;
    ClearLogLines = nullptr;
    DomainServer = nullptr;
    Starting = nullptr;
    ErrorBox = nullptr;
    ServiceRunning = nullptr;
    StopService = nullptr;
}

const std::vector<std::string> DomainServerList = {
    "- Random IPv4 -",
    "0.0.0.0",
    "- Random IPv6 -",
    "::",
    "- Cloudflare IPv4 -",
    "1.1.1.1",
    "1.0.0.1",
    "- Cloudflare IPv6 -",
    "2606:4700:4700::1111",
    "2606:4700:4700::1001",
    "- Google IPv4 -",
    "8.8.8.8",
    "8.8.4.4",
    "- Google IPv6 -",
    "2001:4860:4860::8888",
    "2001:4860:4860::8844",
    "- OpenDNS IPv4 -",
    "208.67.222.222",
    "208.67.220.220",
    "- OpenDNS IPv6 -",
    "2620:119:35::35",
    "2620:119:53::53",
};
