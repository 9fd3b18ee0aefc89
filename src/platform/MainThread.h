#pragma once
// The hand-over of work to the main thread. Worker threads post functions; the main
// thread runs them when it pumps (the GTK loop does, through the wake-up callback; tests
// pump themselves).

#include <functional>

namespace MainThread {

// Makes the calling thread the main thread. Called once at start-up (and by tests).
void SetMainThread();
bool IsMainThread();
// Whether some thread has been made the main thread yet.
bool HasMainThread();

// Runs fn on the main thread and waits until it has run; at once when called on the
// main thread. An exception thrown by fn is raised again in the caller.
void Synchronize(const std::function<void()>& fn);

// Posts fn to the main thread and returns at once.
void Queue(std::function<void()> fn);

// Runs everything posted so far, on the main thread. Answers whether anything ran. A job
// that raises ends the run there; the jobs after it stay queued.
bool Pump();
// Runs everything posted so far; a job's error goes to the job error handler and the
// jobs after it still run.
void PumpReporting();

// Called from the posting thread whenever something is posted, so that an idle main loop
// wakes up and pumps. Set before any worker starts.
void SetWakeup(std::function<void()> wakeup);

// Waits on the main thread until done() answers true, running posted work meanwhile, so a
// worker that hands something over while the main thread waits for it can never deadlock.
void WaitWhilePumping(const std::function<bool()>& done);

// Takes the error of a job that PumpReporting ran: called inside the handler of that
// error, so it may rethrow it to look at it. Set by the layer that owns the exception
// report; without one the error goes to standard error. The wait then goes on.
void SetJobErrorHandler(std::function<void()> handler);

// Wakes a WaitWhilePumping so that it tests its condition again at once.
void Wake();

}  // namespace MainThread
