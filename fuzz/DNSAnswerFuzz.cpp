// The DNS answer parser. The first input byte picks the query type; the rest is the
// message.

#include <arpa/inet.h>

#include <cstdlib>

#include "net/DNSResolver.h"
#include "net/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const TDNSQueryType type = data[0] & 1 ? TDNSQueryType::qtAAAA : TDNSQueryType::qtA;
    const std::vector<uint8_t> message(data + 1, data + size);
    std::vector<TDNSResultRecord> records;
    try {
        records = netdetail::parseDnsAnswer(message, type);
    } catch (const EIdDnsResolverError&) {
        return 0;
    }
    // Every record is an address of the asked family, in the promised form.
    for (const TDNSResultRecord& record : records) {
        uint8_t address[16];
        if (record.RecType != type) std::abort();
        if (type == TDNSQueryType::qtA &&
            inet_pton(AF_INET, record.IPAddress.c_str(), address) != 1)
            std::abort();
        if (type == TDNSQueryType::qtAAAA &&
            (record.IPAddress.size() != 39 ||
             inet_pton(AF_INET6, record.IPAddress.c_str(), address) != 1))
            std::abort();
    }
    return 0;
}
