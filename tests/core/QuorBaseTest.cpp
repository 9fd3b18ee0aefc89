/*
 * Tests core start-up and shut-down: InitQuor's path, DNS defaults, version pattern and random
 * source, and the order in which SaveAndClose stops the servers, saves, closes the log file and
 * empties the four global item lists. Recorded items write their destruction, and whether the log
 * file was still open, into a shared vector, so one vector shows the whole sequence. The fixture
 * empties the global lists in TearDown so each test starts from none.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/ItemLists.h"
#include "core/QuorBase.h"
#include "support/LogFixture.h"

namespace {

using Strings = std::vector<std::string>;

// An item that records its destruction and whether the log file was open then.
struct Recorded : NamedItem {
    Recorded(std::string name, Strings& events) : events(events) { Name.SetValue(std::move(name)); }
    // Notes the log state at destruction, so the shut-down test can see the file was closed before
    // any list was emptied.
    ~Recorded() override {
        events.push_back("destroy " + Name.Value() + (HaveLog() ? " (log open)" : ""));
    }
    Strings& events;
};

template <class T>
void add(ItemListOf<T>& list, const std::string& name, Strings& events) {
    // Goes through the base ItemList::Add so a Recorded can enter a list typed for another item
    // class.
    list.ItemList::Add(std::make_unique<Recorded>(name, events));
}

}  // namespace

class QuorBaseTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        ASSERT_TRUE(InitQuor());
        FAppPath = folder.Slash();
    }
    void TearDown() override {
        SaveSettings = nullptr;
        FProxyList.Clear();
        FMapperList.Clear();
        FDomainList.Clear();
        FAccessList.Clear();
        LogFixture::TearDown();
    }
};

TEST_F(QuorBaseTest, InitQuorPreparesTheCoreState) {
    ASSERT_TRUE(InitQuor());
    // InitQuor sets FAppPath to the working folder with a trailing slash, overriding the folder
    // SetUp gave it.
    EXPECT_EQ(FAppPath, std::filesystem::current_path().string() + "/");
    EXPECT_FALSE(FTimer.IsZero());
    EXPECT_TRUE(FUpdate.IsZero());
    EXPECT_EQ(FDNSv4, (Strings{"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "208.67.222.222",
                               "208.67.220.220"}));
    EXPECT_EQ(FDNSv6,
              (Strings{"2606:4700:4700::1111", "2606:4700:4700::1001", "2001:4860:4860::8888",
                       "2001:4860:4860::8844", "2620:119:35::35", "2620:119:53::53"}));

    Strings groups;
    ASSERT_TRUE(FVerRex->Match("10.0.5.21", groups));
    EXPECT_EQ(groups, (Strings{"10.0.5.21", "10", "0", "5", "21"}));
    for (const char* bad : {"1.2.3", "1.2.3.4.5", "1.2.3.x", " 1.2.3.4"})
        EXPECT_FALSE(FVerRex->IsMatch(bad)) << bad;

    for (int i = 0; i < 100; ++i) {
        int32_t r = Random(6);
        EXPECT_GE(r, 0);
        EXPECT_LT(r, 6);
    }
}

TEST_F(QuorBaseTest, InitQuorInADeletedWorkingFolderStillSucceeds) {
    struct Back {
        std::filesystem::path to = std::filesystem::current_path();
        ~Back() { std::filesystem::current_path(to); }
    } back;
    const auto gone = folder.Path() / "gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    // The working folder is removed while current, so reading it fails; InitQuor then falls back
    // to "./" instead of throwing, and Back restores the original folder.
    std::filesystem::remove(gone);
    bool ok = false;
    EXPECT_NO_THROW(ok = InitQuor());
    EXPECT_TRUE(ok);
    EXPECT_EQ(FAppPath, "./");
}

TEST_F(QuorBaseTest, SaveAndCloseTakesTheSystemDownInOrder) {
    Strings events;
    form->MonitorTimer.SetEnabled(true);
    form->StartButtonClick = [&] {
        events.push_back("stop");
        form->MonitorTimer.SetEnabled(false);
    };
    SaveSettings = [&] { events.push_back("save"); };
    form->LogCheckBox.SetChecked(true);
    LogLine("[Main] open the file");
    add(FProxyList, "P1", events);
    add(FProxyList, "P2", events);
    add(FMapperList, "M", events);
    add(FDomainList, "D", events);
    add(FAccessList, "A", events);

    // The enabled monitor timer makes SaveAndClose call the stop handler first; it then saves,
    // closes the log, and destroys the lists in proxy, mapper, domain, access order.
    SaveAndClose(true);
    EXPECT_EQ(events, (Strings{"stop", "save", "destroy P1", "destroy P2", "destroy M", "destroy D",
                               "destroy A"}));
    EXPECT_FALSE(HaveLog());
    for (const ItemList* list : std::initializer_list<const ItemList*>{&FProxyList, &FMapperList,
                                                                       &FDomainList, &FAccessList})
        EXPECT_EQ(list->Count(), 0);
    EXPECT_TRUE(FDNSv4.empty());
    EXPECT_TRUE(FDNSv6.empty());
}

TEST_F(QuorBaseTest, SaveAndCloseWhileStoppedNeitherStopsNorSavesWithoutSave) {
    Strings events;
    form->StartButtonClick = [&] { events.push_back("stop"); };
    SaveSettings = [&] { events.push_back("save"); };
    add(FProxyList, "P", events);
    // With the timer off nothing is stopped, and false skips the save; the items are still
    // destroyed.
    SaveAndClose(false);
    EXPECT_EQ(events, (Strings{"destroy P"}));
}

TEST_F(QuorBaseTest, FailedSaveEndsTheShutDownAtThatStep) {
    Strings events;
    SaveSettings = [] { throw std::runtime_error("Cannot create file"); };
    form->LogCheckBox.SetChecked(true);
    LogLine("[Main] open the file");
    add(FProxyList, "P", events);
    // The save's exception leaves SaveAndClose at that step: the log stays open and the proxy list
    // and DNS defaults stay filled.
    EXPECT_THROW(SaveAndClose(true), std::runtime_error);
    EXPECT_TRUE(HaveLog());
    EXPECT_EQ(FProxyList.Count(), 1);
    EXPECT_EQ(FDNSv4.size(), 6u);
    // The Recorded destructors push into events, so the list is emptied here, before events goes
    // out of scope, not in TearDown.
    FProxyList.Clear();  // while events still exists
}
