#pragma once
// A DNS client for one query at a time (c-ares underneath).
//
// Threads: used by one thread at a time (the main thread, or a domain resolver's
// re-lookup thread, which the main thread cancels through cancelFd and joins).

#include <cstdint>
#include <string>
#include <vector>

enum class TDNSQueryType { qtA, qtAAAA };

struct TDNSResultRecord {
    TDNSQueryType RecType;
    // Dotted decimal for A; for AAAA eight groups of four lower-case hex digits joined by
    // ":", leading zeros kept, no "::" shortening.
    std::string IPAddress;
};

class TIdDNSResolver {
public:
    std::string Host;  // the DNS server's address (IPv4 or IPv6 text)
    uint16_t Port = 53;
    int WaitingTime = 5000;  // milliseconds
    TDNSQueryType QueryType = TDNSQueryType::qtA;

    // One query, class IN, recursion desired, one try. Fills QueryResult with the
    // answer's records of the asked type, in order. Raises EIdDnsResolverError on a
    // time-out, an error reply (NXDOMAIN included), an unparsable answer or a server
    // address it cannot use; also when cancelFd (a socket; -1: none) is shut down, at
    // once, even when that happened before the call.
    void Resolve(const std::string& name, int cancelFd = -1);
    std::vector<TDNSResultRecord> QueryResult;
};

namespace netdetail {

// The records of the asked type in an answer message, in order. Raises
// EIdDnsResolverError for a message that is no answer, an error reply or a malformed one.
std::vector<TDNSResultRecord> parseDnsAnswer(const std::vector<uint8_t>& message,
                                             TDNSQueryType type);

}  // namespace netdetail
