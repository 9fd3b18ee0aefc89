// A port mapper in a process of its own with few descriptors, for tests that exhaust them
// without starving the test process itself.
//
// limited_mapper <descriptor limit> <own port> <remote port>: runs a TCP port mapper on
// 127.0.0.1:<own port> forwarding to 127.0.0.1:<remote port>, writes "ready" on standard
// output once it listens, and stops when standard input ends. Its log goes to standard
// error on the way out (its last 20 lines).

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "core/QuorBase.h"
#include "form/MainForm.h"
#include "mapper/PortMapper.h"
#include "platform/MainThread.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <descriptor limit> <own port> <remote port>\n", argv[0]);
        return 2;
    }
    // The hard limit too: a process may raise its soft limit up to the hard one.
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = std::strtoul(argv[1], nullptr, 10);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        return 2;
    }

    MainThread::SetMainThread();
    auto form = std::make_unique<TMainForm>();
    form->ErrorCheckBox.SetChecked(true);
    MainForm = form.get();

    int status = 0;
    {
        TPortMapper mapper;
        mapper.Name.SetValue("Map");
        mapper.OwnHost.SetValue("127.0.0.1");
        mapper.OwnPort.SetValue(std::atoi(argv[2]));
        mapper.MapHost.SetValue("127.0.0.1");
        mapper.MapPort.SetValue(std::atoi(argv[3]));
        mapper.Queue.SetValue(1024);  // a burst waits in the queue, not in SYN retries
        mapper.Buffer.SetValue(16);
        mapper.IsTCP.SetValue(true);
        if (mapper.DoStart()) {
            std::puts("ready");
            std::fflush(stdout);
            std::atomic<bool> ended = false;
            std::thread watch([&] {
                char c;
                while (::read(STDIN_FILENO, &c, 1) > 0) {
                }
                ended = true;
                MainThread::Wake();
            });
            MainThread::WaitWhilePumping([&] { return ended.load(); });
            watch.join();
            mapper.DoStop();
        } else {
            status = 1;
        }
    }
    const auto& lines = form->LogMemo.Lines();
    for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
        std::fprintf(stderr, "%s\n", lines[i].c_str());
    MainForm = nullptr;
    return status;
}
