#include "net/NameLookup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>

#include "net/Errors.h"
#include "net/Threads.h"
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

struct Pending;
using Queue = std::list<std::shared_ptr<Pending>>;

// One lookup, shared by its caller and the thread that runs it: whichever lets go last
// frees the answer.
struct Pending {
    // Without a descriptor for done, systemError says why.
    Pending(const std::string& host, const std::string& service, const addrinfo& hints,
            NameLookup::System run)
        : host(host),
          service(service),
          hints(hints),
          run(run),
          done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          systemError(done < 0 ? errno : 0) {}
    ~Pending() {
        if (found) ::freeaddrinfo(found);
        if (done >= 0) ::close(done);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    void Answer() {
        const int result =
            run(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &found);
        Settle(result, errno);
    }
    // Also the answer of a lookup that no thread can run.
    void Settle(int result, int resultErrno) {
        error = result;
        systemError = resultErrno;
        answered.store(true, std::memory_order_release);
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(done, &one, sizeof one);
    }

    const std::string host, service;
    const addrinfo hints;
    const NameLookup::System run;
    const int done;  // an eventfd, readable once the answer is in
    int systemError;
    addrinfo* found = nullptr;
    int error = 0;
    std::atomic<bool> answered{false};
    // Under the queue's lock: where it waits for a thread, while it does.
    bool queued = false;
    Queue::iterator place;
};

// The lookups waiting for a thread, and the threads that run them.
// Threads: callers add and withdraw their lookups, lookup threads take them, all under the
// lock.
class Lookups {
public:
    // The program's one queue. It is never destroyed: lookup threads may outlive main.
    static Lookups& Shared() {
        static Lookups& shared = *new Lookups;
        return shared;
    }

    void Add(const std::shared_ptr<Pending>& pending) {
        {
            std::lock_guard lock(mutex_);
            pending->place = waiting_.insert(waiting_.end(), pending);
            pending->queued = true;
            // A thread not in a lookup takes the next one before it ends.
            if (threads_ - busy_ >= waiting_.size() || threads_ == NameLookup::kThreads) return;
            ++threads_;
        }
        pthread_t thread;
        const int error = netdetail::startThread(thread, serve, this, true);
        if (error == 0) return;
        std::lock_guard lock(mutex_);
        // Another thread, running or starting, serves the queue; with none, the queue's
        // lookups fail rather than wait for nothing.
        if (--threads_ > 0) return;
        for (const std::shared_ptr<Pending>& failed : waiting_) {
            failed->queued = false;
            failed->Settle(EAI_SYSTEM, error);
        }
        waiting_.clear();
    }

    // A lookup no one waits for leaves the queue unless a thread has taken it.
    void Withdraw(Pending& pending) {
        std::lock_guard lock(mutex_);
        if (!pending.queued) return;
        pending.queued = false;
        waiting_.erase(pending.place);
    }

private:
    static void* serve(void* shared) {
        Lookups& self = *static_cast<Lookups*>(shared);
        std::unique_lock lock(self.mutex_);
        while (!self.waiting_.empty()) {
            std::shared_ptr<Pending> pending = std::move(self.waiting_.front());
            self.waiting_.pop_front();
            pending->queued = false;
            ++self.busy_;
            lock.unlock();
            pending->Answer();
            // A caller that gave up has let go: the answer and its eventfd go here.
            pending.reset();
            lock.lock();
            --self.busy_;
        }
        --self.threads_;
        return nullptr;
    }

    std::mutex mutex_;
    Queue waiting_;
    size_t threads_ = 0;  // started or starting
    size_t busy_ = 0;     // in a lookup
};

}  // namespace

AddressList NameLookup::Find(const std::string& host, const std::string& service,
                             const addrinfo& hints, int cancelFd, bool peerCloseCancels) {
    const System run = Run.load();
    if (cancelFd < 0) {
        addrinfo* found = nullptr;
        const char* port = service.empty() ? nullptr : service.c_str();
        if (const int error = run(host.c_str(), port, &hints, &found); error != 0)
            throw resolveError(host, error, errno);
        return AddressList(found, ::freeaddrinfo);
    }
    // A client that has left needs no lookup.
    if (netdetail::pollWithCancel(-1, 0, cancelFd, 0, peerCloseCancels) < 0)
        throw EIdConnClosedGracefully();
    const auto pending = std::make_shared<Pending>(host, service, hints, run);
    if (pending->done < 0) throw resolveError(host, EAI_SYSTEM, pending->systemError);
    Lookups::Shared().Add(pending);
    bool cancelled = true;
    try {
        cancelled =
            netdetail::pollWithCancel(pending->done, POLLIN, cancelFd, -1, peerCloseCancels) < 0;
    } catch (...) {
        Lookups::Shared().Withdraw(*pending);
        throw;
    }
    if (cancelled) {
        Lookups::Shared().Withdraw(*pending);
        throw EIdConnClosedGracefully();
    }
    // The eventfd's wake orders nothing in memory; this load does.
    [[maybe_unused]] const bool answered = pending->answered.load(std::memory_order_acquire);
    if (pending->error != 0) throw resolveError(host, pending->error, pending->systemError);
    return AddressList(std::exchange(pending->found, nullptr), ::freeaddrinfo);
}

void checkHostName(const std::string& host) {
    if (host.find('\0') != std::string::npos) throw resolveError(host, EAI_NONAME, 0);
}
