/*
 * Tests the round trip between the main window, the four item lists and the settings file:
 * saveSettingsFile writes one main section plus one section per item, and LoadSettings reads a
 * file back into the window's controls and the lists. The load helper sets FStart around
 * LoadSettings so that problems surface as log lines, and restart replaces the window and empties
 * the lists to mimic a fresh run. takeTexts and takeErrors return only what appeared since their
 * last call. Cases cover the exact saved layout, partial and malformed main sections, hand-edited
 * items, clamped numbers, missing or unreadable files, a failed save and random nonsense.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "RegistryFixture.h"
#include "access/AccessRestriction.h"
#include "core/QuorBase.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"
#include "registry/IniFile.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"

namespace fs = std::filesystem;

class SettingsTest : public RegistryFixture {
protected:
    void TearDown() override {
        // LoadSettings installs SaveSettings (see NoFileMeansNothingLoadedOrLogged), so it is
        // cleared here to keep a writer from outliving the test.
        SaveSettings = nullptr;
        RegistryFixture::TearDown();
    }
    fs::path file() const { return folder.Path() / "Quorvane.ini"; }
    void writeFile(const std::string& text) const {
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::string fileText() const { return fixtures::ReadFile(file()); }
    // Loads as the window's creation does: during start-up, so problems become log lines.
    void load(const std::string& text) {
        writeFile(text);
        form->FStart = true;
        LoadSettings();
        form->FStart = false;
    }
    // A window as it is designed and empty lists, as at the next run.
    void restart() {
        clearLists();
        // The new window is also published through MainForm, and its error box is hooked again
        // because the hook belonged to the old window.
        form = std::make_unique<TMainForm>();
        MainForm = form.get();
        form->ErrorBox = [this](const std::string& msg) { errors.push_back(msg); };
        // The fresh window's log starts empty, so takeTexts counts from its first line again.
        seenLines = 0;
    }
};

// Every option and every setting of every kind away from its default.
TEST_F(SettingsTest, SaveWritesTheExactLayoutAndALoadReproducesIt) {
    // SetPosition takes left, then top: the save below writes Top=40 and Left=30.
    form->SetPosition(30, 40);
    form->TabControl.SetTabIndex(4);
    form->DomainComboEdit.SetText("1.1.1.1");
    form->DomainNumberBox.SetValue(15);
    form->TimeEdit.SetText("hh:nn");
    form->StartCheckBox.SetChecked(true);
    form->HideCheckBox.SetChecked(true);
    form->TrayCheckBox.SetChecked(false);
    form->ExitCheckBox.SetChecked(false);
    form->DeleteCheckBox.SetChecked(false);
    form->MinimizeCheckBox.SetChecked(true);
    form->UpdateCheckBox.SetChecked(false);
    form->HTTPSCheckBox.SetChecked(true);
    form->ErrorCheckBox.SetChecked(true);
    // Positional arguments map onto the [Socks] lines: name, host, port, then Five=1, Four=0,
    // HTTP=0, user, password, Secure=2, Enable=0, Queue=20, Limit=3, Buffer=128, Wait=9. The
    // password holds '=' and a space so their round trip is checked.
    NewProxyServer("Socks", "0.0.0.0", "1080", "1", "0", "0", "alice", "p=ss w0rd", "2", "0", "20",
                   "3", "128", "9");
    NewProxyServer("Web", "::", "8080", "0", "0", "1", "", "", "0", "1", "15", "0", "64", "5");
    // Mapper order is name, own host, own port, remote, map port, TCP, UDP, Secure, Enable, Queue,
    // Limit, Buffer, Wait; a numeric remote is saved as MapHost=, a name as Domain=.
    NewPortMapper("Fixed", "127.0.0.1", "2000", "10.0.0.1", "80", "1", "0", "4", "1", "1", "2",
                  "32", "4");
    NewPortMapper("Named", "::1", "2001", "example.org", "443", "0", "1", "0", "0", "15", "0", "64",
                  "5");
    NewDomainResolver("example.org", "0", "0", "3");
    // The sixth argument becomes Enable and the seventh Allow: Deny writes Allow=0, Enable=1 and
    // Allow writes Allow=1, Enable=0.
    NewAccessRestriction("Deny", "0.0.0.0", "0", "10.0.0.9", "0", "1", "0");
    NewAccessRestriction("Allow", "127.0.0.1", "1080", "example.org", "0", "0", "1");
    ASSERT_TRUE(takeErrors().empty());

    // The main section lists every option in this fixed order, Log=0 included even though the test
    // never sets it, and each item section starts with its Type line.
    const std::string expected =
        "\xEF\xBB\xBF"
        "[Quorvane]\nTop=40\nLeft=30\nPage=4\nDNS=1.1.1.1\nDNSInt=15\nTime=hh:nn\nStart=1\nHide="
        "1\nTray=0\n"
        "Exit=0\nDelete=0\nMinimize=1\nUpdate=0\nLog=0\nHTTPS=1\nError=1\n\n"
        "[Socks]\nType=Proxy\nHost=0.0.0.0\nPort=1080\nUser=alice\nPass=p=ss "
        "w0rd\nQueue=20\nLimit=3\n"
        "Buffer=128\nWait=9\nFive=1\nFour=0\nHTTP=0\nSecure=2\nEnable=0\n\n"
        "[Web]\nType=Proxy\nHost=::\nPort=8080\nUser=\nPass=\nQueue=15\nLimit=0\nBuffer=64\nWait="
        "5\nFive=0\n"
        "Four=0\nHTTP=1\nSecure=0\nEnable=1\n\n"
        "[Fixed]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=2000\nMapHost=10.0.0.1\nMapPort="
        "80\nQueue=1\n"
        "Limit=2\nBuffer=32\nWait=4\nTCP=1\nUDP=0\nSecure=4\nEnable=1\n\n"
        "[Named]\nType=Mapper\nOwnHost=::1\nOwnPort=2001\nDomain=example.org\nMapPort=443\nQueue="
        "15\n"
        "Limit=0\nBuffer=64\nWait=5\nTCP=0\nUDP=1\nSecure=0\nEnable=0\n\n"
        "[example.org]\nType=Domain\nWait=3\nFour=0\nEnable=0\n\n"
        "[Deny]\nType=Access\nOwnHost=0.0.0.0\nOwnPort=0\nRemHost=10.0.0.9\nRemPort=0\nAllow="
        "0\nEnable=1\n\n"
        "[Allow]\nType=Access\nOwnHost=127.0.0.1\nOwnPort=1080\nRemHost=example.org\nRemPort="
        "0\nAllow=1\n"
        "Enable=0\n\n";
    saveSettingsFile();
    EXPECT_EQ(fileText(), expected);
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(takeTexts(), std::vector<std::string>{"[Main] Settings saved"});

    restart();
    // A plain load on a fresh window, followed by another save, must reproduce expected byte for
    // byte, so nothing is lost or reordered by the round trip.
    LoadSettings();
    EXPECT_EQ(takeTexts(), std::vector<std::string>{"[Main] Settings loaded"});
    EXPECT_EQ(form->TabControl.TabIndex(), 4);
    EXPECT_EQ(form->DomainNumberBox.Value(), 15);
    EXPECT_EQ(form->MonitorStringGrid.RowCount(), 4);
    EXPECT_EQ(form->AccessStringGrid.Cells(0, 1), "Allow");
    saveSettingsFile();
    EXPECT_EQ(fileText(), expected);
    EXPECT_TRUE(takeErrors().empty());
}

TEST_F(SettingsTest, MainSectionWithTopOnly) {
    form->SetPosition(5, 6);
    form->TabControl.SetTabIndex(3);
    // Naming only Top resets every other main option to its default: the tab goes from 3 back to
    // 0, the time format, the DNS address and the checkboxes revert, while Left keeps the window's
    // 5.
    load("[Quorvane]\nTop=100\n");
    EXPECT_EQ(form->Top(), 100);
    EXPECT_EQ(form->Left(), 5);
    EXPECT_EQ(form->TabControl.TabIndex(), 0);
    EXPECT_EQ(form->TimeEdit.Text(), "hh:nn:ss.zzz");
    EXPECT_EQ(form->DomainComboEdit.Text(), "0.0.0.0");
    EXPECT_TRUE(form->TrayCheckBox.IsChecked());
    EXPECT_FALSE(form->StartCheckBox.IsChecked());
    EXPECT_EQ(takeTexts(), std::vector<std::string>{"[Main] Settings loaded"});
    EXPECT_EQ(FProxyList.Count() + FMapperList.Count() + FDomainList.Count() + FAccessList.Count(),
              0);

    // A window still to be placed keeps the layout's place for each coordinate the file
    // does not name, and a save names only the coordinates the window has.
    restart();
    load("[Quorvane]\nPage=2\n");
    // A window that was never placed has neither coordinate, and a file without them leaves both
    // unset.
    EXPECT_EQ(form->Top(), std::nullopt);
    EXPECT_EQ(form->Left(), std::nullopt);
    load("[Quorvane]\nLeft=$10\n");
    // "$10" reads as hexadecimal, giving 16; only Left is set by this load.
    EXPECT_EQ(form->Left(), 16);
    EXPECT_EQ(form->Top(), std::nullopt);
    restart();
    load("[Quorvane]\nTop=100\n");
    EXPECT_EQ(form->Top(), 100);
    EXPECT_EQ(form->Left(), std::nullopt);
    saveSettingsFile();
    // With Left unset only Top is written, and Page follows directly after it.
    EXPECT_TRUE(fileText().starts_with("\xEF\xBB\xBF[Quorvane]\nTop=100\nPage=0\n")) << fileText();
}

TEST_F(SettingsTest, MainSectionValuesThatDoNotRead) {
    // A value that parses as an integer sets the box, nonzero meaning checked, so 2, 0x1 and -1
    // check it and 0 clears it. "True", "1.0" and an empty value do not parse and leave the box as
    // it was before the load.
    struct Case {
        const char* value;
        bool before, after;
    } cases[] = {
        {.value = "True", .before = false, .after = false},
        {.value = "True", .before = true, .after = true},
        {.value = "2", .before = false, .after = true},
        {.value = "0x1", .before = false, .after = true},
        {.value = "0", .before = true, .after = false},
        {.value = "", .before = true, .after = true},
        {.value = "-1", .before = false, .after = true},
        {.value = "1.0", .before = false, .after = false},
    };
    for (const Case& c : cases) {
        form->StartCheckBox.SetChecked(c.before);
        load(std::string("[Quorvane]\nStart=") + c.value + "\n");
        EXPECT_EQ(form->StartCheckBox.IsChecked(), c.after)
            << '"' << c.value << "\" from " << c.before;
    }
    for (const char* page : {"7", "-1"}) {
        load(std::string("[Quorvane]\nPage=") + page + "\nDNSInt=many\nTop=x\n");
        // Page 7 and -1 both end with no tab shown (-1); DNSInt "many" falls back to 5, and Top
        // "x" leaves the window unplaced.
        EXPECT_EQ(form->TabControl.TabIndex(), -1) << page;
        EXPECT_EQ(form->DomainNumberBox.Value(), 5);
        EXPECT_EQ(form->Top(), std::nullopt);
    }
    // No tab shown: the next save names the first, which a load shows.
    saveSettingsFile();
    EXPECT_NE(fileText().find("\nPage=0\n"), std::string::npos);
}

TEST_F(SettingsTest, HandEditedItemSections) {
    // Traced against the log: Type above any header is ignored, and Type names match
    // case-sensitively, so "proxy" and an empty Type are logged as unknown. [NoType], [NoPort],
    // [NoRemote], [Extra] and [Unknown section] vanish without a line. [plain] clashes with Plain,
    // so proxy names compare regardless of case. [quorvane] is a reserved domain name, and
    // [BothKeys] reads its empty MapHost and fails.
    load(
        "; written by hand\n"
        "Type=Proxy\n"
        "[Plain]\nType=Proxy\nHost=0.0.0.0\nPort=1080\n"
        "[ Spaced ] \n  Type = Proxy  \n Host =\t::1 \nPort= 1081\nPass =  secret  \nColour=blue\n"
        "[lower]\nType=proxy\nHost=::1\nPort=1\n"
        "[NoPort]\nType=Proxy\nHost=::1\n"
        "[NoType]\nHost=::1\nPort=2\n"
        "[EmptyType]\nType=\n"
        "[plain]\nType=Proxy\nHost=::1\nPort=3\n"
        "[quorvane]\nType=Domain\n"
        "[Shout.EXAMPLE]\nType=Domain\n"
        "[ToName]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=4\nMapHost=Some.Example\nMapPort=80\n"
        "[ToAddress]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=5\nDomain=10.0.0.1\nMapPort=80\n"
        "[BothKeys]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=6\nMapHost=\nDomain=x."
        "example\nMapPort=80\n"
        "[NoRemote]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=7\nMapPort=80\n"
        "[Rule]\nType=Access\nOwnHost=0.0.0.0\nOwnPort=0\nRemHost=Shout.Example\nRemPort=0\nAllow="
        "no\n"
        "[Extra]\nType=Access\nOwnHost=0.0.0.0\nOwnPort=0\nRemHost=x\n"
        "[Quorvane]\nTop=1\n"
        "[Quorvane]\nLeft=2\n"
        "[Unknown section]\nKey=value\n");
    EXPECT_EQ(takeTexts(), (std::vector<std::string>{
                               "[Main] Unknown settings section type: proxy",
                               "[Main] Unknown settings section type: ",
                               "[Main] Specified name conflicts with existing proxy server: Plain",
                               "[Main] Domain resolver name is reserved: quorvane",
                               "[Main] Invalid port mapper IP address or domain specified: ",
                               "[Main] Settings loaded",
                           }));
    ASSERT_EQ(FProxyList.Count(), 2);
    const TProxyServer& plain = *FProxyList[0];
    EXPECT_EQ(plain.Name.Value(), "Plain");
    // Keys a section omits take defaults: Five, Four and Enable on, HTTP off, Queue 15, Buffer 64
    // and an empty password.
    EXPECT_TRUE(plain.IsFive.Value() && plain.IsFour.Value() && plain.IsEnable.Value());
    EXPECT_FALSE(plain.IsHTTP.Value());
    EXPECT_EQ(plain.Queue.Value(), 15);
    EXPECT_EQ(plain.Buffer.Value(), 64);
    EXPECT_EQ(plain.Pass.Value(), "");
    EXPECT_EQ(FProxyList[1]->Name.Value(), "Spaced");
    // Spaces and tabs around names, keys and values are trimmed, so "  secret  " reads as
    // "secret".
    EXPECT_EQ(FProxyList[1]->Pass.Value(), "secret");
    ASSERT_EQ(FDomainList.Count(), 1);
    // Host names are lowercased on load: [Shout.EXAMPLE] becomes shout.example, as do the MapHost
    // and RemHost names below.
    EXPECT_EQ(FDomainList[0]->Name.Value(), "shout.example");
    ASSERT_EQ(FMapperList.Count(), 2)
        << "BothKeys takes its empty MapHost and fails; NoRemote is skipped";
    // A name given as MapHost moves to Domain and an address given as Domain moves to MapHost, and
    // the save below writes them back under the swapped keys.
    EXPECT_EQ(FMapperList[0]->Domain.Value(), "some.example");
    EXPECT_EQ(FMapperList[1]->MapHost.Value(), "10.0.0.1");
    ASSERT_EQ(FAccessList.Count(), 1);
    EXPECT_EQ(FAccessList[0]->RemHost.Value(), "shout.example");
    // "Allow=no" does not parse as an integer, and the rule still ends up allowing.
    EXPECT_TRUE(FAccessList[0]->IsAllow.Value());
    // Only the first main section counts, since repeated sections are merged away: Top=1 applies
    // and the second section's Left=2 does not.
    EXPECT_EQ(form->Top(), 1);
    EXPECT_EQ(form->Left(), std::nullopt);
    EXPECT_TRUE(takeErrors().empty());

    saveSettingsFile();
    const std::string saved = fileText();
    EXPECT_NE(
        saved.find("[ToName]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=4\nDomain=some.example\n"),
        std::string::npos);
    EXPECT_NE(
        saved.find("[ToAddress]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=5\nMapHost=10.0.0.1\n"),
        std::string::npos);
    EXPECT_TRUE(saved.starts_with("\xEF\xBB\xBF[Quorvane]\nTop=1\nPage=0\n"));
    // Unknown keys, sections of unknown type and sections that failed or were skipped are not
    // written back.
    for (const char* dropped : {"Colour", "Unknown section", "Extra", "lower"})
        EXPECT_EQ(saved.find(dropped), std::string::npos) << dropped;
}

// Hand-edited numbers that go into arithmetic take the nearer of the dialogs' bounds.
TEST_F(SettingsTest, NumbersOutOfTheDialogsRangeTakeTheNearerBound) {
    // Bounds read from the cases: Queue 1..1000, Limit 0..1000, Buffer 16..16384, Wait 1..120.
    // Values beyond 32 bits still clamp instead of wrapping, and "many" keeps the defaults 15, 0,
    // 64, 5. For example, 3000000 gives Queue 1000 and Buffer 16384, and -7 gives Queue 1 and
    // Limit 0.
    struct Case {
        const char* value;
        int32_t queue, limit, buffer, wait;
    } cases[] = {
        {"4194304", 1000, 1000, 16384, 120},
        {"3000000", 1000, 1000, 16384, 120},
        {"99999999999", 1000, 1000, 16384, 120},
        {"-99999999999", 1, 0, 16, 1},
        {"many", 15, 0, 64, 5},
        {"0", 1, 0, 16, 1},
        {"-7", 1, 0, 16, 1},
        {"20", 20, 20, 20, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Each round reuses the same section names, so the lists are cleared first; otherwise the
        // new P would clash with the previous one.
        clearLists();
        const std::string numbers = std::string("Queue=") + c.value + "\nLimit=" + c.value +
                                    "\nBuffer=" + c.value + "\nWait=" + c.value + "\n";
        load("[P]\nType=Proxy\nHost=127.0.0.1\nPort=1\n" + numbers +
             "[M]\nType=Mapper\nOwnHost=127.0.0.1\nOwnPort=2\nMapHost=127.0.0.1\nMapPort=3\n" +
             numbers + "[d.example]\nType=Domain\nWait=" + c.value + "\n");
        ASSERT_EQ(FProxyList.Count(), 1);
        ASSERT_EQ(FMapperList.Count(), 1);
        ASSERT_EQ(FDomainList.Count(), 1);
        const TProxyServer& p = *FProxyList[0];
        const TPortMapper& m = *FMapperList[0];
        EXPECT_EQ(p.Queue.Value(), c.queue);
        EXPECT_EQ(p.Limit.Value(), c.limit);
        EXPECT_EQ(p.Buffer.Value(), c.buffer);
        EXPECT_EQ(p.Wait.Value(), c.wait);
        EXPECT_EQ(m.Queue.Value(), c.queue);
        EXPECT_EQ(m.Limit.Value(), c.limit);
        EXPECT_EQ(m.Buffer.Value(), c.buffer);
        EXPECT_EQ(m.Wait.Value(), c.wait);
        EXPECT_EQ(FDomainList[0]->Wait.Value(), c.wait);
    }
}

TEST_F(SettingsTest, NoFileMeansNothingLoadedOrLogged) {
    // A missing file, a directory and a dangling link all load nothing, log nothing, raise nothing
    // and leave the window unplaced.
    LoadSettings();
    fs::create_directory(file());
    LoadSettings();
    fs::remove(file());
    fs::create_symlink(folder.Path() / "nowhere.ini", file());
    LoadSettings();
    EXPECT_TRUE(takeTexts().empty());
    EXPECT_EQ(form->Top(), std::nullopt);

    // Loading also plugs the writer in, so that saves reach the file.
    EXPECT_TRUE(static_cast<bool>(SaveSettings));
    // The save follows the dangling link and creates its target, keeping the link itself.
    SaveSettings();
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_TRUE(fs::is_regular_file(folder.Path() / "nowhere.ini"));
}

TEST_F(SettingsTest, UnreadableFileRaisesBeforeApplyingAnything) {
    fs::create_symlink("/proc/self/mem", file());  // opens, but no read succeeds
    EXPECT_THROW(LoadSettings(), EFOpenError);
    EXPECT_TRUE(takeTexts().empty());
    // Nor is it replaced unseen by a save.
    EXPECT_THROW(saveSettingsFile(), EFOpenError);
    EXPECT_TRUE(fs::is_symlink(file()));
}

TEST_F(SettingsTest, FailedSaveRaisesAndKeepsTheFormerFile) {
    writeFile("[Quorvane]\nTop=7\n");
    // Extra group and other bits on the former file let the successful save below show that the
    // new file is owner read/write only.
    fs::permissions(file(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read);
    // Two hundred domain sections make the document far larger than the 1024-byte limit, so the
    // write stops part-way.
    for (int i = 0; i < 200; ++i)
        NewDomainResolver("host" + std::to_string(i) + ".example", "", "", "");
    // Discards the log lines the additions produced, so the check after the failure sees only what
    // the save logged.
    takeTexts();

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Ignoring SIGXFSZ turns the over-limit write into an error instead of a process kill; the
    // limit and the handler are restored right after.
    auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1024;  // the disk fills up half-way through the document
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(saveSettingsFile(), EFCreateError);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    // The former text is intact, and the raise came before any log line.
    EXPECT_EQ(fileText(), "[Quorvane]\nTop=7\n");
    EXPECT_TRUE(takeTexts().empty()) << "no \"Settings saved\"";

    saveSettingsFile();
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    // One entry in the folder shows that neither save left a temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1);
}

// A thousand sections of hand-made nonsense load without harm: every item made passed
// its checks, and loading gets to its end.
TEST_F(SettingsTest, NonsenseSectionsLoadWithoutHarm) {
    // Valid types are mixed with a lowercase one, an empty one and the main section's name. Random
    // keys get values such as raw high bytes, an embedded '=', a bracketed value and a
    // 5000-character value.
    const char* const types[] = {"Proxy", "Mapper", "Domain", "Access", "proxy", "", "Quorvane"};
    const std::string values[] = {
        "",      "x",        "-1",      "0",         "65535",
        "65536", "::",       "0.0.0.0", "127.0.0.1", "True",
        "0x10",  "\xff\xfe", "a=b",     "[c]",       std::string(5000, 'z')};
    const char* const keys[] = {"Type",   "Host",    "Port",    "OwnHost", "OwnPort", "MapHost",
                                "Domain", "MapPort", "RemHost", "RemPort", "Five",    "Queue",
                                "Enable", "Top",     "Page",    "Start"};
    std::string text = "\xEF\xBB\xBF";
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so every run builds the same file.
    const auto next = [&](uint32_t n) { return (seed = seed * 1103515245 + 12345) / 65536 % n; };
    for (int s = 0; s < 1000; ++s) {
        // Every 50th section is the main section, and item names cycle through 300 numbers in two
        // letter cases, so duplicates, case clashes and repeated main sections all occur.
        text += "[" +
                std::string(s % 50 == 0 ? "Quorvane"
                                        : (s % 7 ? "Item" : "ITEM") + std::to_string(s % 300)) +
                "]\n";
        text += std::string("Type=") + types[next(std::size(types))] + "\n";
        for (int k = 0; k < 6; ++k)
            text += std::string(keys[next(std::size(keys))]) + "=" +
                    values[next(std::size(values))] + '\n';
    }
    // FStart is set so that each problem becomes a log line rather than an error box.
    form->FStart = true;
    writeFile(text);
    ASSERT_NO_THROW(LoadSettings());
    // The final log line shows that loading reached its end despite every rejected section.
    EXPECT_EQ(Texts().back(), "[Main] Settings loaded");
    for (int32_t i = 0; i < FProxyList.Count(); ++i) {
        // Every proxy that was created holds a port within 1..65535, whatever its text was.
        EXPECT_GE(FProxyList[i]->Port.Value(), 1);
        EXPECT_LE(FProxyList[i]->Port.Value(), 65535);
    }
    for (int32_t i = 0; i < FMapperList.Count(); ++i)
        EXPECT_FALSE(FMapperList[i]->MapHost.Value().empty() &&
                     FMapperList[i]->Domain.Value().empty());
    // At least one item must load, so the checks above did not pass on empty lists.
    EXPECT_GT(FProxyList.Count() + FMapperList.Count() + FDomainList.Count() + FAccessList.Count(),
              0);
    // The surviving items must also save without raising.
    EXPECT_NO_THROW(saveSettingsFile());
}
