#include "core/Update.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "core/Product.h"
#include "core/QuorBase.h"
#include "platform/MainThread.h"
#include "platform/Readings.h"

UpdateQuery UpdateRequest{std::string("https://") + UpdateServer + "/version.ver", {}};
std::function<TDateTime()> UpdateClock;

namespace {

constexpr int64_t kCheckEveryMinutes = 1440;
// A version is a few dozen bytes; more is no version, and a compressed bomb stops here.
constexpr size_t kMaxBody = 4096;
// How often a request under way looks whether it was abandoned.
constexpr int kCancelPollMs = 100;

struct Pending {
    ~Pending() {
        cancel = true;
        if (thread.joinable()) thread.join();
    }
    std::thread thread;
    std::atomic<bool> cancel{false};
    uint64_t generation = 0;  // the answer of an abandoned request carries an older one
    bool busy = false;
};

Pending& pending() {
    static Pending p;
    return p;
}

void curlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto& body = *static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body.size() + n > kMaxBody) return 0;  // ends the transfer as failed
    body.append(data, n);
    return n;
}

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::array<int32_t, 4> ownVersion() {
    std::array<int32_t, 4> parts{};
    std::string_view v = kVersion;
    for (int32_t& part : parts) {
        const size_t dot = v.find('.');
        part = readNumber(v.substr(0, dot), 0);
        v.remove_prefix(dot == std::string_view::npos ? v.size() : dot + 1);
    }
    return parts;
}

// Main thread: the request's thread is done; its answer is judged unless it was abandoned.
void finish(uint64_t generation, const std::string& text) {
    Pending& p = pending();
    if (generation != p.generation || !p.busy) return;
    if (p.thread.joinable()) p.thread.join();
    p.busy = false;
    applyVersionText(text);
}

}  // namespace

std::string fetchVersionText(const UpdateQuery& request, const std::atomic<bool>& cancel) {
    curlGlobalInit();
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!easy || !multi) return {};
    std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Accept: */*"));
    const std::string agent = std::string("QuorvaneRuza/") + kVersion;
    std::string body;

    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, request.URL.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.CAFile.c_str());
    // The connection, the request going out and the answer each have their own time; the
    // whole exchange may take at most the three together, and an answer that stops
    // arriving for the answer's time ends it.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.ConnectTimeout));
    curl_easy_setopt(
        c, CURLOPT_TIMEOUT_MS,
        static_cast<long>(request.ConnectTimeout) + request.SendTimeout + request.ResponseTimeout);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(request.ResponseTimeout + 999) / 1000));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

    // Driven step by step, so an abandoned request ends within a poll instead of its time-out.
    if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return {};
    int running = 1;
    while (running > 0 && !cancel) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, kCancelPollMs, nullptr);
    }
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) result = msg->data.result;
    curl_multi_remove_handle(multi.get(), c);
    if (cancel || result != CURLE_OK) return {};
    return body;
}

void applyVersionText(const std::string& text) {
    if (text.size() < 7) return;
    if (text == kVersion) return;
    // One line break (CR, LF or both) may end the text; it stays part of the text logged.
    std::string_view version = text;
    if (version.ends_with("\r\n"))
        version.remove_suffix(2);
    else if (version.ends_with('\n') || version.ends_with('\r'))
        version.remove_suffix(1);
    std::vector<std::string> groups;
    if (version.empty() || version.back() < '0' || version.back() > '9') return;
    if (!FVerRex || !FVerRex->Match(version, groups) || groups.size() != 5) return;

    const std::array<int32_t, 4> own = ownVersion();
    bool newer = false;
    for (size_t i = 0; i < own.size(); ++i) {
        const std::string& component = groups[i + 1];
        const std::optional<int32_t> value = readInt32(component);
        if (!value) throw EConvertError("'" + component + "' is not a valid integer value");
        if (*value != own[i]) {
            newer = *value > own[i];
            break;
        }
    }
    if (newer)
        LogLine("[Main] New version " + text +
                " is available, please contact developer for update request: " + ContactAddress);
}

void CheckUpdate() {
    Pending& p = pending();
    if (p.busy) return;
    const TDateTime now = UpdateClock ? UpdateClock() : TDateTime::Now();
    if (!FUpdate.IsZero() && MinutesBetween(now, FUpdate) < kCheckEveryMinutes) return;
    FUpdate = now;
    curlGlobalInit();
    p.cancel = false;
    const uint64_t generation = ++p.generation;
    p.thread = std::thread([request = UpdateRequest, generation, &p] {
        std::string text = fetchVersionText(request, p.cancel);
        MainThread::Queue([generation, text = std::move(text)] { finish(generation, text); });
    });
    p.busy = true;
}

bool updateCheckBusy() { return pending().busy; }

void stopUpdateCheck() {
    Pending& p = pending();
    p.cancel = true;
    if (p.thread.joinable()) p.thread.join();
    p.busy = false;
    ++p.generation;
}
