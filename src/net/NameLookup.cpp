#include "net/NameLookup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "net/Errors.h"
#include "net/Wait.h"

namespace {

// A NUL in the name shows as \0, so that the log line keeps the whole name.
EIdResolveError resolveError(const std::string& host, int error, int systemError) {
    std::string shown;
    for (const char c : host) c == '\0' ? shown.append("\\0") : shown.append(1, c);
    return EIdResolveError(
        "Could not resolve host \"" + shown +
        "\": " + (error == EAI_SYSTEM ? std::strerror(systemError) : gai_strerror(error)));
}

// One lookup, shared by its caller and its thread: whichever lets go last frees the answer.
struct Pending {
    Pending(const std::string& host, const std::string& service, const addrinfo& hints,
            NameLookup::System run, int done)
        : host(host), service(service), hints(hints), run(run), done(done) {}
    ~Pending() {
        if (found) ::freeaddrinfo(found);
        ::close(done);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    void Answer() {
        error = run(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &found);
        systemError = errno;
        answered.store(true, std::memory_order_release);
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(done, &one, sizeof one);
    }

    const std::string host, service;
    const addrinfo hints;
    const NameLookup::System run;
    const int done;  // an eventfd, readable once the answer is in
    addrinfo* found = nullptr;
    int error = 0, systemError = 0;
    std::atomic<bool> answered{false};
};

}  // namespace

AddressList NameLookup::Find(const std::string& host, const std::string& service,
                             const addrinfo& hints, int cancelFd, bool peerCloseCancels) {
    const System run = Run.load();
    // Out of descriptors or threads, the lookup blocks as it always did rather than fail.
    const auto inPlace = [&] {
        addrinfo* found = nullptr;
        const char* port = service.empty() ? nullptr : service.c_str();
        if (const int error = run(host.c_str(), port, &hints, &found); error != 0)
            throw resolveError(host, error, errno);
        return AddressList(found, ::freeaddrinfo);
    };
    if (cancelFd < 0) return inPlace();
    const int done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (done < 0) return inPlace();
    const auto pending = std::make_shared<Pending>(host, service, hints, run, done);
    try {
        std::thread([pending] { pending->Answer(); }).detach();
    } catch (const std::system_error&) {
        return inPlace();
    }
    if (netdetail::pollWithCancel(done, POLLIN, cancelFd, -1, peerCloseCancels) < 0)
        throw EIdConnClosedGracefully();
    // The eventfd's wake orders nothing in memory; this load does.
    [[maybe_unused]] const bool answered = pending->answered.load(std::memory_order_acquire);
    if (pending->error != 0) throw resolveError(host, pending->error, pending->systemError);
    return AddressList(std::exchange(pending->found, nullptr), ::freeaddrinfo);
}

void checkHostName(const std::string& host) {
    if (host.find('\0') != std::string::npos) throw resolveError(host, EAI_NONAME, 0);
}
