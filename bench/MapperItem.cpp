// The port mapper item as the program runs it: TCP and UDP on one port, its default
// buffer of 64 KiB, the log view on, and a thread of its own standing in for the GUI
// loop, which owns the item and runs every main-thread hand-over as it is posted.

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "Paths.h"
#include "form/MainForm.h"
#include "mapper/PortMapper.h"
#include "platform/MainThread.h"

namespace {

class MapperItemPath : public Path {
public:
    explicit MapperItemPath(uint16_t originPort) : port_(FreeLoopbackPort()) {
        std::promise<bool> started;
        gui_ = std::thread([this, originPort, &started] { run(originPort, started); });
        if (!started.get_future().get()) {
            gui_.join();
            MainThread::SetMainThread();
            throw std::runtime_error("the port mapper did not start");
        }
    }
    ~MapperItemPath() override {
        stop_ = true;
        MainThread::Wake();
        gui_.join();
        MainThread::SetMainThread();  // back to the benchmark's own thread
    }
    uint16_t Port() const override { return port_; }

private:
    void run(uint16_t originPort, std::promise<bool>& started) {
        MainThread::SetMainThread();
        TMainForm form;
        MainForm = &form;
        bool ok;
        {
            TPortMapper mapper;
            mapper.Name.SetValue("Bench");
            mapper.OwnHost.SetValue("127.0.0.1");
            mapper.OwnPort.SetValue(port_);
            mapper.MapHost.SetValue("127.0.0.1");
            mapper.MapPort.SetValue(originPort);
            mapper.Queue.SetValue(4096);  // as the origin's: the connect-rate run must not overflow it
            mapper.Buffer.SetValue(64);
            mapper.IsTCP.SetValue(true);
            mapper.IsUDP.SetValue(true);
            mapper.IsEnable.SetValue(true);
            ok = mapper.DoStart();
            started.set_value(ok);
            if (ok) {
                MainThread::WaitWhilePumping([this] { return stop_.load(); });
                mapper.DoStop();
            }
        }
        MainForm = nullptr;
    }

    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::thread gui_;
};

}  // namespace

std::unique_ptr<Path> StartMapperItem(uint16_t originPort) {
    return std::make_unique<MapperItemPath>(originPort);
}
