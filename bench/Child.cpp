/*
 * Starts a program with fork and execve, watches it, and ends it. The constructor builds argv and
 * the environment before forking. Running is the one place that reaps the child and sets pid_ to
 * -1; WaitListening and Stop both loop on it, sleeping 10 ms between checks.
 */
#include "Child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "Paths.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PollEvery = std::chrono::milliseconds(10);

// The pointers stay valid only while texts is neither moved nor resized. The trailing null ends
// the array, as execve requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> args, ChildOptions options) {
    // Everything the child needs is made before the fork: between fork and exec a child of
    // a threaded process may only make async-signal-safe calls.
    const std::vector<char*> argv = pointersTo(args);
    const std::vector<char*> envp =
        options.env.empty() ? std::vector<char*>{} : pointersTo(options.env);
    char* const* const environment = options.env.empty() ? environ : envp.data();
    const char* const folder = options.folder.empty() ? nullptr : options.folder.c_str();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the bench ended before the line above
        if (folder && ::chdir(folder) != 0) ::_exit(127);
        // Clearing the descriptor flags drops FD_CLOEXEC, so this one descriptor survives execve.
        if (options.keepFd >= 0) ::fcntl(options.keepFd, F_SETFD, 0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(argv[0], argv.data(), environment);
        ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

bool ChildProcess::Running() {
    if (pid_ <= 0) return false;
    // A result of 0 means the child still runs. Its pid means it has just been reaped, and -1
    // means it cannot be waited for. In both of those cases pid_ becomes -1, so later calls answer
    // false without waiting again.
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
}

bool ChildProcess::WaitListening(uint16_t port, std::chrono::milliseconds limit) {
    // Each try connects and closes at once; a throw from ConnectLoopback means not listening yet.
    // A 5 s limit gives about 500 tries at most.
    for (const Clock::time_point end = Clock::now() + limit; Running() && Clock::now() < end;
         std::this_thread::sleep_for(PollEvery)) {
        try {
            ::close(ConnectLoopback(port));
            return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

bool ChildProcess::Stop(std::chrono::milliseconds limit) {
    if (!Running()) return true;
    ::kill(pid_, SIGTERM);
    for (const Clock::time_point end = Clock::now() + limit; Clock::now() < end;
         std::this_thread::sleep_for(PollEvery))
        if (!Running()) return true;
    ::kill(pid_, SIGKILL);
    // Blocks until the killed child is reaped, retrying only when a signal interrupts the wait.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return false;
}
