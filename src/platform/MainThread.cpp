/*
 * Worker threads hand functions to the main thread through one process-wide queue in State. post
 * appends under the mutex, bumps a wake counter, notifies waiters and calls the wake-up callback.
 * Pump takes the whole queue in one step and runs it outside the lock. Synchronize posts a wrapper
 * and blocks on a per-call condition variable until the main thread has run it, carrying any
 * exception back. WaitWhilePumping alternates pumping, testing its condition and sleeping until
 * the counter moves. SetMainThread must run before IsMainThread can answer true on any thread.
 */
#include "platform/MainThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace MainThread {
namespace {

// The mutex guards queue, wakeup and wakes; mainId is atomic instead.
struct State {
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> queue;
    std::function<void()> wakeup;
    std::function<void()> jobError;  // main thread only
    std::atomic<std::thread::id> mainId{};
    // Counts posts and Wake calls, so a waiter can tell whether anything arrived since it last
    // looked.
    uint64_t wakes = 0;
};

State& state() {
    static State s;
    return s;
}

void post(std::function<void()> fn) {
    State& s = state();
    std::function<void()> wakeup;
    {
        std::lock_guard lock(s.mutex);
        s.queue.push_back(std::move(fn));
        ++s.wakes;
        // The callback is copied here and called after the lock is released; a callback that
        // posted or called Wake would otherwise block on this non-recursive mutex.
        wakeup = s.wakeup;
    }
    s.posted.notify_all();
    if (wakeup) wakeup();
}

}  // namespace

void SetMainThread() { state().mainId = std::this_thread::get_id(); }

bool IsMainThread() { return state().mainId.load() == std::this_thread::get_id(); }

bool HasMainThread() { return state().mainId.load() != std::thread::id(); }

void Synchronize(const std::function<void()>& fn) {
    // Posting from the main thread and then waiting would never return, since only this thread
    // pumps.
    if (IsMainThread()) {
        fn();
        return;
    }
    struct Call {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::exception_ptr error;
    };
    auto call = std::make_shared<Call>();
    // fn is captured by reference; the caller waits below until finished is set, so fn outlives
    // the job's use of it.
    post([call, &fn] {
        try {
            fn();
        } catch (...) {
            call->error = std::current_exception();
        }
        {
            std::lock_guard lock(call->mutex);
            // Set under call->mutex so the waiter's predicate cannot check between this store and
            // the notify and then sleep for good.
            call->finished = true;
        }
        call->done.notify_all();
    });
    std::unique_lock lock(call->mutex);
    call->done.wait(lock, [&] { return call->finished; });
    if (call->error) std::rethrow_exception(call->error);
}

void Queue(std::function<void()> fn) { post(std::move(fn)); }

bool Pump() {
    State& s = state();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(s.mutex);
        // Jobs posted while the batch runs land in the emptied queue and wait for the next Pump.
        batch.swap(s.queue);
    }
    const bool ran = !batch.empty();
    while (!batch.empty()) {
        auto fn = std::move(batch.front());
        batch.pop_front();
        try {
            fn();
        } catch (...) {
            // What was not run yet goes back first in line, then the error goes on.
            std::lock_guard lock(s.mutex);
            // With batch A, B, C where B throws, C goes back ahead of anything posted meanwhile,
            // so posting order is kept.
            s.queue.insert(s.queue.begin(), std::make_move_iterator(batch.begin()),
                           std::make_move_iterator(batch.end()));
            throw;
        }
    }
    return ran;
}

void SetWakeup(std::function<void()> wakeup) {
    std::lock_guard lock(state().mutex);
    state().wakeup = std::move(wakeup);
}

// Unlocked: set and read only on the main thread.
void SetJobErrorHandler(std::function<void()> handler) { state().jobError = std::move(handler); }

void Wake() {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        ++s.wakes;
    }
    s.posted.notify_all();
}

void PumpReporting() {
    State& s = state();
    // A Pump that throws leaves the remaining jobs queued; after the handler runs, the loop pumps
    // again, and it returns only after a Pump that ran to its end.
    for (;;) {
        try {
            Pump();
            return;
        } catch (...) {
            if (s.jobError)
                s.jobError();
            else
                std::cerr << "Unhandled error in a main-thread job\n";
        }
    }
}

void WaitWhilePumping(const std::function<bool()>& done) {
    State& s = state();
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard lock(s.mutex);
            // Read before pumping, so a post during the pump or during done() leaves wakes
            // different and the wait below returns at once.
            seen = s.wakes;
        }
        // A job's error must not end the wait: a server stop would be left half-done.
        PumpReporting();
        if (done()) return;
        std::unique_lock lock(s.mutex);
        // The time-out only guards against a condition that changes without a Wake().
        s.posted.wait_for(lock, std::chrono::milliseconds(20), [&] { return s.wakes != seen; });
    }
}

}  // namespace MainThread
