#pragma once
// The log: every subsystem and thread reports through LogLine. A line goes to the main
// window's log view (handed to the main thread, the caller waits) and, with "Write to
// file" on, to "Quorvane.log" in the working folder.
//
// Threads: LogLine from any thread. Another thread hands its line over to the main thread
// and waits; the main thread takes every waiting line in one go, writes the file's lines
// with one flush, appends them all to the view and then releases all their writers. The
// file is opened, written, flushed and closed under one lock. ClearLogMemo and ShowError
// run on the main thread. The switches and the time format come from the main window's
// thread-safe copies in the core's state (core/CoreState.h).

#include <exception>
#include <string>
#include <string_view>

// "[" + time + "] " + text, when its category is switched on (a line with both flags is
// written only with both switches on). Much of the text is a peer's choice (a host name, a
// user name): its control characters but tab, CR and LF go in as \xHH, lower-case hex.
void LogLine(const std::string& text, bool isHTTPS = false, bool isError = false);
// Whether LogLine would write a line of that category: a caller whose line costs work to
// make asks first.
bool logWanted(bool isHTTPS, bool isError);

// Appends a finished line to the log view and returns once it is there.
void LogMemoLine(const std::string& line);
void ClearLogMemo();

// Appends a finished line to the log file, opening it first when it is closed. Failures
// are ignored: the line then goes only to the view.
void WriteLog(const std::string& line);
bool HaveLog();
void CloseLog();

// An error that no handler caught becomes one ordinary line:
// "[<class>] Exception: <message on one line>". Raises nothing.
void DoOnException(const std::exception& e);
void DoOnException(std::string_view className, std::string_view message);
// The same for the error being handled; called only inside a handler (catch block).
void doOnCurrentException();

// A failed user action: a "[Main] " line during start-up, a modal error box afterwards.
void ShowError(const std::string& msg);

// The message with carriage returns removed, line feeds turned into blanks and the other
// control characters escaped as LogLine escapes them.
std::string singleLine(std::string_view message);
// A peer's text for a line (a user name): its line breaks too go in as \x0d and \x0a, so
// that it cannot start a line of its own that passes for one the program wrote.
std::string peerText(std::string_view text);
