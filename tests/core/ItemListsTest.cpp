#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "core/ItemLists.h"

namespace {

struct Named : NamedItem {
    explicit Named(const std::string& name, std::atomic<int>* destroyed = nullptr)
        : destroyed(destroyed) {
        Name.SetValue(name);
    }
    ~Named() override {
        if (destroyed) ++*destroyed;
    }
    std::atomic<int>* destroyed;
};

}  // namespace

TEST(ItemLists, LookupIsExactAndFollowsDeletes) {
    ItemListOf<Named> list;
    EXPECT_EQ(list.IndexOf("a"), -1);
    list.Add(std::make_unique<Named>("First"));
    list.Add(std::make_unique<Named>("Second"));
    list.Add(std::make_unique<Named>("Third"));
    EXPECT_EQ(list.IndexOf("Third"), 2);
    EXPECT_EQ(list.IndexOf("third"), -1);
    EXPECT_EQ(list.IndexOf("Thir"), -1);

    auto gone = list.Extract(1);
    EXPECT_EQ(gone->Name.Value(), "Second");
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.IndexOf("Third"), 1);
    EXPECT_EQ(list[1]->Name.Value(), "Third");
}

TEST(ItemLists, PositionOutOfRangeRaisesAndChangesNothing) {
    ItemListOf<Named> list;
    list.Add(std::make_unique<Named>("Only"));
    for (const int32_t index : {-1, 1, 2}) {
        SCOPED_TRACE(index);
        EXPECT_THROW(list.At(index), std::out_of_range);
        EXPECT_THROW(list.Extract(index), std::out_of_range);
    }
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list[0]->Name.Value(), "Only");
}

TEST(ItemLists, ClearDestroysEveryItem) {
    std::atomic<int> destroyed{0};
    ItemListOf<Named> list;
    for (int i = 0; i < 3; ++i) list.Add(std::make_unique<Named>(std::to_string(i), &destroyed));
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(destroyed.load(), 3);
}

TEST(ItemLists, GlobalListsStartEmpty) {
    EXPECT_EQ(GetProxyServer("x"), -1);
    EXPECT_EQ(GetPortMapper("x"), -1);
    EXPECT_EQ(GetDomainResolver("x"), -1);
    EXPECT_EQ(GetAccessRestriction("x"), -1);
}

// A reader on another thread, under the read lock, sees the list before or after each
// change and never a destroyed item.
TEST(ItemLists, ReadersUnderTheLockSeeWholeChanges) {
    ItemListOf<Named> list;
    list.Add(std::make_unique<Named>("keep"));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            auto lock = readLock();
            const int n = list.Count();
            if (n < 1 || n > 2 || list.IndexOf("keep") != 0) ++bad;
            for (int i = 0; i < n; ++i)
                if (list[i]->Name.Value().empty()) ++bad;
        }
    });
    for (int round = 0; round < 2000; ++round) {
        list.Add(std::make_unique<Named>("temp"));
        list.Extract(1).reset();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

// A thread that takes the lists' lock a second time, in any mix of kinds, is refused at
// once: otherwise it hangs (behind a waiting writer or itself) or corrupts the lock.
TEST(ItemLists, SecondTakeOfTheLockOnOneThreadIsRefused) {
    const struct {
        const char* what;
        bool firstShared, secondShared;
    } cases[] = {{.what = "write, write", .firstShared = false, .secondShared = false},
                 {.what = "write, read", .firstShared = false, .secondShared = true},
                 {.what = "read, write", .firstShared = true, .secondShared = false},
                 {.what = "read, read", .firstShared = true, .secondShared = true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto lock = std::make_shared<ListsMutex>();  // outlives a taker left hanging
        // On a thread of its own, so a take that hangs fails the case instead of the run.
        auto refused = std::make_shared<std::promise<bool>>();
        std::future<bool> answer = refused->get_future();
        std::thread taker([lock, refused, c] {
            c.firstShared ? lock->lock_shared() : lock->lock();
            bool threw = false;
            try {
                c.secondShared ? lock->lock_shared() : lock->lock();
            } catch (const std::system_error& e) {
                threw = e.code() == std::errc::resource_deadlock_would_occur;
            }
            refused->set_value(threw);
            if (!threw) c.secondShared ? lock->unlock_shared() : lock->unlock();
            c.firstShared ? lock->unlock_shared() : lock->unlock();
        });
        if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            taker.detach();
            FAIL() << "the second take hung";
        }
        taker.join();
        EXPECT_TRUE(answer.get());
        // The first hold was released whole: the lock is free for another thread.
        std::thread([&lock] {
            EXPECT_TRUE(lock->try_lock());
            lock->unlock();
        }).join();
    }
}
