#include "core/QuorBase.h"

#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/CoreState.h"
#include "core/ItemLists.h"
#include "core/Log.h"
#include "platform/MainThread.h"

std::string FAppPath;
TDateTime FTimer;
TDateTime FUpdate;
std::unique_ptr<TRegEx> FVerRex;
std::vector<std::string> FDNSv4;
std::vector<std::string> FDNSv6;
std::function<void()> SaveSettings;

namespace {

std::mt19937& generator() {
    static std::mt19937 g;
    return g;
}

std::string currentFolder() {
    std::vector<char> buffer(256);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        // A working folder deleted under the program has no name any more; its files are
        // still reached (or fail to open, as any file may) through the relative path.
        if (errno != ERANGE) return ".";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

bool isHeading(const std::string& entry) { return entry.starts_with("-"); }

}  // namespace

bool InitQuor() {
    FAppPath = currentFolder() + "/";
    FTimer = TDateTime::Now();
    FUpdate = TDateTime();
    // A posted job that fails while a server stop pumps (the update check's answer) is
    // reported like any escaped error, and the stop goes on.
    MainThread::SetJobErrorHandler(doOnCurrentException);
    generator().seed(static_cast<std::mt19937::result_type>(FTimer.UnixMilliseconds()));
    FVerRex = std::make_unique<TRegEx>(
        "^(?<VerA>[0-9]+)\\.(?<VerB>[0-9]+)\\.(?<VerC>[0-9]+)\\.(?<VerD>[0-9]+)$");

    // The public servers are those the main window's DNS list offers under their headings,
    // in its order; the wildcards stand for these lists and are not in them.
    FDNSv4.clear();
    FDNSv6.clear();
    for (const std::string& entry : DomainServerList) {
        if (isHeading(entry) || entry == "0.0.0.0" || entry == "::") continue;
        (entry.find(':') == std::string::npos ? FDNSv4 : FDNSv6).push_back(entry);
    }
    return true;
}

int32_t Random(int32_t range) {
    if (range <= 1) return 0;
    return std::uniform_int_distribution<int32_t>(0, range - 1)(generator());
}

void SaveAndClose(bool save) {
    if (Core.ServiceRunning && Core.ServiceRunning()) {
        if (!Core.StopService || !Core.StopService())
            throw std::logic_error("The service runs but nothing can stop it");
    }
    if (save && SaveSettings) SaveSettings();
    CloseLog();
    FProxyList.Clear();
    FMapperList.Clear();
    FDomainList.Clear();
    FAccessList.Clear();
    FDNSv4.clear();
    FDNSv6.clear();
}
