#include "core/Log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

#include "core/QuorBase.h"
#include "form/MainForm.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/MainThread.h"

namespace {

// Lines waiting for the main thread. Writers queue a line with a ticket and wait until the
// main thread has appended every line up to it; one posted flush takes all that waits.
struct Handover {
    std::mutex mutex;
    std::condition_variable appended;
    std::vector<std::string> lines;
    uint64_t queued = 0;
    uint64_t done = 0;
    bool flushPosted = false;
};

// Before start-up names a main thread, the only thread there is appends itself: there is
// no pump yet that a hand-over could wait for.
bool appendsItself() { return MainThread::IsMainThread() || !MainThread::HasMainThread(); }

Handover& handover() {
    static Handover h;
    return h;
}

void appendToView(std::vector<std::string> lines) {
    if (!MainForm) return;
    // A line that ends in a line break would leave an empty line after it.
    for (std::string& l : lines)
        if (l.ends_with("\r\n")) l.resize(l.size() - 2);
    MainForm->LogMemo.AddLines(std::move(lines));
}

// Main thread.
void flushWaitingLines() {
    Handover& h = handover();
    std::vector<std::string> lines;
    uint64_t upTo;
    {
        std::lock_guard lock(h.mutex);
        lines.swap(h.lines);
        upTo = h.queued;
        h.flushPosted = false;
    }
    auto release = [&] {
        {
            std::lock_guard lock(h.mutex);
            h.done = std::max(h.done, upTo);  // a nested flush may have gone further
        }
        h.appended.notify_all();
    };
    try {
        if (!lines.empty()) appendToView(std::move(lines));
    } catch (...) {
        release();
        throw;
    }
    release();
}

struct LogFile {
    std::mutex mutex;
    FILE* file = nullptr;
};

LogFile& logFile() {
    static LogFile f;
    return f;
}

}  // namespace

std::string SingleLine(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (char c : message) {
        if (c == '\r') continue;
        out.push_back(c == '\n' ? ' ' : c);
    }
    return out;
}

void LogLine(const std::string& text, bool isHTTPS, bool isError) {
    TMainForm* form = MainForm;
    if (!form) return;
    if (isHTTPS && !form->SafeLogHTTPS.Value()) return;
    if (isError && !form->SafeLogErrors.Value()) return;
    std::string line = "[";
    line += FormatDateTime(form->SafeTimeFormat.Value(), TDateTime::Now());
    line += "] ";
    line += text;
    LogMemoLine(line);
    if (form->SafeLogToFile.Value()) WriteLog(line);
}

void LogMemoLine(const std::string& line) {
    if (appendsItself()) {
        flushWaitingLines();  // what other threads handed over comes first
        appendToView({line});
        return;
    }
    Handover& h = handover();
    uint64_t ticket;
    bool post;
    {
        std::lock_guard lock(h.mutex);
        h.lines.push_back(line);
        ticket = ++h.queued;
        post = !h.flushPosted;
        h.flushPosted = true;
    }
    if (post) MainThread::Queue(flushWaitingLines);
    std::unique_lock lock(h.mutex);
    h.appended.wait(lock, [&] { return h.done >= ticket; });
}

void ClearLogMemo() {
    auto clear = [] {
        if (MainForm) MainForm->LogMemo.Clear();
    };
    if (appendsItself())
        clear();
    else
        MainThread::Synchronize(clear);
}

void WriteLog(const std::string& line) {
    LogFile& f = logFile();
    std::lock_guard lock(f.mutex);
    // "e": the shell commands the program runs do not inherit the open file.
    if (!f.file) f.file = std::fopen((FAppPath + "Quorvane.log").c_str(), "ae");
    if (!f.file) return;
    std::fwrite(line.data(), 1, line.size(), f.file);
    std::fputc('\n', f.file);
    std::fflush(f.file);
}

bool HaveLog() {
    LogFile& f = logFile();
    std::lock_guard lock(f.mutex);
    return f.file != nullptr;
}

void CloseLog() {
    LogFile& f = logFile();
    std::lock_guard lock(f.mutex);
    if (!f.file) return;
    std::fclose(f.file);
    f.file = nullptr;
}

void DoOnException(std::string_view className, std::string_view message) {
    std::string text = "[";
    text += className;
    text += "] Exception: ";
    text += SingleLine(message);
    // The report of last resort raises nothing: an error here would escape the toolkit's
    // handler and end the program.
    try {
        LogLine(text);
    } catch (...) {
    }
}

void DoOnException(const std::exception& e) { DoOnException(ExceptionClassName(e), e.what()); }

void DoOnCurrentException() {
    try {
        throw;
    } catch (const std::exception& e) {
        DoOnException(e);
    } catch (...) {
        DoOnException("Exception", "Unknown exception");
    }
}

void ShowError(const std::string& msg) {
    if (MainForm && MainForm->FStart) {
        LogLine("[Main] " + msg);
    } else if (MainForm && MainForm->ErrorBox) {
        MainForm->ErrorBox(msg);
    } else {
        std::cerr << msg << '\n';
    }
}
