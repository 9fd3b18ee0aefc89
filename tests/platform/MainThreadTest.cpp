/*
 * Tests the main-thread dispatcher. Synchronize runs work on the main thread and blocks until it
 * is done. Queue posts work that runs only when the main thread pumps, and WaitWhilePumping keeps
 * pumping until a condition holds. Workers call Wake after changing what a wait checks, so the
 * waiting main thread looks again. Each test first marks the calling thread as the main one and
 * drains what is left queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/MainThread.h"

class MainThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainThread::SetMainThread();
        // Pump returns true while it ran something, so this loop empties whatever earlier tests
        // left behind.
        while (MainThread::Pump()) {
        }
    }
};

TEST_F(MainThreadTest, SynchronizeOnMainThreadRunsAtOnce) {
    int ran = 0;
    MainThread::Synchronize([&] { ++ran; });
    // On the main thread Synchronize runs the work at once and queues nothing, as the false Pump
    // shows.
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(MainThread::Pump());
}

TEST_F(MainThreadTest, SynchronizeFromWorkerRunsOnMainAndRethrows) {
    std::thread::id ranOn;
    std::atomic<bool> done{false};
    std::string error;
    std::thread worker([&] {
        MainThread::Synchronize([&] { ranOn = std::this_thread::get_id(); });
        try {
            // An exception thrown by the work on the main thread comes back out of Synchronize in
            // the worker.
            MainThread::Synchronize([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        done = true;
        // Without Wake, the waiting main thread has no prompt to check done again.
        MainThread::Wake();
    });
    MainThread::WaitWhilePumping([&] { return done.load(); });
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(error, "boom");
}

TEST_F(MainThreadTest, QueueRunsInOrderWhenPumped) {
    std::vector<int> order;
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i) MainThread::Queue([&order, i] { order.push_back(i); });
    });
    worker.join();
    // Queued work does not run on its own: the worker has ended, yet nothing has run until Pump.
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(MainThread::Pump());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(MainThreadTest, FailingQueuedWorkKeepsTheRestInLine) {
    std::vector<int> order;
    MainThread::Queue([&] { order.push_back(1); });
    MainThread::Queue([] { throw std::runtime_error("bad"); });
    MainThread::Queue([&] { order.push_back(3); });
    // A throwing job ends that Pump with its exception. The job after it stays queued, and the
    // next Pump runs it.
    EXPECT_THROW(MainThread::Pump(), std::runtime_error);
    EXPECT_TRUE(MainThread::Pump());
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

// A failing job goes to the handler and the wait goes on with the rest.
TEST_F(MainThreadTest, JobErrorInAWaitGoesToTheHandlerAndTheWaitGoesOn) {
    std::vector<std::string> reported;
    // The handler is called while the job's exception is current, so a bare throw rethrows it for
    // inspection.
    MainThread::SetJobErrorHandler([&] {
        try {
            throw;
        } catch (const std::exception& e) {
            reported.push_back(e.what());
        }
    });
    std::vector<int> order;
    MainThread::Queue([] { throw std::runtime_error("bad"); });
    MainThread::Queue([&] { order.push_back(2); });
    // With a handler set, the failing job's exception does not leave WaitWhilePumping, and the
    // wait runs the next job.
    EXPECT_NO_THROW(MainThread::WaitWhilePumping([&] { return !order.empty(); }));
    MainThread::SetJobErrorHandler(nullptr);
    EXPECT_EQ(reported, std::vector<std::string>{"bad"});
    EXPECT_EQ(order, std::vector<int>{2});
}

// Many workers hand lines to the main thread while the main thread waits for all of them
// to end: the wait must keep handling the hand-overs, or it would never return.
TEST_F(MainThreadTest, WaitingForWorkersThatSynchronizeNeverDeadlocks) {
    constexpr int kWorkers = 32, kLines = 200;
    std::vector<std::string> lines;
    std::atomic<int> running{kWorkers};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int n = 0; n < kLines; ++n)
                MainThread::Synchronize(
                    [&, w, n] { lines.push_back(std::to_string(w) + ":" + std::to_string(n)); });
            --running;
            MainThread::Wake();
        });
    // Each Synchronize blocks its worker until the main thread runs it, so only a wait that pumps
    // lets all 32 workers reach their end.
    MainThread::WaitWhilePumping([&] { return running.load() == 0; });
    for (auto& t : workers) t.join();
    EXPECT_EQ(lines.size(), size_t{kWorkers} * kLines);
}

TEST_F(MainThreadTest, WakeupIsCalledOnEveryPost) {
    std::atomic<int> wakes{0};
    MainThread::SetWakeup([&] { ++wakes; });
    // One post from another thread and one from the main thread each call the wakeup, giving 2.
    std::thread([] { MainThread::Queue([] {}); }).join();
    MainThread::Queue([] {});
    MainThread::SetWakeup(nullptr);
    EXPECT_EQ(wakes.load(), 2);
    // Runs the two posted empty jobs so none stays queued.
    MainThread::Pump();
}
