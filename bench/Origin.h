#pragma once
// The far end of every benchmarked path: loopback servers in a child process of their
// own, so that their threads and memory never count against the path being measured.

#include <sys/types.h>

#include <cstdint>

struct OriginPorts {
    uint16_t source = 0;  // sends without end until the client goes
    uint16_t echo = 0;    // answers every byte with itself
};

class Origin {
public:
    // Forks the child; call before the process starts any thread.
    Origin();
    ~Origin();  // ends the child and waits for it
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;

    const OriginPorts& Ports() const { return ports_; }

private:
    pid_t child_ = -1;
    int control_ = -1;  // closing it tells the child to end
    OriginPorts ports_;
};
