// The proxy server and port mapper items as paths, started as the program starts them: one
// main window with the default log categories and "Write to file" on, the log file in a
// temporary folder, and the main-thread hand-over pumped by one thread of the bench, as the
// GUI loop would, for every item path alive at once.
// When the path ends, it reports on stderr what the main thread cost during its rounds.
//
// Threads: the pump thread is the main thread while an item path lives: it starts, stops
// and destroys the item (the bench's thread hands those steps over) and appends the log
// lines the connection threads hand over.

#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Paths.h"
#include "core/Log.h"
#include "core/QuorBase.h"
#include "form/MainForm.h"
#include "mapper/PortMapper.h"
#include "platform/MainThread.h"
#include "proxy/ProxyServer.h"

namespace {

// A thread that is the main thread for as long as it lives: it sleeps until something is
// handed over, then runs everything waiting in one pump.
class MainLoop {
public:
    MainLoop() {
        thread_ = std::thread([this] { run(); });
        handle_ = thread_.native_handle();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_; });
    }
    ~MainLoop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
        MainThread::SetWakeup({});
        MainThread::SetMainThread();  // the bench's thread again
    }

    // Pumps that ran something, and the loop thread's CPU seconds so far.
    uint64_t Wakeups() const {
        std::lock_guard lock(mutex_);
        return wakeups_;
    }
    double CPUSeconds() const {
        clockid_t clock;
        if (::pthread_getcpuclockid(handle_, &clock) != 0) return 0;
        return ClockSeconds(clock);
    }

private:
    void run() {
        MainThread::SetMainThread();
        MainThread::SetWakeup([this] {
            {
                std::lock_guard lock(mutex_);
                woken_ = true;
            }
            changed_.notify_all();
        });
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        changed_.notify_all();
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return woken_ || stop_; });
                if (stop_ && !woken_) break;
                woken_ = false;
            }
            const bool ran = MainThread::Pump();
            std::lock_guard lock(mutex_);
            if (ran) ++wakeups_;
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false, woken_ = false, stop_ = false;
    uint64_t wakeups_ = 0;
    std::thread thread_;
    pthread_t handle_;
};

// What the program holds once for every item: the main window with its log, the log
// file's folder and the main loop. Shared by the item paths alive at once.
class Program {
public:
    Program() {
        std::string folder = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
        if (!::mkdtemp(folder.data())) throw std::runtime_error("no temporary folder");
        folder_ = folder;
        FAppPath = folder + "/";
        form_ = std::make_unique<TMainForm>();
        form_->LogCheckBox.SetChecked(true);
        MainForm = form_.get();
        loop_ = std::make_unique<MainLoop>();
    }
    ~Program() {
        loop_.reset();
        MainForm = nullptr;
        CloseLog();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    const MainLoop& Loop() const { return *loop_; }
    // Lines in the log view; main thread.
    size_t Lines() const { return form_->LogMemo.Lines().size(); }

    // The one program of the item paths alive now.
    static std::shared_ptr<Program> Get() {
        static std::weak_ptr<Program> current;
        std::shared_ptr<Program> program = current.lock();
        if (!program) current = program = std::make_shared<Program>();
        return program;
    }

private:
    std::filesystem::path folder_;
    std::unique_ptr<TMainForm> form_;
    std::unique_ptr<MainLoop> loop_;
};

class ItemPath : public Path {
public:
    // make builds and starts the item on the main thread; connect, when given, reaches the
    // origin through the item (a forwarder needs none: its port is the origin's stand-in).
    ItemPath(const char* name, uint16_t port, std::function<std::unique_ptr<NamedItem>()> make,
             std::function<int(uint16_t port)> connect = {})
        : name_(name), port_(port), connect_(std::move(connect)), program_(Program::Get()) {
        MainThread::Synchronize([&] { item_ = make(); });
    }

    ~ItemPath() override {
        MainThread::Synchronize([&] { item_.reset(); });
        std::fprintf(stderr,
                     "%s: main thread %.3f s CPU, %.1f%% of the process's %.2f s during its "
                     "rounds; %llu wake-ups for %zu log lines\n",
                     name_, mainCPU_, process_ > 0 ? 100 * mainCPU_ / process_ : 0.0, process_,
                     static_cast<unsigned long long>(wakeups_), lines_);
    }

    uint16_t Port() const override { return port_; }
    int Connect() const override { return connect_ ? connect_(port_) : Path::Connect(); }

    void RoundStarts() override { mark_ = now(); }
    void RoundEnds() override {
        const Mark end = now();
        process_ += end.process - mark_.process;
        mainCPU_ += end.main - mark_.main;
        wakeups_ += end.wakeups - mark_.wakeups;
        lines_ += end.lines - mark_.lines;
    }

private:
    struct Mark {
        double process = 0, main = 0;
        uint64_t wakeups = 0;
        size_t lines = 0;
    };
    Mark now() const {
        Mark m;
        m.process = ClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
        m.main = program_->Loop().CPUSeconds();
        m.wakeups = program_->Loop().Wakeups();
        MainThread::Synchronize([&] { m.lines = program_->Lines(); });
        return m;
    }

    const char* name_;
    uint16_t port_;
    std::function<int(uint16_t)> connect_;
    std::shared_ptr<Program> program_;
    std::unique_ptr<NamedItem> item_;
    Mark mark_;
    double process_ = 0, mainCPU_ = 0;
    uint64_t wakeups_ = 0;
    size_t lines_ = 0;
};

std::unique_ptr<Path> startProxyItem(const char* name, bool http, uint16_t originPort) {
    const uint16_t port = FreeLoopbackPort();
    return std::make_unique<ItemPath>(
        name, port,
        [=] {
            auto item = std::make_unique<TProxyServer>();
            item->Name.SetValue(name);
            item->Host.SetValue("127.0.0.1");
            item->Port.SetValue(port);
            // As the bare servers' runs have it, so the connect-rate run never overflows it.
            item->Queue.SetValue(4096);
            item->Wait.SetValue(5);
            item->Buffer.SetValue(64);
            item->IsEnable.SetValue(true);
            item->IsFive.SetValue(true);
            item->IsFour.SetValue(true);
            item->IsHTTP.SetValue(http);
            if (!item->DoStart()) throw std::runtime_error("the item did not start");
            return std::unique_ptr<NamedItem>(std::move(item));
        },
        [=](uint16_t at) {
            return http ? ConnectThroughHTTPProxy(at, originPort)
                        : ConnectThroughSocks5(at, originPort);
        });
}

}  // namespace

std::unique_ptr<Path> StartSocksItem(uint16_t originPort) {
    return startProxyItem("socks-item", false, originPort);
}

std::unique_ptr<Path> StartHTTPItem(uint16_t originPort) {
    return startProxyItem("http-item", true, originPort);
}

// TCP and UDP on one port with the default buffer of 64 KiB.
std::unique_ptr<Path> StartMapperItem(uint16_t originPort) {
    const uint16_t port = FreeLoopbackPort();
    return std::make_unique<ItemPath>("mapper-item", port, [=] {
        auto item = std::make_unique<TPortMapper>();
        item->Name.SetValue("mapper-item");
        item->OwnHost.SetValue("127.0.0.1");
        item->OwnPort.SetValue(port);
        item->MapHost.SetValue("127.0.0.1");
        item->MapPort.SetValue(originPort);
        item->Queue.SetValue(4096);  // as the origin's: the connect-rate run must not overflow it
        item->Buffer.SetValue(64);
        item->IsTCP.SetValue(true);
        item->IsUDP.SetValue(true);
        item->IsEnable.SetValue(true);
        if (!item->DoStart()) throw std::runtime_error("the port mapper did not start");
        return std::unique_ptr<NamedItem>(std::move(item));
    });
}
