#include "core/ItemLists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

struct Named : TItem {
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
    TItemListOf<Named> list;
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

TEST(ItemLists, ClearDestroysEveryItem) {
    std::atomic<int> destroyed{0};
    TItemListOf<Named> list;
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
    TItemListOf<Named> list;
    list.Add(std::make_unique<Named>("keep"));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            auto lock = ReadLock();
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
