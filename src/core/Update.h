#pragma once
// The update check: at most once per 1440 minutes, asks the update server for the current
// version and logs one line when it is newer than this program's.
//
// Threads: CheckUpdate, stopUpdateCheck and the judging of an answer run on the main
// thread. The request runs on a thread of its own, at most one at a time, so a slow
// server holds neither the main thread nor the connection threads that hand their log
// lines to it; the body it brings is posted back to the main thread, which judges it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/DateTime.h"
#include "platform/Exception.h"

// A text that should be a number is not one (a version component beyond 32 bits).
QV_DECLARE_EXCEPTION(EConvertError, Exception);

struct UpdateQuery {
    std::string URL;     // "https://" + server + "/version.ver"
    std::string CAFile;  // PEM trust anchors; empty for the system's trust store
    // Milliseconds.
    int32_t ConnectTimeout = 10000;
    int32_t SendTimeout = 10000;
    int32_t ResponseTimeout = 20000;
};

// What every check asks; tests point it at a server of their own.
extern UpdateQuery UpdateRequest;
// The clock of the once-a-day rule; tests set their own.
extern std::function<TDateTime()> UpdateClock;

// Starts a request when none is under way and 1440 minutes have passed since FUpdate (or
// there was none), and returns at once. FUpdate is set before the request, so a failed
// check waits its day like any other.
void CheckUpdate();
// A request is under way: its answer has not been judged yet.
bool updateCheckBusy();
// Abandons a request under way: its thread ends soon and is joined here, and its answer
// is never judged. For the shut-down.
void stopUpdateCheck();

// The body of one GET (gzip or deflate undone), whatever the status; empty on any
// failure, and when the body runs beyond a few KiB. Runs on any thread; cancel set makes
// it end early, empty.
std::string fetchVersionText(const UpdateQuery& request, const std::atomic<bool>& cancel);
// Judges a served text on the main thread: logs the new-version line when it names a
// newer version. Raises EConvertError for a component that must be read and does not fit
// 32 bits.
void applyVersionText(const std::string& text);
