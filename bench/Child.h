#pragma once
// A process the benchmark starts and ends by its id. The kernel kills it when the thread
// that started it ends, so that a bench that dies leaves nothing behind: start children
// from the bench's main thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct ChildOptions {
    std::string folder;            // its working folder; empty: the bench's
    std::vector<std::string> env;  // its environment; empty: the bench's
    int keepFd = -1;               // a descriptor it inherits, though close-on-exec
};

class ChildProcess {
public:
    // args[0] is the program's file; output goes to /dev/null. Raises std::runtime_error.
    explicit ChildProcess(std::vector<std::string> args, ChildOptions options = {});
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // Reaps it when it has ended.
    bool Running();
    // Waits until the loopback port accepts a connection: false when the process ends
    // first or the limit passes.
    bool WaitListening(uint16_t port, std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL if it has not ended within the limit; reaped either way.
    // Answers whether SIGTERM ended it (or it had ended before).
    bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
};
