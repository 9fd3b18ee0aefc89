#include "core/Log.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

#include "core/CoreState.h"
#include "core/QuorBase.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/MainThread.h"

namespace {

struct LogFile {
    std::mutex mutex;
    FILE* file = nullptr;
};

LogFile& logFile() {
    static LogFile f;
    return f;
}

// Caller holds the file's lock. False when the file cannot be opened.
bool openLog(LogFile& f) {
    // "e": the shell commands the program runs do not inherit the open file.
    if (!f.file) f.file = std::fopen((FAppPath + "Quorvane.log").c_str(), "ae");
    return f.file != nullptr;
}

// Caller holds the file's lock.
void closeLog(LogFile& f) {
    if (!f.file) return;
    std::fclose(f.file);
    f.file = nullptr;
}

void writeLine(LogFile& f, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), f.file);
    std::fputc('\n', f.file);
}

// Lines waiting for the main thread. Writers queue a line with a ticket and wait until the
// main thread has appended every line up to it to the view and written it to the file;
// one posted flush takes all that waits, so the view, the file's flush and the wake-up of
// the writers are paid once per batch rather than once per line.
//
// A batch is what gathers while the main thread is busy with the one before: holding a
// batch back to let it grow delays every writer, and with them the connections they serve,
// for less than it saves the main thread. The main thread wakes one writer per batch and
// that writer wakes the others: waking every writer of a batch would cost the main thread a
// kernel wake-up per line.

// The writers sleep in the kernel at once: a spinning, yielding wait (as std::atomic's)
// costs a waiter more than the main thread takes to answer.
void futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}
void futexWait(std::atomic<uint32_t>& word, uint32_t seen) {
    futex(word, FUTEX_WAIT_PRIVATE, seen);
}
void futexWake(std::atomic<uint32_t>& word, uint32_t count) {
    futex(word, FUTEX_WAKE_PRIVATE, count);
}

struct Handover {
    std::mutex mutex;
    // The lines as the view takes them, and beside each whether it goes to the file.
    std::vector<std::string> lines;
    std::vector<char> toFile;
    uint64_t queued = 0;
    bool flushPosted = false;
    std::atomic<uint64_t> done{0};
    std::atomic<uint32_t> released{0};  // changes with every release; writers wait on it
    std::atomic<bool> wakeOthers{false};

    // Main thread.
    void release(uint64_t upTo) {
        if (upTo > done) done = upTo;  // a nested flush may have gone further
        wakeOthers = true;
        ++released;
        futexWake(released, 1);
    }
    void wait(uint64_t ticket) {
        for (;;) {
            const uint32_t seen = released.load();
            if (done.load() >= ticket) return;
            futexWait(released, seen);
            if (wakeOthers.exchange(false)) futexWake(released, INT32_MAX);
        }
    }
};

// Before start-up names a main thread, the only thread there is appends itself: there is
// no pump yet that a hand-over could wait for.
bool appendsItself() { return MainThread::IsMainThread() || !MainThread::HasMainThread(); }

Handover& handover() {
    static Handover h;
    return h;
}

void appendToView(std::vector<std::string> lines) {
    if (!Core.AddLogLines) return;
    // A line that ends in a line break would leave an empty line after it.
    for (std::string& l : lines)
        if (l.ends_with("\r\n")) l.resize(l.size() - 2);
    Core.AddLogLines(std::move(lines));
}

// The batch's file lines with one flush for all of them.
void writeBatch(const std::vector<std::string>& lines, const std::vector<char>& toFile) {
    LogFile& f = logFile();
    std::lock_guard lock(f.mutex);
    bool opened = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!toFile[i]) continue;
        if (!opened && !openLog(f)) return;
        opened = true;
        writeLine(f, lines[i]);
    }
    if (!opened) return;
    std::fflush(f.file);
    // Lines queued before "Write to file" went off still go in, but the file must not stay
    // open behind the switch: the user may move it, and switched on the log starts anew by
    // name. The main thread both writes batches and turns the switch, so this is its value.
    if (!Core.LogToFile.Value()) closeLog(f);
}

// Main thread.
void flushWaitingLines() {
    Handover& h = handover();
    std::vector<std::string> lines;
    std::vector<char> toFile;
    uint64_t upTo;
    {
        std::lock_guard lock(h.mutex);
        lines.swap(h.lines);
        toFile.swap(h.toFile);
        upTo = h.queued;
        h.flushPosted = false;
        // The next batch is likely as long: its writers then queue without regrowing.
        h.lines.reserve(lines.size());
        h.toFile.reserve(lines.size());
    }
    if (lines.empty()) return;  // an earlier flush took them and released their writers
    writeBatch(lines, toFile);
    try {
        appendToView(std::move(lines));
    } catch (...) {
        h.release(upTo);
        throw;
    }
    h.release(upTo);
}

void handOver(std::string line, bool toFile) {
    Handover& h = handover();
    uint64_t ticket;
    bool post;
    {
        std::lock_guard lock(h.mutex);
        h.toFile.push_back(toFile);
        try {
            h.lines.push_back(std::move(line));
        } catch (...) {
            h.toFile.pop_back();  // the two stay the same length
            throw;
        }
        ticket = ++h.queued;
        post = !h.flushPosted;
        h.flushPosted = true;
    }
    if (post) MainThread::Queue(flushWaitingLines);
    h.wait(ticket);
}

// A control character from a peer's text (a host name, a user name) would be run by the
// terminal that shows the file. Line breaks are the caller's to choose; tab and UTF-8 stay.
bool escapedInALine(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f;
}

// What becomes of a line break: the caller's own text keeps its own, a message is joined
// into one line, a peer's text shows them escaped.
enum class LineBreaks { Keep, Join, Escape };

// Every connection event's line passes here: text with nothing to change goes in with one
// append. Join drops carriage returns and turns line feeds into blanks.
void appendLineText(std::string& out, std::string_view text, LineBreaks lineBreaks) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t from = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool lineBreak = lineBreaks != LineBreaks::Keep && (c == '\r' || c == '\n');
        if (!lineBreak && !escapedInALine(c)) continue;
        out.append(text.substr(from, i - from));
        from = i + 1;
        if (lineBreak && lineBreaks == LineBreaks::Join) {
            if (c == '\n') out += ' ';
        } else {
            const char escaped[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
            out.append(escaped, sizeof escaped);
        }
    }
    out.append(text.substr(from));
}

std::string lineText(std::string_view text, LineBreaks lineBreaks) {
    std::string out;
    out.reserve(text.size());
    appendLineText(out, text, lineBreaks);
    return out;
}

}  // namespace

std::string singleLine(std::string_view message) { return lineText(message, LineBreaks::Join); }

std::string peerText(std::string_view text) { return lineText(text, LineBreaks::Escape); }

bool logWanted(bool isHTTPS, bool isError) {
    return Core.Window && (!isHTTPS || Core.LogHTTPS.Value()) &&
           (!isError || Core.LogErrors.Value());
}

void LogLine(const std::string& text, bool isHTTPS, bool isError) {
    if (!logWanted(isHTTPS, isError)) return;
    const std::string time = FormatDateTime(Core.TimeFormat.Value(), TDateTime::Now());
    std::string line;
    line.reserve(time.size() + text.size() + 3);
    line += "[";
    line += time;
    line += "] ";
    appendLineText(line, text, LineBreaks::Keep);
    if (appendsItself()) {
        LogMemoLine(line);
        if (Core.LogToFile.Value()) WriteLog(line);
    } else {
        handOver(std::move(line), Core.LogToFile.Value());
    }
}

void LogMemoLine(const std::string& line) {
    if (appendsItself()) {
        flushWaitingLines();  // what other threads handed over comes first
        appendToView({line});
        return;
    }
    handOver(line, false);
}

void ClearLogMemo() {
    auto clear = [] {
        if (Core.ClearLogLines) Core.ClearLogLines();
    };
    if (appendsItself())
        clear();
    else
        MainThread::Synchronize(clear);
}

void WriteLog(const std::string& line) {
    LogFile& f = logFile();
    std::lock_guard lock(f.mutex);
    if (!openLog(f)) return;
    writeLine(f, line);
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
    closeLog(f);
}

void DoOnException(std::string_view className, std::string_view message) {
    std::string text = "[";
    text += className;
    text += "] Exception: ";
    text += singleLine(message);
    // The report of last resort raises nothing: an error here would escape the toolkit's
    // handler and end the program.
    try {
        LogLine(text);
    } catch (...) {
    }
}

void DoOnException(const std::exception& e) { DoOnException(ExceptionClassName(e), e.what()); }

void doOnCurrentException() {
    try {
        throw;
    } catch (const std::exception& e) {
        DoOnException(e);
    } catch (...) {
        DoOnException("Exception", "Unknown exception");
    }
}

void ShowError(const std::string& msg) {
    if (Core.Starting && Core.Starting()) {
        LogLine("[Main] " + msg);
    } else if (!Core.ErrorBox || !Core.ErrorBox(msg)) {
        std::cerr << msg << '\n';
    }
}
