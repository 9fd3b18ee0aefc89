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
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "net/Errors.h"
#include "net/Memory.h"
#include "net/Sockets.h"
#include "net/TLS.h"
#include "net/Threads.h"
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
    static constexpr size_t kMaxIdleWorkers = 64;
    static constexpr time_t kIdleCheckSeconds = 10;

    struct Client {
        std::unique_ptr<TIdServerContext> context;
    };
    // One binding's listening socket. Its idle connection threads all wait in accept on
    // it, and the one the system hands a client does the listener's work and then serves
    // that client itself: no hand-over to another thread on the way.
    struct Acceptor {
        const TIdSocketHandle* binding;
        int fd;
        size_t waiting = 0;  // threads in (or on their way into) accept
    };
    // A connection thread: accepts on one binding, serves that client, accepts again.
    struct Worker {
        Impl* impl;
        std::list<Worker>::iterator self;
        size_t acceptor;
    };

    TIdCustomTCPServer& server;
    std::vector<Acceptor> acceptors;  // fixed while active
    int stopFd = -1;                  // an eventfd: readable once the server stops

    mutable std::mutex mutex;  // guards everything below
    std::list<Client> clients;
    size_t admitting = 0;       // clients past the limit check but not in `clients` yet
    std::list<Worker> workers;  // every connection thread alive
    size_t idle = 0;            // of them, waiting in accept
    int threadsRunning = 0;
    bool stopping = false;
    // The last connection thread that ended; the next one to end joins it.
    pthread_t finished{};
    bool hasFinished = false;
    std::condition_variable ended;
    uint64_t endings = 0;

    void start();
    void stop();
    // Under the lock: records a thread for the acceptor; startWorker then runs it.
    std::list<Worker>::iterator addWorker(size_t acceptor);
    bool startWorker(std::list<Worker>::iterator worker);
    void work(std::list<Worker>::iterator worker);
    void accepted(const TIdSocketHandle& binding, int fd, const sockaddr_storage& peer);
    // Hands an error of the accept step (making the context, OnContextCreated) to the
    // server's exception path; the client is closed.
    void acceptFailed(std::unique_ptr<TIdServerContext> context, const TIdSocketHandle& binding,
                      const std::exception& error);
    void runClient(std::list<Client>::iterator client);
    // Under the lock, for a thread on its way back into accept: whether the pool holds
    // enough idle threads without it and another one listens on its binding.
    bool surplus(const Acceptor& acceptor) const {
        return idle >= kMaxIdleWorkers && acceptor.waiting > 0;
    }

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

void TIdServerContext::Disconnect() {
    std::lock_guard lock(linkMutex_);
    disconnected_ = true;
    connection_->Disconnect();
    if (linked_) linked_->Disconnect();
}

TIdServerContext::Link::Link(TIdServerContext& context, TIdTCPConnection& other)
    : context_(context) {
    std::lock_guard lock(context_.linkMutex_);
    context_.linked_ = &other;
    if (context_.disconnected_) other.Disconnect();
}

TIdServerContext::Link::~Link() {
    std::lock_guard lock(context_.linkMutex_);
    context_.linked_ = nullptr;
}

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
    std::vector<int> fds;
    try {
        for (TIdSocketHandle& binding : bindings) {
            std::string reason;
            const int fd = netdetail::openListener(
                binding.IP, binding.Port, binding.IPVersion, netdetail::ListenKind::Stream,
                server.ListenQueue > 0 ? server.ListenQueue : SOMAXCONN, reason);
            if (fd < 0)
                cannotListen(binding, reason.empty() ? "not an address of its family" : reason);
            fds.push_back(fd);
            // An idle thread's accept gives up now and then, so that threads beyond the idle
            // pool end within that time after a burst, whatever brought them there.
            const timeval idleCheck{kIdleCheckSeconds, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idleCheck, sizeof idleCheck);
        }
        stopFd = ::eventfd(0, EFD_CLOEXEC);
        if (stopFd < 0) throw EIdSocketError(errno);
    } catch (...) {
        for (int fd : fds) ::close(fd);
        throw;
    }
    for (size_t i = 0; i < bindings.size(); ++i)
        acceptors.push_back(Acceptor{&bindings[i], fds[i]});
    for (size_t i = 0; i < acceptors.size(); ++i) {
        std::list<Worker>::iterator worker;
        {
            std::lock_guard lock(mutex);
            worker = addWorker(i);
        }
        if (!startWorker(worker)) {
            const int error = errno;
            stop();
            throw EIdSocketError(error);
        }
    }
}

void TIdCustomTCPServer::Impl::stop() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopFd, &one, sizeof one);
    // Wakes every thread waiting in accept; the sockets stay open until those threads
    // are gone, so no descriptor is reused under them.
    for (const Acceptor& acceptor : acceptors) ::shutdown(acceptor.fd, SHUT_RDWR);
    // A client admitted before `stopping` is in the list now; a later one is dropped.
    server.ForEachContext([](TIdServerContext& context) { context.Disconnect(); });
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
    for (const Acceptor& acceptor : acceptors) ::close(acceptor.fd);
    acceptors.clear();
    ::close(stopFd);
    stopFd = -1;
}

std::list<TIdCustomTCPServer::Impl::Worker>::iterator TIdCustomTCPServer::Impl::addWorker(
    size_t acceptor) {
    auto worker = workers.emplace(workers.end());
    worker->impl = this;
    worker->self = worker;
    worker->acceptor = acceptor;
    ++threadsRunning;
    return worker;
}

bool TIdCustomTCPServer::Impl::startWorker(std::list<Worker>::iterator worker) {
    pthread_t thread;
    const int error = netdetail::startThread(
        thread,
        [](void* started) -> void* {
            Worker& worker = *static_cast<Worker*>(started);
            worker.impl->work(worker.self);
            return nullptr;
        },
        &*worker);
    if (error == 0) return true;
    {
        std::lock_guard lock(mutex);
        --threadsRunning;
        workers.erase(worker);
    }
    signalEnded();
    errno = error;
    return false;
}

void TIdCustomTCPServer::Impl::work(std::list<Worker>::iterator worker) {
    Acceptor& acceptor = acceptors[worker->acceptor];
    std::unique_lock lock(mutex);
    while (!stopping) {
        ++acceptor.waiting;
        ++idle;
        lock.unlock();
        sockaddr_storage peer;
        socklen_t peerLength = sizeof peer;
        // Descriptors that come free while connections wait for one to connect with are
        // theirs; a new client would only wait with them.
        const bool yield = netdetail::DescriptorWait::Any();
        const int fd = yield ? -1
                             : ::accept4(acceptor.fd, reinterpret_cast<sockaddr*>(&peer),
                                         &peerLength, SOCK_CLOEXEC);
        if (yield || (fd < 0 && netdetail::outOfResources(errno))) {
            // Give finishing connections a moment. The thread still counts as waiting
            // meanwhile: were it not, every client accepted in that time would start a
            // thread to take its place, and those would all stay once descriptors are free.
            pollfd stop{stopFd, POLLIN, 0};
            ::poll(&stop, 1, netdetail::kOutOfResourcesBackoffMs);
        }
        lock.lock();
        --acceptor.waiting;
        --idle;
        if (fd < 0) {
            // A shut-down listener answers at once, and `stopping` is set.
            if (surplus(acceptor)) break;
            continue;
        }
        if (stopping) {
            ::close(fd);
            break;
        }
        // Another thread takes the binding's next client while this one serves.
        std::list<Worker>::iterator next;
        const bool promote = acceptor.waiting == 0;
        if (promote) next = addWorker(worker->acceptor);
        lock.unlock();
        if (promote && !startWorker(next)) {
            ::close(fd);  // this thread stays the binding's listener
            lock.lock();
            continue;
        }
        try {
            accepted(*acceptor.binding, fd, peer);
        } catch (...) {
            // A failure ends that client only.
        }
        lock.lock();
        if (surplus(acceptor)) break;
    }
    workers.erase(worker);
    const bool joinPrevious = std::exchange(hasFinished, true);
    const pthread_t previous = std::exchange(finished, ::pthread_self());
    --threadsRunning;
    lock.unlock();
    signalEnded();
    if (joinPrevious) ::pthread_join(previous, nullptr);
}

void TIdCustomTCPServer::Impl::accepted(const TIdSocketHandle& binding, int fd,
                                        const sockaddr_storage& peer) {
    // With TLS set up, every client starts plain and may be turned to TLS by its owner.
    std::unique_ptr<TIdIOHandlerSocket> io;
    if (server.IOHandler)
        io = std::make_unique<TTaurusTLSIOHandlerSocket>(fd, *server.IOHandler);
    else
        io = std::make_unique<TIdIOHandlerSocket>(fd);
    auto connection = std::make_unique<TIdTCPConnection>(std::move(io), &peer);
    // Several threads admit clients at once: a place under the limit is held from the
    // check until the client is listed (or dropped).
    struct Admission {
        Impl* impl = nullptr;
        ~Admission() {
            if (!impl) return;
            std::lock_guard lock(impl->mutex);
            --impl->admitting;
        }
    } admission;
    if (server.MaxConnections > 0) {
        {
            std::lock_guard lock(mutex);
            if (clients.size() + admitting < static_cast<size_t>(server.MaxConnections)) {
                ++admitting;
                admission.impl = this;
            }
        }
        if (!admission.impl) {
            server.RejectOverLimit(*connection);
            return;
        }
    }
    std::unique_ptr<TIdServerContext> context;
    try {
        context = server.CreateContext(std::move(connection));
        context->binding_ = &binding;
        server.ContextCreated(*context);
    } catch (const std::exception& error) {
        acceptFailed(std::move(context), binding, error);
        return;
    }
    if (!context->Connection().Connected()) return;

    std::list<Client>::iterator client;
    {
        std::lock_guard lock(mutex);
        if (stopping) return;
        client = clients.insert(clients.end(), Impl::Client{std::move(context)});
        if (admission.impl) {
            --admitting;
            admission.impl = nullptr;
        }
    }
    runClient(client);
}

void TIdCustomTCPServer::Impl::acceptFailed(std::unique_ptr<TIdServerContext> context,
                                            const TIdSocketHandle& binding,
                                            const std::exception& error) {
    // A context that could not be made is made again over the client's closed
    // connection, so that the error reaches the server's exception path all the same.
    if (!context) {
        try {
            context = server.CreateContext(
                std::make_unique<TIdTCPConnection>(std::make_unique<TIdIOHandlerSocket>(-1)));
            context->binding_ = &binding;
        } catch (const std::exception&) {
            std::fprintf(stderr, "A client was dropped: %s\n", error.what());
            return;
        }
    }
    context->Connection().Disconnect();
    try {
        server.DoException(*context, error);
    } catch (...) {
        // The handler's own failure has nowhere left to go.
    }
}

void TIdCustomTCPServer::Impl::runClient(std::list<Client>::iterator client) {
    TIdServerContext& context = *client->context;
    // The error that ended the client, held for the exception event rather than thrown
    // again: the exception_ptr keeps the caught object itself alive.
    std::exception_ptr held;
    const std::exception* error = nullptr;
    const auto hold = [&](const std::exception* e) {
        if (held) return;
        held = std::current_exception();
        error = e;
    };
    try {
        server.DoConnect(context);
        while (server.DoExecute(context)) {
        }
    } catch (const std::exception& e) {
        hold(&e);
    } catch (...) {
        hold(nullptr);
    }
    try {
        server.DoDisconnect(context);
    } catch (const std::exception& e) {
        hold(&e);
    } catch (...) {
        hold(nullptr);
    }
    context.Connection().Close();
    if (held) {
        try {
            if (error)
                server.DoException(context, *error);
            else
                server.DoException(context, EIdException("Unknown error."));
        } catch (...) {
        }
    }

    std::unique_ptr<TIdServerContext> dead;
    {
        std::lock_guard lock(mutex);
        dead = std::move(client->context);
        clients.erase(client);
    }
    dead.reset();  // out of the lock
    noteConnectionEnded();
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
