#include "net/TCPServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "net/Errors.h"
#include "net/Sockets.h"
#include "net/TLS.h"
#include "platform/MainThread.h"

namespace {

std::string bindingText(const TIdSocketHandle& binding) {
    const bool v6 = binding.IPVersion == TIdIPVersion::Id_IPv6;
    const std::string ip = binding.IP.empty() ? (v6 ? "::" : "0.0.0.0") : binding.IP;
    return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(binding.Port);
}

[[noreturn]] void cannotListen(const TIdSocketHandle& binding, const std::string& reason) {
    throw EIdCouldNotBindSocket("Could not listen on " + bindingText(binding) + ": " + reason);
}

}  // namespace

struct TIdCustomTCPServer::Impl {
    explicit Impl(TIdCustomTCPServer& owner) : server(owner) {}

    // Connection threads are kept for the next client while few enough are idle: making a
    // thread costs far more than serving a short connection.
    static constexpr size_t MaxIdleWorkers = 64;
    // Connection code runs shallow (the deepest paths are TLS handshakes and name
    // lookups, well under 64 KiB); a small stack keeps thread creation cheap.
    static constexpr size_t WorkerStackSize = 256 * 1024;

    struct Client {
        std::unique_ptr<TIdServerContext> context;
    };
    // A connection thread: serves its client, then waits idle for the next one.
    struct Worker {
        Impl* impl;
        std::list<Worker>::iterator self;
        std::list<Client>::iterator client;
        bool assigned = false;
        std::condition_variable wake;
    };

    TIdCustomTCPServer& server;
    std::vector<int> listenFds;
    std::vector<std::thread> listeners;
    int stopFd = -1;  // an eventfd: readable once the server stops
    std::atomic<int> listenersRunning{0};

    mutable std::mutex mutex;  // guards everything below
    std::list<Client> clients;
    std::list<Worker> workers;  // every connection thread alive
    std::vector<Worker*> idle;
    int threadsRunning = 0;
    bool stopping = false;
    // The last connection thread that ended; the next one to end joins it.
    pthread_t finished{};
    bool hasFinished = false;
    std::condition_variable ended;
    uint64_t endings = 0;

    void start();
    void stop();
    void listenLoop(const TIdSocketHandle& binding, int listenFd);
    void accepted(const TIdSocketHandle& binding, int fd);
    void startWorker(std::list<Client>::iterator client);
    void work(std::list<Worker>::iterator worker);
    void runClient(std::list<Client>::iterator client);

    // Waits until done(); on the main thread it runs hand-overs meanwhile, so a thread
    // that synchronizes with the main thread on its way out cannot deadlock the wait.
    void waitUntil(const std::function<bool()>& done) {
        if (MainThread::IsMainThread()) {
            MainThread::WaitWhilePumping(done);
            return;
        }
        for (;;) {
            uint64_t seen;
            {
                std::lock_guard lock(mutex);
                seen = endings;
            }
            if (done()) return;
            std::unique_lock lock(mutex);
            ended.wait(lock, [&] { return endings != seen; });
        }
    }

    void signalEnded() {
        {
            std::lock_guard lock(mutex);
            ++endings;
        }
        ended.notify_all();
        MainThread::Wake();
    }
};

TIdServerContext::TIdServerContext(TIdCustomTCPServer& server,
                                   std::unique_ptr<TIdTCPConnection> connection)
    : server_(server), connection_(std::move(connection)) {}

TIdServerContext::~TIdServerContext() = default;

TIdCustomTCPServer::TIdCustomTCPServer() : impl_(std::make_unique<Impl>(*this)) {}

TIdCustomTCPServer::~TIdCustomTCPServer() { SetActive(false); }

void TIdCustomTCPServer::SetActive(bool active) {
    if (active == active_) return;
    if (active)
        impl_->start();
    else
        impl_->stop();
    active_ = active;
}

void TIdCustomTCPServer::Impl::start() {
    netdetail::ignoreSigpipe();
    std::vector<TIdSocketHandle>& bindings = server.Bindings;
    stopping = false;
    try {
        for (TIdSocketHandle& binding : bindings) {
            sockaddr_storage address;
            socklen_t length;
            if (!netdetail::makeAddress(binding.IP, binding.Port, binding.IPVersion, address,
                                        length))
                cannotListen(binding, "not an address of its family");
            // Non-blocking, so the listener can take queued clients until none is left.
            const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) cannotListen(binding, std::strerror(errno));
            listenFds.push_back(fd);
            const int on = 1, off = 0;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (address.ss_family == AF_INET6)
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
                ::listen(fd, server.ListenQueue > 0 ? server.ListenQueue : SOMAXCONN) != 0)
                cannotListen(binding, std::strerror(errno));
            length = sizeof address;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
                binding.Port = netdetail::addressPort(address);
        }
        stopFd = ::eventfd(0, EFD_CLOEXEC);
        if (stopFd < 0) throw EIdSocketError(errno);
    } catch (...) {
        for (int fd : listenFds) ::close(fd);
        listenFds.clear();
        throw;
    }
    for (size_t i = 0; i < bindings.size(); ++i) {
        ++listenersRunning;
        listeners.emplace_back([this, i] { listenLoop(server.Bindings[i], listenFds[i]); });
    }
}

void TIdCustomTCPServer::Impl::stop() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopFd, &one, sizeof one);
    // A listener may be handing something to the main thread from OnContextCreated.
    waitUntil([&] { return listenersRunning.load() == 0; });
    for (std::thread& t : listeners) t.join();
    listeners.clear();
    for (int fd : listenFds) ::close(fd);
    listenFds.clear();
    ::close(stopFd);
    stopFd = -1;

    {
        std::lock_guard lock(mutex);
        for (Worker* worker : idle) worker->wake.notify_one();  // they end: stopping is set
    }
    server.ForEachContext(
        [](TIdServerContext& context) { context.Disconnect(); });
    waitUntil([&] {
        std::lock_guard lock(mutex);
        return threadsRunning == 0;
    });
    bool join;
    pthread_t last;
    {
        std::lock_guard lock(mutex);
        join = std::exchange(hasFinished, false);
        last = finished;
    }
    if (join) ::pthread_join(last, nullptr);
}

void TIdCustomTCPServer::Impl::listenLoop(const TIdSocketHandle& binding, int listenFd) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        // Takes a burst of queued clients per poll; the stop is seen at the next poll.
        for (int burst = 0; burst < 64; ++burst) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors or memory: give finishing connections a moment.
                    pollfd stop{stopFd, POLLIN, 0};
                    ::poll(&stop, 1, 100);
                }
                break;
            }
            netdetail::setNoDelay(fd);
            try {
                accepted(binding, fd);
            } catch (...) {
                // A failed hand-over ends that client only.
            }
        }
    }
    --listenersRunning;
    signalEnded();
}

void TIdCustomTCPServer::Impl::accepted(const TIdSocketHandle& binding, int fd) {
    // With TLS set up, every client starts plain and may be turned to TLS by its owner.
    std::unique_ptr<TIdIOHandlerSocket> io;
    if (server.IOHandler)
        io = std::make_unique<TTaurusTLSIOHandlerSocket>(fd, *server.IOHandler);
    else
        io = std::make_unique<TIdIOHandlerSocket>(fd);
    auto connection = std::make_unique<TIdTCPConnection>(std::move(io));
    if (server.MaxConnections > 0 &&
        server.ContextCount() >= static_cast<size_t>(server.MaxConnections)) {
        server.RejectOverLimit(*connection);
        return;
    }
    std::unique_ptr<TIdServerContext> context = server.CreateContext(std::move(connection));
    context->binding_ = &binding;
    server.ContextCreated(*context);
    if (!context->Connection().Connected()) return;

    std::unique_lock lock(mutex);
    if (stopping) return;
    auto client = clients.insert(clients.end(), Impl::Client{std::move(context)});
    if (!idle.empty()) {
        Worker* worker = idle.back();
        idle.pop_back();
        worker->client = client;
        worker->assigned = true;
        worker->wake.notify_one();
        return;
    }
    auto worker = workers.emplace(workers.end());
    worker->impl = this;
    worker->self = worker;
    worker->client = client;
    worker->assigned = true;
    ++threadsRunning;
    lock.unlock();

    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, WorkerStackSize);
    pthread_t thread;
    const int error = ::pthread_create(
        &thread, &attributes,
        [](void* started) -> void* {
            Worker& worker = *static_cast<Worker*>(started);
            worker.impl->work(worker.self);
            return nullptr;
        },
        &*worker);
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        lock.lock();
        --threadsRunning;
        workers.erase(worker);
        clients.erase(client);
        throw EIdSocketError(error);
    }
}

void TIdCustomTCPServer::Impl::work(std::list<Worker>::iterator worker) {
    std::unique_lock lock(mutex);
    for (;;) {
        const auto client = worker->client;
        worker->assigned = false;
        lock.unlock();
        runClient(client);
        lock.lock();
        if (stopping || idle.size() >= MaxIdleWorkers) break;
        idle.push_back(&*worker);
        worker->wake.wait(lock, [&] { return worker->assigned || stopping; });
        if (!worker->assigned) {
            std::erase(idle, &*worker);
            break;
        }
    }
    workers.erase(worker);
    const bool joinPrevious = std::exchange(hasFinished, true);
    const pthread_t previous = std::exchange(finished, ::pthread_self());
    --threadsRunning;
    lock.unlock();
    signalEnded();
    if (joinPrevious) ::pthread_join(previous, nullptr);
}

void TIdCustomTCPServer::Impl::runClient(std::list<Client>::iterator client) {
    TIdServerContext& context = *client->context;
    std::exception_ptr error;
    try {
        server.DoConnect(context);
        while (server.DoExecute(context)) {
        }
    } catch (...) {
        error = std::current_exception();
    }
    try {
        server.DoDisconnect(context);
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    context.Connection().Disconnect();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            try {
                server.DoException(context, e);
            } catch (...) {
            }
        } catch (...) {
            try {
                server.DoException(context, EIdException("Unknown error."));
            } catch (...) {
            }
        }
    }

    std::unique_ptr<TIdServerContext> dead;
    {
        std::lock_guard lock(mutex);
        dead = std::move(client->context);
        clients.erase(client);
    }
    dead.reset();  // closes the socket, out of the lock
}

void TIdCustomTCPServer::ForEachContext(const std::function<void(TIdServerContext&)>& fn) {
    std::lock_guard lock(impl_->mutex);
    for (Impl::Client& client : impl_->clients)
        if (client.context) fn(*client.context);
}

size_t TIdCustomTCPServer::ContextCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->clients.size();
}

std::unique_ptr<TIdServerContext> TIdCustomTCPServer::CreateContext(
    std::unique_ptr<TIdTCPConnection> connection) {
    return std::make_unique<TIdServerContext>(*this, std::move(connection));
}

void TIdCustomTCPServer::ContextCreated(TIdServerContext& context) {
    if (OnContextCreated) OnContextCreated(context);
}

void TIdCustomTCPServer::RejectOverLimit(TIdTCPConnection&) {}

void TIdCustomTCPServer::DoConnect(TIdServerContext& context) {
    if (OnConnect) OnConnect(context);
}

bool TIdCustomTCPServer::DoExecute(TIdServerContext&) { return false; }

void TIdCustomTCPServer::DoDisconnect(TIdServerContext& context) {
    if (OnDisconnect) OnDisconnect(context);
}

void TIdCustomTCPServer::DoException(TIdServerContext& context, const std::exception& error) {
    if (OnException) OnException(context, error);
}
