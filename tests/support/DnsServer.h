#pragma once
// A scripted DNS server for lookups in tests, and the bytes of the answers it gives.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Fixtures.h"

namespace fixtures {

using Bytes = std::vector<uint8_t>;

inline Bytes EncodeName(const std::string& name) {
    Bytes out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

inline void Put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

struct Record {
    Bytes owner;  // encoded name; empty: a pointer to the question's name
    unsigned type;
    Bytes data;
};

inline Bytes IPv4(const char* text) {
    Bytes b(4);
    inet_pton(AF_INET, text, b.data());
    return b;
}

inline Bytes IPv6(const char* text) {
    Bytes b(16);
    inet_pton(AF_INET6, text, b.data());
    return b;
}

// An answer to `query`: its ID and question, the given code, and the records (class IN).
// `answerCount` overrides the count in the header, to describe records that are missing.
inline Bytes Reply(const Bytes& query, unsigned rcode, const std::vector<Record>& records,
                   std::optional<unsigned> answerCount = std::nullopt) {
    Bytes r(query.begin(), query.begin() + 2);
    r.push_back(0x81);                                // QR, RD
    r.push_back(static_cast<uint8_t>(0x80 | rcode));  // RA
    Put16(r, 1);
    Put16(r, answerCount.value_or(records.size()));
    Put16(r, 0);
    Put16(r, 0);
    r.insert(r.end(), query.begin() + 12, query.end());  // the question
    for (const Record& rec : records) {
        if (rec.owner.empty()) {
            r.push_back(0xC0);
            r.push_back(12);
        } else {
            r.insert(r.end(), rec.owner.begin(), rec.owner.end());
        }
        Put16(r, rec.type);
        Put16(r, 1);
        Put16(r, 0);
        Put16(r, 300);
        Put16(r, rec.data.size());
        r.insert(r.end(), rec.data.begin(), rec.data.end());
    }
    return r;
}

// A DNS server on a loopback address and an ephemeral port that answers each query with
// what `respond` makes of it (nothing: stays silent).
class FakeDnsServer {
public:
    using Responder = std::function<std::optional<Bytes>(const Bytes& query)>;

    // port 0: an ephemeral one.
    FakeDnsServer(const std::string& ip, Responder respond, uint16_t port = 0)
        : respond_(std::move(respond)) {
        sockaddr_storage addr;
        const socklen_t len = MakeAddress(ip, port, addr);
        fd_ = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        port_ = LocalPort(fd_);
        thread_ = std::thread([this] { Serve(); });
    }

    ~FakeDnsServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);  // wakes the receive
        thread_.join();
        ::close(fd_);
    }

    uint16_t Port() const { return port_; }

    std::vector<Bytes> Queries() { return queries_.Events(); }

private:
    void Serve() {
        while (!stop_) {
            uint8_t buf[1500];
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (stop_ || n < 12) continue;
            Bytes query(buf, buf + n);
            queries_.Add(query);
            if (auto reply = respond_(query))
                ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from),
                         fromLen);
        }
    }

    Responder respond_;
    int fd_;
    uint16_t port_;
    std::atomic<bool> stop_{false};
    Recorder<Bytes> queries_;
    std::thread thread_;
};

}  // namespace fixtures
