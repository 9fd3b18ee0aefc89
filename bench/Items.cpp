// The proxy server item as a path, started as the program starts it: a main window with
// the default log categories and "Write to file" on, the log file in a temporary folder,
// and the main-thread hand-over pumped by a thread of the bench, as the GUI loop would.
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
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Paths.h"
#include "core/Log.h"
#include "core/QuorBase.h"
#include "form/MainForm.h"
#include "platform/MainThread.h"
#include "proxy/ProxyServer.h"

namespace {

double cpuSeconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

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
        return cpuSeconds(clock);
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
    ItemPath(const char* name, bool http, uint16_t originPort)
        : name_(name), http_(http), originPort_(originPort), program_(Program::Get()) {
        MainThread::Synchronize([&] {
            item_ = std::make_unique<TProxyServer>();
            item_->Name.SetValue(name);
            item_->Host.SetValue("127.0.0.1");
            item_->Port.SetValue(FreeLoopbackPort());
            // As the bare servers' runs have it, so the connect-rate run never overflows it.
            item_->Queue.SetValue(4096);
            item_->Wait.SetValue(5);
            item_->Buffer.SetValue(64);
            item_->IsEnable.SetValue(true);
            item_->IsFive.SetValue(true);
            item_->IsFour.SetValue(true);
            item_->IsHTTP.SetValue(http);
            if (!item_->DoStart()) throw std::runtime_error("the item did not start");
        });
    }

    ~ItemPath() override {
        MainThread::Synchronize([&] { item_.reset(); });
        std::fprintf(stderr,
                     "%s: main thread %.3f s CPU, %.1f%% of the process's %.2f s during its "
                     "rounds; %llu wake-ups for %zu log lines\n",
                     name_, mainCPU_, process_ > 0 ? 100 * mainCPU_ / process_ : 0.0, process_,
                     static_cast<unsigned long long>(wakeups_), lines_);
    }

    uint16_t Port() const override { return static_cast<uint16_t>(item_->Port.Value()); }
    int Connect() const override {
        return http_ ? ConnectThroughHTTPProxy(Port(), originPort_)
                     : ConnectThroughSocks5(Port(), originPort_);
    }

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
        m.process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        m.main = program_->Loop().CPUSeconds();
        m.wakeups = program_->Loop().Wakeups();
        MainThread::Synchronize([&] { m.lines = program_->Lines(); });
        return m;
    }

    const char* name_;
    bool http_;
    uint16_t originPort_;
    std::shared_ptr<Program> program_;
    std::unique_ptr<TProxyServer> item_;
    Mark mark_;
    double process_ = 0, mainCPU_ = 0;
    uint64_t wakeups_ = 0;
    size_t lines_ = 0;
};

}  // namespace

std::unique_ptr<Path> StartSocksItem(uint16_t originPort) {
    return std::make_unique<ItemPath>("socks-item", false, originPort);
}

std::unique_ptr<Path> StartHTTPItem(uint16_t originPort) {
    return std::make_unique<ItemPath>("http-item", true, originPort);
}
