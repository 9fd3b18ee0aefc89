#include "resolver/DomainResolver.h"

#include <exception>

#include "core/Address.h"
#include "core/Log.h"
#include "core/QuorBase.h"
#include "form/MainForm.h"

namespace {

// The window's DNS setting; "0.0.0.0" and "::" pick a built-in server afresh each time.
std::string lookupServer() {
    std::string server = MainForm ? MainForm->DomainComboEdit.Text() : std::string();
    if (server == "0.0.0.0" && !FDNSv4.empty())
        server = FDNSv4[static_cast<size_t>(Random(static_cast<int32_t>(FDNSv4.size())))];
    else if (server == "::" && !FDNSv6.empty())
        server = FDNSv6[static_cast<size_t>(Random(static_cast<int32_t>(FDNSv6.size())))];
    return server;
}

}  // namespace

TDomainResolver::~TDomainResolver() { DoStop(); }

void TDomainResolver::DoStart() {
    // The jitter spreads the re-lookups of many resolvers over a minute.
    FLast.SetValue(TDateTime::Now().AddSeconds(Random(60)));

    const std::string server = lookupServer();
    const std::string name = Name.Value();
    FDNS.Host = server;
    FDNS.Port = LookupPort;
    FDNS.WaitingTime = ScaledSetting(Wait.Value(), 1000);
    FDNS.QueryType = IsFour.Value() ? TDNSQueryType::qtA : TDNSQueryType::qtAAAA;
    try {
        FDNS.Resolve(name);
        // The client answers only records of the asked type, in the answer's order.
        if (!FDNS.QueryResult.empty()) {
            const std::string found = FDNS.QueryResult.front().IPAddress;
            const std::string old = FHost.Value();
            if (found != old) {
                const bool first = old.empty();
                LogLine("[" + name + "] Done resolving domain: " + (first ? "" : old + " > ") +
                        found);
                FHost.SetValue(found);
                if (OnNewHost) OnNewHost(name, found, first);
            }
        }
    } catch (const std::exception& error) {
        LogLine("[" + name + "] Exception: " + error.what(), false, true);
    }
    if (FHost.Value().empty())
        LogLine("[" + name + "] Failed to resolve domain using DNS: " + server);
}

void TDomainResolver::DoStop() {
    FHost.SetValue({});
    FLast.SetValue(TDateTime());
}
