// The built program as a user runs it: the quorvane beside the bench's folder, on an X
// server of its own (Xvfb, with matchbox-window-manager to activate its window), in a
// temporary working folder whose settings file holds one item and starts the service at
// the window's first activation, log written to the file. Measured from outside, through
// /proc: the process with all its threads, and its main thread, which runs GTK and takes
// every log line and every datagram. When the path ends, it reports on stderr what the
// main thread cost during its rounds.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Child.h"
#include "Paths.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto DisplayLimit = std::chrono::seconds(10);
constexpr auto ListenLimit = std::chrono::seconds(20);

std::string programFile() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const std::filesystem::path file = self.parent_path().parent_path() / "quorvane";
    return ::access(file.c_str(), X_OK) == 0 ? file.string() : std::string();
}

// A line from fd, without its end; empty when fd ends or the limit passes first.
std::string readLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const Clock::time_point end = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{fd, POLLIN, 0};
        char c;
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
            ::read(fd, &c, 1) != 1)
            return {};
        if (c == '\n') return line;
        line += c;
    }
}

class TempFolder {
public:
    TempFolder() {
        std::string folder =
            (std::filesystem::temp_directory_path() / "qv-bench-program-XXXXXX").string();
        if (!::mkdtemp(folder.data())) throw std::runtime_error("no temporary folder");
        path_ = folder;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// An X server on a display nobody else uses, with a window manager that activates a
// window as it maps, as a desktop does.
class XServer {
public:
    XServer(const std::string& xvfb, const std::string& windowManager) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        try {
            // Xvfb picks a free display itself and writes its number to the pipe.
            ChildOptions options;
            options.keepFd = pipe[1];
            server_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{xvfb, "-displayfd", std::to_string(pipe[1]), "-screen",
                                         "0", "1280x1024x24", "-nolisten", "tcp"},
                options);
        } catch (...) {
            ::close(pipe[0]);
            ::close(pipe[1]);
            throw;
        }
        ::close(pipe[1]);
        const std::string number = readLine(pipe[0], DisplayLimit);
        ::close(pipe[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not start");
        name_ = ":" + number;
        ChildOptions options;
        options.env = Environment();
        windowManager_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{windowManager, "-use_titlebar", "no"}, options);
    }

    // The bench's environment, on this display; GTK there neither looks for Wayland nor
    // waits for an accessibility bus.
    std::vector<std::string> Environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry = *e;
            if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=") &&
                !entry.starts_with("GDK_BACKEND=") && !entry.starts_with("NO_AT_BRIDGE="))
                env.emplace_back(entry);
        }
        env.insert(env.end(), {"DISPLAY=" + name_, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"});
        return env;
    }

private:
    std::string name_;
    std::unique_ptr<ChildProcess> server_, windowManager_;  // ended in reverse order
};

// Lines appended to a file since the first look at it.
class LineCounter {
public:
    explicit LineCounter(std::filesystem::path file) : file_(std::move(file)) {}
    size_t Lines() {
        std::ifstream in(file_, std::ios::binary);
        if (!in.seekg(static_cast<std::streamoff>(offset_))) return lines_;
        char buf[65536];
        while (in.read(buf, sizeof buf) || in.gcount() > 0) {
            const std::string_view got(buf, static_cast<size_t>(in.gcount()));
            offset_ += got.size();
            for (char c : got) lines_ += c == '\n' ? 1 : 0;
        }
        return lines_;
    }

private:
    std::filesystem::path file_;
    uint64_t offset_ = 0;
    size_t lines_ = 0;
};

struct Tools {
    std::string program, xvfb, windowManager;
};

class ProgramPath : public Path {
public:
    // settings: the settings file's text; connect, when given, reaches the origin through
    // the item (a forwarder needs none: its port is the origin's stand-in).
    ProgramPath(const char* name, const Tools& tools, uint16_t port, const std::string& settings,
                std::function<int(uint16_t port)> connect)
        : name_(name),
          port_(port),
          connect_(std::move(connect)),
          display_(tools.xvfb, tools.windowManager),
          log_(folder_.Path() / "Quorvane.log") {
        std::ofstream(folder_.Path() / "Quorvane.ini") << settings;
        ChildOptions options;
        options.folder = folder_.Path().string();
        options.env = display_.Environment();
        program_ = std::make_unique<ChildProcess>(std::vector<std::string>{tools.program}, options);
        if (!program_->WaitListening(port_, ListenLimit))
            throw std::runtime_error(program_->Running()
                                         ? "the program did not listen within " +
                                               std::to_string(ListenLimit.count()) + " s"
                                         : "the program ended before it listened");
    }

    ~ProgramPath() override {
        const bool terminated = program_->Stop();
        std::fprintf(stderr,
                     "%s: main thread %.2f s CPU, %.1f%% of the process's %.2f s during its "
                     "rounds; %zu log lines written; %s\n",
                     name_, mainCPU_, process_ > 0 ? 100 * mainCPU_ / process_ : 0.0, process_,
                     lines_, terminated ? "ended on SIGTERM" : "SIGTERM did not end it: killed");
    }

    uint16_t Port() const override { return port_; }
    int Connect() const override { return connect_ ? connect_(port_) : Path::Connect(); }
    pid_t OwnProcess() const override { return program_->Pid(); }

    void RoundStarts() override { mark_ = now(); }
    void RoundEnds() override {
        const Mark end = now();
        process_ += end.process - mark_.process;
        mainCPU_ += end.main - mark_.main;
        lines_ += end.lines - mark_.lines;
    }

private:
    struct Mark {
        double process = 0, main = 0;
        size_t lines = 0;
    };
    Mark now() {
        const pid_t pid = program_->Pid();
        return {ProcCPUSeconds(pid), ProcCPUSeconds(pid, pid), log_.Lines()};
    }

    const char* name_;
    uint16_t port_;
    std::function<int(uint16_t)> connect_;
    TempFolder folder_;  // the program's working folder
    XServer display_;
    LineCounter log_;
    std::unique_ptr<ChildProcess> program_;  // ends first
    Mark mark_;
    double process_ = 0, mainCPU_ = 0;
    size_t lines_ = 0;
};

// The settings file's main section: the service starts at the first activation, nothing
// leaves loopback for an update check, no dialog asks before the program ends, the log
// is written to the file; HTTPS proxy requests logged when asked.
std::string mainSection(bool logHTTPS) {
    return std::string("[Quorvane]\nStart=1\nUpdate=0\nExit=0\nLog=1\nHTTPS=") +
           (logHTTPS ? "1" : "0") + "\n\n";
}

// Null when the program or the X server is missing here.
std::unique_ptr<Path> startProgram(const char* name, uint16_t port, const std::string& settings,
                                   std::function<int(uint16_t)> connect = {}) {
    const Tools tools{programFile(), FindProgram("Xvfb"), FindProgram("matchbox-window-manager")};
    if (tools.program.empty() || tools.xvfb.empty() || tools.windowManager.empty()) return nullptr;
    return std::make_unique<ProgramPath>(name, tools, port, settings, std::move(connect));
}

// One proxy server item with the settings' defaults but for the queue, which is the bare
// servers' 4096, so the connect-rate run never overflows it.
std::unique_ptr<Path> startProgramProxy(const char* name, bool http, uint16_t originPort) {
    const uint16_t port = FreeLoopbackPort();
    return startProgram(name, port,
                        mainSection(http) +
                            "[Bench]\nType=Proxy\nHost=127.0.0.1\nPort=" + std::to_string(port) +
                            "\nQueue=4096\nHTTP=" + (http ? "1" : "0") + "\n",
                        [=](uint16_t at) {
                            return http ? ConnectThroughHTTPProxy(at, originPort)
                                        : ConnectThroughSocks5(at, originPort);
                        });
}

}  // namespace

std::unique_ptr<Path> StartProgramSocks(uint16_t originPort) {
    return startProgramProxy("program-socks", false, originPort);
}

std::unique_ptr<Path> StartProgramHTTP(uint16_t originPort) {
    return startProgramProxy("program-http", true, originPort);
}

// TCP and UDP on one port, the queue as the proxies'.
std::unique_ptr<Path> StartProgramMapper(uint16_t originPort) {
    const uint16_t port = FreeLoopbackPort();
    return startProgram("program-mapper", port,
                        mainSection(false) + "[Bench]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=" +
                            std::to_string(port) + "\nMapHost=127.0.0.1\nMapPort=" +
                            std::to_string(originPort) + "\nQueue=4096\nTCP=1\nUDP=1\n");
}
