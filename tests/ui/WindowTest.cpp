/*
 * Drives the main window through WindowFixture's fake desktop and recorded message boxes. It calls
 * the window's event methods (FormCreate, FormActivate, FormDeactivate, FormClose, CloseOnSignal)
 * in the order the toolkit would, then checks the widgets, the tray icon, the log and the files in
 * the working folder. Most tests start with CreateAndActivate, so start-up is over before they
 * act; the start-up tests call FormCreate alone after setting options, the desktop or a settings
 * file. Every box text lands in Boxes, and each question is answered with Answer.
 */
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "core/Log.h"
#include "core/Product.h"
#include "platform/DateTime.h"
#include "registry/Items.h"
#include "ui/WindowFixture.h"

namespace {

using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Makes a proxy item through the core on the loopback host and the given port. ASSERT_GE inside a
// void helper only returns from the helper, so a failure here does not stop the calling test by
// itself.
void addProxy(const std::string& name, uint16_t port) {
    ASSERT_GE(NewProxyServer(name, "127.0.0.1", std::to_string(port), "1", "1", "0", "", "", "0",
                             "1", "", "", "", ""),
              0);
}

}  // namespace

// An empty subclass, so the tests below are grouped under WindowTest while all setup and teardown
// come from WindowFixture.
class WindowTest : public WindowFixture {};

// With no settings file in the folder, creation keeps FStart set until the first activation, fills
// the information labels, picks the proxy tab and leaves Left unset.
TEST_F(WindowTest, CreationWithoutASettingsFile) {
    form->FormCreate();
    EXPECT_TRUE(form->FStart);
    EXPECT_EQ(form->ApplicationLabel.Text(), "Quorvane 0.0.5.1 x64");
    EXPECT_TRUE(form->OSSLLabel.Text().starts_with("OpenSSL: 3.")) << form->OSSLLabel.Text();
    EXPECT_EQ(form->ZLibLabel.Text(), std::string("ZLib: ") + zlibVersion());
    EXPECT_EQ(form->GTKLabel.Text(), "GTK: 3.24.38");
    EXPECT_EQ(form->TimeLabel.Text(), "Format");
    EXPECT_EQ(form->TabControl.TabIndex(), TMainForm::ProxyTab);
    EXPECT_FALSE(form->Left().has_value()) << "centred";

    // The fake desktop gives an icon, so FTray must be that very object; its one image so far is
    // the offline file written into the working folder.
    ASSERT_NE(Icon, nullptr);
    EXPECT_EQ(form->FTray, Icon);
    EXPECT_EQ(Icon->Tooltip, "Quorvane - Made by Veskor");
    EXPECT_EQ(Icon->Files, Strings{folder.Slash() + "offline.ico"});
    EXPECT_TRUE(Icon->Visible) << "\"Show tray icon\" is on by default";
    EXPECT_TRUE(form->HideCheckBox.Enabled());
    // Both icon files are written at creation; each is checked for its size and header, and the
    // check after the loop makes sure the two images differ.
    for (const char* file : {"offline.ico", "online.ico"}) {
        const std::string ico = fixtures::ReadFile(folder.Path() / file);
        ASSERT_EQ(ico.size(), 1150u) << file;
        EXPECT_EQ(ico.substr(0, 8), std::string("\0\0\1\0\1\0\x10\x10", 8)) << "one 16 x 16 icon";
        EXPECT_EQ(ico[12], 32) << "32-bit colour";
    }
    EXPECT_NE(fixtures::ReadFile(folder.Path() / "offline.ico"),
              fixtures::ReadFile(folder.Path() / "online.ico"));

    // A hint goes to the status bar's right label, and an empty hint clears it.
    form->OnHint("Visit website");
    EXPECT_EQ(form->RightLabel.Text(), "Visit website");
    form->OnHint("");
    EXPECT_EQ(form->RightLabel.Text(), "");
}

// Each case makes the tray icon fail in a different way: no GTK, a desktop that returns no icon,
// and an application path under a folder that does not exist, so the icon file cannot be written.
// The failure is logged as the first line and leaves FTray null with both tray check boxes
// disabled.
TEST_F(WindowTest, WithoutATrayIconTheTrayOptionsAreOff) {
    struct Case {
        bool haveGtk, givesIcon;
        bool folderMissing;
        std::string line, gtkLabel;
    };
    const Case cases[] = {
        {.haveGtk = false,
         .givesIcon = true,
         .folderMissing = false,
         .line = "[Main] GTK library not detected, tray icon unavailable",
         .gtkLabel = ""},
        {.haveGtk = true,
         .givesIcon = false,
         .folderMissing = false,
         .line = "[Main] Failed to create tray icon using GTK: Unknown error",
         .gtkLabel = "GTK: 3.24.38"},
        {.haveGtk = true,
         .givesIcon = true,
         .folderMissing = true,
         .line = "[Main] Failed to create tray icon using GTK: Cannot create file \"",
         .gtkLabel = "GTK: 3.24.38"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        HaveGtk = c.haveGtk, GivesIcon = c.givesIcon;
        // A fresh form for each case, so the previous case's FormCreate leaves nothing behind; the
        // desktop lambdas read HaveGtk and GivesIcon only when the form calls them.
        Install();
        // FAppPath is changed after Install so only FormCreate sees the missing folder; it is set
        // back at the end of the loop body.
        if (c.folderMissing) FAppPath = folder.Slash() + "gone/";
        form->FormCreate();
        ASSERT_FALSE(Texts().empty());
        EXPECT_TRUE(Texts()[0].starts_with(c.line)) << Texts()[0];
        EXPECT_EQ(form->FTray, nullptr);
        EXPECT_FALSE(form->HideCheckBox.Enabled());
        EXPECT_FALSE(form->TrayCheckBox.Enabled());
        EXPECT_EQ(form->GTKLabel.Text(), c.gtkLabel);

        // Minimizing only minimizes, and closing deletes nothing it did not write.
        form->HideCheckBox.SetChecked(true);
        // FStart is cleared by hand so the minimize is judged as after start-up; with no icon, the
        // window must stay visible and only minimized even with the hide option checked.
        form->FStart = false;
        form->SetVisible(true);
        handlers->Tray().OnFormMinimize();
        EXPECT_EQ(form->WindowState(), TWindowState::Minimized);
        EXPECT_TRUE(form->Visible());
        FAppPath = folder.Slash();
    }
}

// The start, minimize and hide options are checked before FormCreate, and the signals record what
// happens during FormActivate: the monitor timer is enabled first, and only then is the window
// hidden.
TEST_F(WindowTest, FirstActivationStartsThenMinimizesToTheTray) {
    // The proxy gives the automatic start something to run.
    addProxy("Proxy1", fixtures::UnusedPort());
    for (TCheckBox* c : {&form->StartCheckBox, &form->MinimizeCheckBox, &form->HideCheckBox})
        c->SetChecked(true);
    // The settings load the options at creation; here they are set before it.
    form->FormCreate();
    form->SetVisible(true);
    std::vector<std::string> order;
    // Connect returns an id, so both handlers can be removed before the later steps, which would
    // otherwise append to order.
    const int running =
        form->MonitorTimer.OnEnabledChange.Connect([&] { order.push_back("running"); });
    const int changed = form->OnWindowChange.Connect([&] {
        if (!form->Visible()) order.push_back("hidden");
    });
    form->FormActivate();
    form->MonitorTimer.OnEnabledChange.Disconnect(running);
    form->OnWindowChange.Disconnect(changed);

    EXPECT_FALSE(form->FStart);
    EXPECT_EQ(order, (Strings{"running", "hidden"}));
    EXPECT_EQ(form->WindowState(), TWindowState::Minimized);
    EXPECT_EQ(Icon->Files.back(), folder.Slash() + "online.ico");

    // Later activations start and minimize nothing.
    form->StartButtonClick();
    form->SetVisible(true);
    form->SetWindowState(TWindowState::Normal);
    form->FormActivate();
    EXPECT_FALSE(form->MonitorTimer.Enabled());
    EXPECT_TRUE(form->Visible());

    // A click on the icon brings a hidden window back, in front.
    handlers->Tray().OnFormMinimize();
    EXPECT_FALSE(form->Visible());
    Icon->OnActivate();
    EXPECT_TRUE(form->Visible());
    EXPECT_EQ(form->WindowState(), TWindowState::Normal);
    EXPECT_EQ(BroughtToFront, 1);
}

// Before the first activation a minimize keeps the window visible; after it, a minimize hides only
// when the hide option, the tray option and an embedded icon all hold.
TEST_F(WindowTest, MinimizeHidesOnlyWhenBothTrayOptionsAreOnAndStartUpIsOver) {
    form->FormCreate();
    form->SetVisible(true);
    form->SetWindowState(TWindowState::Minimized);
    form->HideCheckBox.SetChecked(true);
    form->FormDeactivate();
    EXPECT_TRUE(form->Visible()) << "a minimize before the first activation does not hide";

    form->FormActivate();
    struct Case {
        bool hide, tray, embedded, hidden;
    };
    // Without a notification area to show the icon, nothing would lead back to a hidden
    // window: it only minimizes.
    for (const Case& c : {Case{.hide = true, .tray = true, .embedded = true, .hidden = true},
                          Case{.hide = true, .tray = false, .embedded = true, .hidden = false},
                          Case{.hide = false, .tray = true, .embedded = true, .hidden = false},
                          Case{.hide = true, .tray = true, .embedded = false, .hidden = false}}) {
        // Names the case by its three flags, each as a 0 or 1 digit.
        SCOPED_TRACE(std::to_string(c.hide) + std::to_string(c.tray) + std::to_string(c.embedded));
        form->SetVisible(true);
        form->HideCheckBox.SetChecked(c.hide);
        form->TrayCheckBox.SetChecked(c.tray);
        Icon->Embedded = c.embedded;
        EXPECT_EQ(Icon->Visible, c.tray) << "the icon follows the option once start-up is over";
        form->SetWindowState(TWindowState::Minimized);
        form->FormDeactivate();
        EXPECT_EQ(form->Visible(), !c.hidden);
        if (!c.embedded) continue;  // an icon nobody sees gets no click
        Icon->OnActivate();         // restores only what it hid
        EXPECT_EQ(form->WindowState(), c.hidden ? TWindowState::Normal : TWindowState::Minimized);
    }

    // A minimize that leaves the focus where it was runs the same check.
    form->SetWindowState(TWindowState::Normal);
    form->SetVisible(true);
    Icon->Embedded = true;
    form->SetWindowState(TWindowState::Minimized);
    // FormMinimized is the path for a minimize that arrives without a FormDeactivate; it must hide
    // just the same.
    form->FormMinimized();
    EXPECT_FALSE(form->Visible());
}

// A settings file turning the tray option off is read during FormCreate and must leave the icon
// hidden; after activation the same check box drives the icon directly.
TEST_F(WindowTest, TrayOptionChangedWhileLoadingLeavesTheIconAlone) {
    std::ofstream(folder.Path() / "Quorvane.ini") << "[Quorvane]\nTray=0\n";
    form->FormCreate();
    EXPECT_FALSE(form->TrayCheckBox.IsChecked());
    EXPECT_FALSE(Icon->Visible) << "hidden from the start";
    form->FormActivate();
    form->TrayCheckBox.SetChecked(true);
    EXPECT_TRUE(Icon->Visible) << "shown at once";
}

// The first close is refused by the answer, so the monitor keeps running and no settings file
// appears. The second is accepted: it stops the monitor, writes the proxy into the settings,
// empties the list, hides the icon and deletes both icon files.
TEST_F(WindowTest, CloseAsksFirstAndWritesEverythingOnYes) {
    const uint16_t port = fixtures::UnusedPort();
    CreateAndActivate();
    addProxy("Proxy1", port);
    form->StartButtonClick();
    ASSERT_TRUE(form->MonitorTimer.Enabled());

    Answer = false;
    EXPECT_FALSE(form->FormClose());
    EXPECT_EQ(Boxes, Strings{"Really exit?"});
    EXPECT_TRUE(form->MonitorTimer.Enabled()) << "the service keeps running";
    EXPECT_FALSE(fs::exists(folder.Path() / "Quorvane.ini"));

    Answer = true;
    EXPECT_TRUE(form->FormClose());
    EXPECT_FALSE(form->MonitorTimer.Enabled());
    EXPECT_EQ(FProxyList.Count(), 0);
    const std::string ini = fixtures::ReadFile(folder.Path() / "Quorvane.ini");
    EXPECT_NE(ini.find("[Proxy1]\nType=Proxy\n"), std::string::npos) << ini;
    EXPECT_FALSE(Icon->Visible);
    EXPECT_FALSE(fs::exists(folder.Path() / "offline.ico"));
    EXPECT_FALSE(fs::exists(folder.Path() / "online.ico"));
}

// A signal's close asks nothing even with "Confirm on exit" on; a close after it finds
// everything done and writes nothing again.
TEST_F(WindowTest, SignalCloseAsksNothingAndEndsForGood) {
    CreateAndActivate();
    addProxy("Proxy1", fixtures::UnusedPort());
    form->StartButtonClick();
    ASSERT_TRUE(form->MonitorTimer.Enabled());
    form->ExitCheckBox.SetChecked(true);
    Answer = false;

    EXPECT_TRUE(form->CloseOnSignal());
    EXPECT_EQ(Boxes, Strings{});
    EXPECT_FALSE(form->MonitorTimer.Enabled());
    const std::string ini = fixtures::ReadFile(folder.Path() / "Quorvane.ini");
    EXPECT_NE(ini.find("[Proxy1]\nType=Proxy\n"), std::string::npos) << ini;
    EXPECT_FALSE(fs::exists(folder.Path() / "offline.ico"));

    // Removed so the later FormClose can be shown to write nothing.
    fs::remove(folder.Path() / "Quorvane.ini");
    EXPECT_TRUE(form->FormClose());
    EXPECT_EQ(Boxes, Strings{});
    EXPECT_FALSE(fs::exists(folder.Path() / "Quorvane.ini"));
}

// With the exit confirmation off, the close needs no answer, and the settings are still written.
TEST_F(WindowTest, CloseWithoutConfirmationAsksNothing) {
    CreateAndActivate();
    form->ExitCheckBox.SetChecked(false);
    EXPECT_TRUE(form->FormClose());
    EXPECT_EQ(Boxes, Strings{});
    EXPECT_TRUE(fs::exists(folder.Path() / "Quorvane.ini"));
}

// Choosing a heading entry moves the text to the first address below it, and a plain address is
// kept. Committed text that is not a bare address (a word, a long text, an address with a port)
// falls back to 0.0.0.0. Each case starts from a known text with nothing selected.
TEST_F(WindowTest, HeadingsSkipToTheFirstAddressUnderThem) {
    CreateAndActivate();
    TComboEdit& combo = form->DomainComboEdit;
    struct Case {
        std::string what;
        int32_t choose;  // -1: commit the text instead
        std::string commit, text;
    };
    const Case cases[] = {
        {"Google IPv6 heading", 13, "", "2001:4860:4860::8888"},
        {"Random IPv4 heading", 0, "", "0.0.0.0"},
        {"Random IPv6 heading", 2, "", "::"},
        {"an address from the list", 6, "", "1.0.0.1"},
        {"a typed address", -1, "1.2.3.4", "1.2.3.4"},
        {"a word", -1, "word", "0.0.0.0"},
        {"a long text", -1, std::string(500, 'x'), "0.0.0.0"},
        {"an address with a port", -1, "1.2.3.4:53", "0.0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        combo.SetItemIndex(-1);
        combo.SetText("9.9.9.9");
        // A non-negative choose selects a list entry by index; otherwise the text is typed and
        // then committed.
        if (c.choose >= 0)
            combo.Choose(c.choose);
        else {
            combo.Type(c.commit);
            combo.Commit();
        }
        EXPECT_EQ(combo.Text(), c.text);
    }
    // A word set over a selected entry, as the settings' load sets it, selects nothing either.
    combo.SetItemIndex(3);
    combo.SetText("word");
    EXPECT_EQ(combo.Text(), "0.0.0.0");
}

// Half-typed text in the DNS server and interval boxes is used by nothing; the user's
// Start, Save and the window's close, asked or by a signal, commit it first.
TEST_F(WindowTest, TypedDomainOptionsCountOnceCommitted) {
    // Each action runs on a fresh form. The settings file is removed first, so no earlier save is
    // loaded at creation and the defaults hold.
    const struct {
        const char* what;
        std::function<void(TMainForm&)> act;
    } commits[] = {
        {"Start", [](TMainForm& f) { f.StartButton.Click(); }},
        {"Save", [](TMainForm& f) { f.SaveButton.Click(); }},
        {"the close button", [](TMainForm& f) { f.FormClose(); }},
        {"a signal", [](TMainForm& f) { f.CloseOnSignal(); }},
    };
    for (const auto& c : commits) {
        SCOPED_TRACE(c.what);
        fs::remove(folder.Path() / "Quorvane.ini");
        Install();
        CreateAndActivate();
        form->ExitCheckBox.SetChecked(false);
        form->DomainComboEdit.Type("9.9");
        form->DomainNumberBox.Type("1");
        // Typed text is only pending: the core's server and the box's value keep their defaults
        // until an action commits them.
        EXPECT_EQ(Core.DomainServer(), "0.0.0.0");
        EXPECT_EQ(form->DomainNumberBox.Value(), 5);
        // Retyping replaces the pending text, so only the last text is committed.
        form->DomainComboEdit.Type("9.9.9.9");
        form->DomainNumberBox.Type("15");
        c.act(*form);
        EXPECT_EQ(Core.DomainServer(), "9.9.9.9");
        EXPECT_EQ(form->DomainNumberBox.Value(), 15);
        EXPECT_FALSE(form->DomainComboEdit.Typed() || form->DomainNumberBox.Typed());
    }
    // Exit confirmation is off in every case, so the only box across all four is the one Start
    // shows when no items were made.
    EXPECT_EQ(Boxes, Strings{"No servers were started"});
}

// Unchecking the log option closes the file, and lines logged while it is off never reach it.
// Checking it again opens nothing until the next line, which lands in the same file after the
// earlier one.
TEST_F(WindowTest, LogSwitchClosesTheFileAndTheNextLineReopensIt) {
    CreateAndActivate();
    form->LogCheckBox.SetChecked(true);
    LogLine("[Main] one");
    EXPECT_TRUE(HaveLog());
    form->LogCheckBox.SetChecked(false);
    EXPECT_FALSE(HaveLog());
    LogLine("[Main] not in the file");
    form->LogCheckBox.SetChecked(true);
    EXPECT_FALSE(HaveLog()) << "turning it on opens nothing at once";
    LogLine("[Main] two");
    const std::string file = LogFileText();
    EXPECT_NE(file.find("[Main] one\n"), std::string::npos);
    EXPECT_NE(file.find("[Main] two\n"), std::string::npos);
    EXPECT_EQ(file.find("not in the file"), std::string::npos);

    // Clear empties the on-screen memo only.
    form->ClearButton.Click();
    EXPECT_TRUE(form->LogMemo.Lines().empty());
    EXPECT_EQ(LogFileText(), file) << "the file keeps every line";
}

// The preview uses the current time, so it is compared with formatting done just before and just
// after typing, which allows for a clock tick in between. The formats include a quoted literal, an
// unclosed quote and a long run of one letter.
TEST_F(WindowTest, TimePreviewFormatsAsTheLogDoes) {
    CreateAndActivate();
    const std::string formats[] = {"hh:nn", "yyyy-mm-dd \"at\" hh", "\"unbalanced",
                                   std::string(500, 'h')};
    for (const std::string& format : formats) {
        SCOPED_TRACE(format.substr(0, 20));
        const std::string before = FormatDateTime(format, TDateTime::Now());
        form->TimeEdit.Type(format);
        const std::string after = FormatDateTime(format, TDateTime::Now());
        const std::string shown = form->TimeLabel.Text();
        EXPECT_TRUE(shown == before || shown == after) << shown;
        EXPECT_EQ(Core.TimeFormat.Value(), format) << "later log lines carry it";
    }
}

// The surrounding newlines make the search match the whole key and value, not a longer key or
// value that contains them.
TEST_F(WindowTest, SaveButtonWritesTheSettings) {
    CreateAndActivate();
    form->UpdateCheckBox.SetChecked(false);
    form->SaveButton.Click();
    const std::string ini = fixtures::ReadFile(folder.Path() / "Quorvane.ini");
    EXPECT_NE(ini.find("\nUpdate=0\n"), std::string::npos) << ini;
}

// The button goes through the desktop's OpenWebPage, so the fake records the product website
// exactly once.
TEST_F(WindowTest, WebButtonHasTheDesktopOpenTheWebsite) {
    CreateAndActivate();
    form->WebsiteButton.Click();
    EXPECT_EQ(Opened, Strings{ProductWebsite});
}
