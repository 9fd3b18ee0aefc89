#pragma once
// The UDP workload's far end: a loopback socket that counts the datagrams reaching it.

#include <atomic>
#include <cstdint>
#include <thread>

class Path;

class UdpSink {
public:
    UdpSink();  // starts a receiving thread
    ~UdpSink();
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;

    uint16_t Port() const { return port_; }
    uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

private:
    void receive();

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<uint64_t> count_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Datagrams per second that reach the sink when 512-byte datagrams are offered to the
// path's port as fast as two senders can.
double udpRate(const Path& path, const UdpSink& sink);
