/*
 * Resolves one name to A or AAAA address texts by sending a single query through c-ares to one
 * numerically given server and parsing the raw reply itself. Resolve checks the server address and
 * port, sets up a channel with one try and no TCP retry, and sends the query. drive then polls the
 * channel's sockets, plus an optional cancelling socket, until onAnswer marks the shared Query
 * done or the deadline passes. parseDnsAnswer reads the reply with the bounds-checked Answer
 * reader. The reader skips names, checking that compression pointers lead backward, and keeps only
 * records of the asked type in class IN.
 */
#include "net/DNSResolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "net/Errors.h"
#include "net/Wait.h"

namespace {

// DNS wire values; the header is 12 bytes: an id, flags, and four 16-bit counts.
constexpr int kClassIN = 1;
constexpr int kTypeA = 1;
constexpr int kTypeAAAA = 28;
constexpr size_t kHeaderSize = 12;

const char* const kTimedOut = "DNS server did not answer within ";
const char* const kMalformed = "Malformed DNS answer";
const char* const kBadServer = "Unusable DNS server address: ";
const char* const kQueryFailed = "DNS query failed: ";
const char* const kErrorReply = "DNS server replied: ";
const char* const kCancelled = "DNS query cancelled";

// Initializes the library at most once per process. The status is kept, so every later call raises
// the same failure instead of trying again.
void initLibrary() {
    static std::once_flag once;
    static int status = ARES_SUCCESS;
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (status != ARES_SUCCESS)
        throw EIdDnsResolverError(kQueryFailed + std::string(ares_strerror(status)));
}

// Codes 1 to 5 get their usual names; any other code is shown as a number, for example "error code
// 9".
std::string errorReplyText(int rcode) {
    switch (rcode) {
        case 1:
            return "format error (FORMERR)";
        case 2:
            return "server failure (SERVFAIL)";
        case 3:
            return "name does not exist (NXDOMAIN)";
        case 4:
            return "query not implemented (NOTIMP)";
        case 5:
            return "query refused (REFUSED)";
        default:
            return "error code " + std::to_string(rcode);
    }
}

// Reads big-endian fields from a position in the message. Each read first passes need, which
// raises the malformed error rather than read past the end. It holds a reference, so the message
// must outlive it.
class Answer {
public:
    explicit Answer(const std::vector<uint8_t>& m) : m_(m) {}

    uint16_t u16() {
        need(2);
        // For example, bytes 01 1C read as 284.
        const uint16_t v = static_cast<uint16_t>(m_[pos_] << 8 | m_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    void skip(size_t n) {
        need(n);
        pos_ += n;
    }
    // Names are only passed over; a compression pointer ends one, once the name it
    // points to has been checked.
    void skipName() {
        for (;;) {
            need(1);
            const uint8_t len = m_[pos_];
            if (len == 0) return skip(1);
            // Top bits 11 mark a two-byte compression pointer with a 14-bit offset.
            if ((len & 0xC0) == 0xC0) {
                need(2);
                checkPointedName(pos_);
                return skip(2);
            }
            // Top bits 01 or 10 are not accepted.
            if ((len & 0xC0) != 0) throw EIdDnsResolverError(kMalformed);
            skip(1 + len);
        }
    }
    const uint8_t* here() const { return m_.data() + pos_; }

private:
    // The name a pointer at `at` leads to must lie wholly before the pointer, and so must
    // each further pointer's: a pointer forward or to itself could loop.
    void checkPointedName(size_t at) const {
        // limit drops to each pointer's position, so every jump goes strictly backward and the
        // walk must end. For example, a pointer at 40 leads to 12, a label of length 7 brings p to
        // 20, and a pointer there back to 12 sets limit to 20. The next walk then reaches 20 >=
        // limit and raises.
        size_t limit = at;
        size_t p = static_cast<size_t>(m_[at] & 0x3F) << 8 | m_[at + 1];
        for (;;) {
            if (p >= limit) throw EIdDnsResolverError(kMalformed);
            const uint8_t len = m_[p];
            if (len == 0) return;
            if ((len & 0xC0) == 0xC0) {
                if (p + 1 >= limit) throw EIdDnsResolverError(kMalformed);
                limit = p;
                p = static_cast<size_t>(len & 0x3F) << 8 | m_[p + 1];
            } else if ((len & 0xC0) != 0) {
                throw EIdDnsResolverError(kMalformed);
            } else {
                p += 1 + len;
            }
        }
    }
    void need(size_t n) const {
        // pos_ never passes the message's size, so the subtraction cannot wrap.
        if (m_.size() - pos_ < n) throw EIdDnsResolverError(kMalformed);
    }
    const std::vector<uint8_t>& m_;
    size_t pos_ = 0;
};

// IPv6 is written as eight full four-digit groups without zero compression: 39 characters and a
// terminator fill the 40 bytes, and ::1 becomes 0000:...:0001.
std::string addressText(TDNSQueryType type, const uint8_t* p) {
    if (type == TDNSQueryType::qtA) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, p, text, sizeof text);
        return text;
    }
    char text[40];
    for (int i = 0; i < 8; ++i)
        std::snprintf(text + 5 * i, sizeof text - 5 * i, i < 7 ? "%02x%02x:" : "%02x%02x", p[2 * i],
                      p[2 * i + 1]);
    return text;
}

// Shared between onAnswer and drive; done ends drive's loop.
struct Query {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<uint8_t> answer;
};

void onAnswer(void* arg, int status, int, unsigned char* abuf, int alen) {
    auto& q = *static_cast<Query*>(arg);
    q.done = true;
    q.status = status;
    // The reply bytes are copied, so they stay after the callback returns.
    if (status == ARES_SUCCESS && abuf != nullptr && alen > 0) q.answer.assign(abuf, abuf + alen);
}

// Destroys the channel on every way out of Resolve, including throws.
struct Channel {
    ares_channel ch = nullptr;
    ~Channel() {
        if (ch != nullptr) ares_destroy(ch);
    }
};

// Drives the channel until the query ends or the deadline passes; answers whether it ended.
// A hang-up of cancelFd (-1: none) raises.
bool drive(ares_channel ch, const Query& q, const netdetail::Deadline& deadline, int cancelFd) {
    while (!q.done) {
        const int leftMs = deadline.Left();
        // A zero from Left means the deadline has passed.
        if (leftMs == 0) return false;
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM + 1];
        // Asked for nothing, the cancelling socket still reports its hang-up.
        fds[0] = {cancelFd, 0, 0};
        nfds_t count = 1;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const bool r = ARES_GETSOCK_READABLE(bits, i);
            const bool w = ARES_GETSOCK_WRITABLE(bits, i);
            // The first socket that c-ares wants neither read nor written ends its list.
            if (!r && !w) break;
            fds[count++] = {socks[i], static_cast<short>((r ? POLLIN : 0) | (w ? POLLOUT : 0)), 0};
        }
        // For example, 2500 ms left becomes {2, 500000}.
        timeval maxTv{leftMs / 1000, (leftMs % 1000) * 1000};
        timeval tv;
        // ares_timeout answers the earlier of our limit and c-ares' own next timeout.
        const timeval* wait = ares_timeout(ch, &maxTv, &tv);
        // Microseconds round up: 1500 µs waits 2 ms, so a wait still due is not cut to 0.
        const int waitMs = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
        if (netdetail::pollOnce(fds, count, waitMs) == 0) {
            // With no socket ready, c-ares still gets to run its timeouts.
            ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
            continue;
        }
        if (fds[0].revents != 0) throw EIdDnsResolverError(kCancelled);
        for (nfds_t i = 1; i < count; ++i) {
            const short ev = fds[i].revents;
            // Errors and hang-ups go in as readable, so c-ares reads and meets the failure.
            ares_process_fd(ch, ev & (POLLIN | POLLERR | POLLHUP) ? fds[i].fd : ARES_SOCKET_BAD,
                            ev & POLLOUT ? fds[i].fd : ARES_SOCKET_BAD);
        }
    }
    return true;
}

}  // namespace

std::vector<TDNSResultRecord> netdetail::parseDnsAnswer(const std::vector<uint8_t>& message,
                                                        TDNSQueryType type) {
    // The message must hold a whole header and have its response bit set.
    if (message.size() < kHeaderSize || (message[2] & 0x80) == 0)
        throw EIdDnsResolverError(kMalformed);
    const int rcode = message[3] & 0x0F;
    if (rcode != 0) throw EIdDnsResolverError(kErrorReply + errorReplyText(rcode));

    Answer a(message);
    // Skips the id and flags; the question and answer counts follow, then four bytes of further
    // counts that are not used.
    a.skip(4);
    const uint16_t questions = a.u16();
    const uint16_t answers = a.u16();
    a.skip(4);
    for (uint16_t i = 0; i < questions; ++i) {
        a.skipName();
        // Each question ends with its type and class.
        a.skip(4);
    }
    const int wanted = type == TDNSQueryType::qtA ? kTypeA : kTypeAAAA;
    const size_t addressSize = type == TDNSQueryType::qtA ? 4 : 16;
    std::vector<TDNSResultRecord> records;
    for (uint16_t i = 0; i < answers; ++i) {
        a.skipName();
        const uint16_t rrType = a.u16();
        const uint16_t rrClass = a.u16();
        a.skip(4);  // TTL
        const uint16_t length = a.u16();
        const uint8_t* data = a.here();
        // The data is stepped over before the type test, so records of other types or classes are
        // passed by.
        a.skip(length);
        if (rrType != wanted || rrClass != kClassIN) continue;
        // A record of the asked type and class IN must hold exactly 4 or 16 bytes.
        if (length != addressSize) throw EIdDnsResolverError(kMalformed);
        records.push_back({type, addressText(type, data)});
    }
    return records;
}

void TIdDNSResolver::Resolve(const std::string& name, int cancelFd) {
    // Cleared first, so a failed lookup leaves no old result behind.
    QueryResult.clear();
    initLibrary();

    ares_addr_port_node server{};
    // The server must be a numeric IPv4 or IPv6 address; no name is looked up for it.
    if (inet_pton(AF_INET, Host.c_str(), &server.addr.addr4) == 1)
        server.family = AF_INET;
    else if (inet_pton(AF_INET6, Host.c_str(), &server.addr.addr6) == 1)
        server.family = AF_INET6;
    // Port 0 would silently mean c-ares' default.
    if (server.family == 0 || Port == 0) throw EIdDnsResolverError(kBadServer + Host);
    server.udp_port = Port;
    server.tcp_port = Port;

    // A WaitingTime of 0 or less becomes 1 ms, which also bounds c-ares' own timeout.
    const int waitMs = std::max(WaitingTime, 1);
    ares_options options{};
    // The answer comes back whatever its code (reported here), and as one datagram
    // even when truncated: no retry over TCP.
    options.flags = ARES_FLAG_NOCHECKRESP | ARES_FLAG_IGNTC;
    options.timeout = waitMs;
    options.tries = 1;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;

    Query query;  // outlives the channel, whose destruction may still call back
    Channel channel;
    int status = ares_init_options(&channel.ch, &options, mask);
    if (status == ARES_SUCCESS) status = ares_set_servers_ports(channel.ch, &server);
    if (status != ARES_SUCCESS)
        throw EIdDnsResolverError(kQueryFailed + std::string(ares_strerror(status)));

    unsigned char* request = nullptr;
    int requestLen = 0;
    const int type = QueryType == TDNSQueryType::qtA ? kTypeA : kTypeAAAA;
    // The query asks for recursion (rd 1) and leaves the id to c-ares (0).
    status = ares_create_query(name.c_str(), kClassIN, type, 0, 1, &request, &requestLen, 0);
    if (status != ARES_SUCCESS)
        throw EIdDnsResolverError(kQueryFailed + std::string(ares_strerror(status)));
    // The deadline starts only once the channel is set up, just before the send.
    const netdetail::Deadline deadline(waitMs);
    ares_send(channel.ch, request, requestLen, onAnswer, &query);
    ares_free_string(request);

    // Our deadline and c-ares' own timeout raise the same time-out text.
    if (!drive(channel.ch, query, deadline, cancelFd) || query.status == ARES_ETIMEOUT)
        throw EIdDnsResolverError(kTimedOut + std::to_string(waitMs) + " ms");
    if (query.status != ARES_SUCCESS)
        throw EIdDnsResolverError(kQueryFailed + std::string(ares_strerror(query.status)));
    QueryResult = netdetail::parseDnsAnswer(query.answer, QueryType);
}
