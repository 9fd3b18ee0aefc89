/*
 * Tests the thread-safe value holders. Each starts from an empty or zero value, and under
 * concurrent use every read sees a whole value that some write stored. The 64-bit counter also
 * takes its value and resets it in one step.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/ThreadSafe.h"

TEST(ThreadSafe, HoldersReadAndWriteWholeValues) {
    TIdThreadSafeString s;
    EXPECT_EQ(s.Value(), "");
    s.SetValue("abc");
    EXPECT_EQ(s.Value(), "abc");
    EXPECT_TRUE(s.Equals("abc"));
    EXPECT_FALSE(s.Equals("ABC"));

    TIdThreadSafeInteger i;
    EXPECT_EQ(i.Value(), 0);
    i.SetValue(-7);
    EXPECT_EQ(i.Value(), -7);

    TIdThreadSafeBoolean b;
    EXPECT_FALSE(b.Value());
    b.SetValue(true);
    EXPECT_TRUE(b.Value());

    TIdThreadSafeDateTime d;
    // A fresh date-time holder holds the zero time.
    EXPECT_TRUE(d.Value().IsZero());
    const TDateTime now = TDateTime::Now();
    d.SetValue(now);
    EXPECT_EQ(d.Value(), now);
}

TEST(ThreadSafe, Int64CountsWithoutLosingUpdates) {
    TIdThreadSafeInt64 counter;
    counter.SetValue(5);
    counter.Increment();
    counter.Decrement();
    counter.Add(10);
    // 5 + 1 - 1 + 10 = 15. TakeValue returns the value and leaves 0 behind.
    EXPECT_EQ(counter.TakeValue(), 15);
    EXPECT_EQ(counter.Value(), 0);

    // Adders race a reader that keeps taking the value; nothing may be lost or doubled.
    constexpr int kThreads = 8, kAdds = 100000;
    std::atomic<bool> stop{false};
    int64_t taken = 0;
    std::thread taker([&] {
        while (!stop) taken += counter.TakeValue();
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t)
        adders.emplace_back([&] {
            for (int n = 0; n < kAdds; ++n) counter.Add(3);
        });
    for (auto& t : adders) t.join();
    stop = true;
    taker.join();
    // Collects what the adders put in after the taker's last take.
    taken += counter.TakeValue();
    // 8 threads times 100000 adds of 3 give 2400000.
    EXPECT_EQ(taken, int64_t{3} * kThreads * kAdds);
}

TEST(ThreadSafe, StringReadersNeverSeeTornValues) {
    TIdThreadSafeString s("aaaa");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The writer alternates a 4-byte and a 64-byte value, so a torn read would show a mixed
        // length or mixed letters.
        for (int n = 0; n < 20000; ++n) s.SetValue(n % 2 ? std::string(64, 'b') : "aaaa");
        stop = true;
    });
    while (!stop) {
        const std::string v = s.Value();
        ASSERT_TRUE(v == "aaaa" || v == std::string(64, 'b')) << v;
    }
    writer.join();
}
