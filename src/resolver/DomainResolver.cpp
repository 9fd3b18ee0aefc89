/*
 * Keeps a domain name resolved to one address, either by a blocking lookup on the caller's thread
 * (DoStart) or by a re-lookup on a thread of its own (StartLookup, then FinishLookup until it
 * answers true). Both paths go through beginLookup, which sets Last and sets up the shared FDNS
 * client, and through handleAnswer, which logs, updates Host and calls OnNewHost. A PendingLookup
 * owns its thread and a socket pair, and its destructor cancels and joins that thread. Resetting
 * pending_ therefore abandons the lookup, and DoStart and DoStop do this before they touch FDNS.
 */
#include "resolver/DomainResolver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>

#include "core/Address.h"
#include "core/CoreState.h"
#include "core/Log.h"
#include "core/QuorBase.h"
#include "net/Errors.h"

namespace {

// The window's DNS setting; "0.0.0.0" and "::" pick a built-in server afresh each time.
std::string lookupServer() {
    // With no DomainServer callback set the server is empty and goes to FDNS as it is.
    std::string server = Core.DomainServer ? Core.DomainServer() : std::string();
    if (server == "0.0.0.0" && !FDNSv4.empty())
        server = FDNSv4[static_cast<size_t>(Random(static_cast<int32_t>(FDNSv4.size())))];
    else if (server == "::" && !FDNSv6.empty())
        server = FDNSv6[static_cast<size_t>(Random(static_cast<int32_t>(FDNSv6.size())))];
    return server;
}

}  // namespace

// A re-lookup under way: its thread, and the socket whose shut-down ends its wait.
struct TDomainResolver::PendingLookup {
    PendingLookup() {
        // A failure throws out of the constructor, so StartLookup leaves pending_ unset and starts
        // no thread.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cancel) != 0)
            throw EIdSocketError(errno);
    }
    // The shutdown must come before the join, or the join would wait for the DNS wait to run out.
    // The close comes after the join because the thread may still be waiting on cancel[0].
    ~PendingLookup() {
        ::shutdown(cancel[0], SHUT_RDWR);
        if (thread.joinable()) thread.join();
        ::close(cancel[0]);
        ::close(cancel[1]);
    }
    int cancel[2];  // the thread's wait ends when [0] is shut down
    std::string server;
    std::exception_ptr failure;  // written by the thread, read after its end
    // Atomic because the main thread polls it while the lookup thread sets it. The join in
    // FinishLookup then makes failure and FDNS's result visible.
    std::atomic<bool> answered{false};
    std::thread thread;
};

TDomainResolver::TDomainResolver() = default;

TDomainResolver::~TDomainResolver() { DoStop(); }

std::string TDomainResolver::beginLookup() {
    // The jitter spreads the re-lookups of many resolvers over a minute.
    FLast.SetValue(TDateTime::Now().AddSeconds(Random(60)));

    const std::string server = lookupServer();
    FDNS.Host = server;
    FDNS.Port = LookupPort;
    FDNS.WaitingTime = scaledSetting(Wait.Value(), 1000);
    // IsFour picks an A query; otherwise the query is AAAA.
    FDNS.QueryType = IsFour.Value() ? TDNSQueryType::qtA : TDNSQueryType::qtAAAA;
    return server;
}

void TDomainResolver::handleAnswer(const std::string& server, const std::exception_ptr& failure) {
    const std::string name = Name.Value();
    try {
        // Rethrowing sends a failed lookup through the same catch and log line as an error raised
        // while reading the result.
        if (failure) std::rethrow_exception(failure);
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
    // The line depends on Host, not on this lookup. A failure that keeps an old address logs no
    // such line, and a lookup that returns no records before any address exists does.
    if (FHost.Value().empty())
        LogLine("[" + name + "] Failed to resolve domain using DNS: " + server);
}

void TDomainResolver::DoStart() {
    // Any re-lookup is abandoned first because its thread shares FDNS.
    abandonLookup();
    const std::string server = beginLookup();
    std::exception_ptr failure;
    try {
        FDNS.Resolve(Name.Value());
    } catch (...) {
        failure = std::current_exception();
    }
    handleAnswer(server, failure);
}

void TDomainResolver::StartLookup() {
    if (pending_) return;
    auto lookup = std::make_unique<PendingLookup>();
    lookup->server = beginLookup();
    // The name is copied for the thread. The raw pointer l stays valid because pending_ owns the
    // lookup and its destructor joins before freeing it.
    lookup->thread = std::thread([this, l = lookup.get(), name = Name.Value()] {
        try {
            FDNS.Resolve(name, l->cancel[0]);
        } catch (...) {
            l->failure = std::current_exception();
        }
        // This is set last, after failure is written, so FinishLookup never reads a failure the
        // thread is still writing.
        l->answered = true;
    });
    pending_ = std::move(lookup);
}

bool TDomainResolver::FinishLookup() {
    // This answers false both when no lookup was started and when its answer has not come yet.
    if (!pending_ || !pending_->answered) return false;
    // The join returns at once because answered is the thread's last step. It must come before
    // handleAnswer reads FDNS.
    pending_->thread.join();
    // pending_ is emptied before handleAnswer runs, so LookupPending is already false inside
    // OnNewHost.
    const std::unique_ptr<PendingLookup> done = std::move(pending_);
    handleAnswer(done->server, done->failure);
    return true;
}

void TDomainResolver::abandonLookup() { pending_.reset(); }

void TDomainResolver::DoStop() {
    abandonLookup();
    FHost.SetValue({});
    FLast.SetValue(TDateTime());
}
