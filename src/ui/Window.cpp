#include "ui/Window.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <string_view>

#include "core/Address.h"
#include "core/Log.h"
#include "core/Product.h"
#include "core/QuorBase.h"
#include "core/Update.h"
#include "platform/DateTime.h"
#include "registry/DomainHost.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"

namespace {

std::string openSSLVersion() {
    std::string_view v = OpenSSL_version(OPENSSL_VERSION);
    if (v.starts_with("OpenSSL ")) v.remove_prefix(8);
    return std::string(v);
}

constexpr const char* kBits = sizeof(void*) == 8 ? "x64" : "x86";

}  // namespace

WindowHandlers::WindowHandlers(TMainForm& form, Desktop desktop)
    : form_(form), desktop_(std::move(desktop)), tray_(form, desktop_.Tray), service_(form) {
    form.FormCreate = [this] { FormCreate(); };
    form.FormActivate = [this] { FormActivate(); };
    form.FormDeactivate = [this] { FormDeactivate(); };
    form.FormMinimized = [this] { FormMinimized(); };
    form.FormClose = [this] { return FormClose(); };
    form.CloseOnSignal = [this] { return FormClose(false); };
    form.StartButtonClick = [this] { service_.StartButtonClick(); };
    service_.ShowTrayImage = [this](const std::string& file) { tray_.ShowImage(file); };
    connect_(form.MonitorTimer.OnTimer, [this] { service_.MonitorTimerTimer(); });
    connect_(form.TrayCheckBox.OnChange, [this] { tray_.TrayCheckBoxChange(); });
    connect_(form.TimeEdit.OnTyping, [this] { TimeEditTyping(); });
    connect_(form.LogCheckBox.OnChange, [this] { LogCheckBoxChange(); });
    connect_(form.DomainComboEdit.OnChange, [this] { DomainComboEditChange(); });
    connect_(form.ClearButton.OnClick, [this] { ClearButtonClick(); });
    connect_(form.SaveButton.OnClick, [this] { SaveButtonClick(); });
    connect_(form.WebsiteButton.OnClick, [this] { WebsiteButtonClick(); });
}

WindowHandlers::~WindowHandlers() {
    form_.FormCreate = nullptr;
    form_.FormActivate = nullptr;
    form_.FormDeactivate = nullptr;
    form_.FormMinimized = nullptr;
    form_.FormClose = nullptr;
    form_.CloseOnSignal = nullptr;
    form_.StartButtonClick = nullptr;
    form_.OnHint = nullptr;
}

void WindowHandlers::FormCreate() {
    // 1. Escaped errors become log lines.
    if (desktop_.InstallExceptionReport) desktop_.InstallExceptionReport();
    // 2. The grids' double-clicks open the New dialogs: the grid commands connect them.
    // 3. The caption is the form's own.
    // 4. The tray, with the About tab's toolkit label.
    tray_.Create();
    // 5. The About texts.
    form_.ApplicationLabel.SetText(std::string("Quorvane ") + kVersion + " " + kBits);
    form_.OSSLLabel.SetText("OpenSSL: " + openSSLVersion());
    form_.ZLibLabel.SetText(std::string("ZLib: ") + zlibVersion());
    // 6. Start-up begins; the monitor counts nothing yet.
    form_.FStart = true;
    form_.FNameTot = form_.FOnNow = form_.FOnTot = form_.FDropTot = form_.FTrafNow =
        form_.FTrafTot = 0;
    // 7. Options and items; no item starts, and every error is a log line while FStart holds.
    LoadSettings();
    // 8. The icon as the settings say.
    tray_.ApplyVisibility();
    // 9. Hints show in the status bar.
    form_.OnHint = [this](const std::string& hint) { StatusBarHint(hint); };
}

void WindowHandlers::FormActivate() {
    if (!form_.FStart) return;
    form_.FStart = false;
    if (form_.StartCheckBox.IsChecked()) service_.StartButtonClick();
    if (form_.MinimizeCheckBox.IsChecked()) tray_.OnFormMinimize();
}

void WindowHandlers::FormDeactivate() {
    if (!form_.FStart && form_.WindowState() == TWindowState::Minimized) tray_.OnFormMinimize();
}

// Not every minimize deactivates the window: the same check runs when it happens.
void WindowHandlers::FormMinimized() { FormDeactivate(); }

bool WindowHandlers::FormClose(bool ask) {
    // A close that comes again after a signal's close finds it done.
    if (closed_) return true;
    form_.CommitTyping();
    if (ask && form_.ExitCheckBox.IsChecked() && form_.ConfirmBox &&
        !form_.ConfirmBox("Really exit?"))
        return false;
    // A version request under way ends first: its answer would write to a closed log.
    stopUpdateCheck();
    SaveAndClose(true);
    tray_.Remove();
    closed_ = true;
    return true;
}

void WindowHandlers::StatusBarHint(const std::string& hint) { form_.RightLabel.SetText(hint); }

void WindowHandlers::TimeEditTyping() {
    // As a log line's time is formatted, so the user sees what the format gives.
    form_.TimeLabel.SetText(FormatDateTime(form_.TimeEdit.Text(), TDateTime::Now()));
}

void WindowHandlers::LogCheckBoxChange() {
    // Turned on, the next line opens the file.
    if (!form_.LogCheckBox.IsChecked() && HaveLog()) CloseLog();
}

void WindowHandlers::DomainComboEditChange() {
    // Choosing a heading selects the first address under it; text that is no address ends
    // on the random IPv4 server. Each move runs this again, and the address it finds ends it.
    TComboEdit& combo = form_.DomainComboEdit;
    if (!IsIPv46(combo.Text())) combo.SetItemIndex(combo.ItemIndex() + 1);
    if (combo.ItemIndex() == 0) combo.SetItemIndex(1);
}

void WindowHandlers::ClearButtonClick() {
    ClearLogMemo();
}  // the view only: the file keeps its lines

void WindowHandlers::SaveButtonClick() {
    form_.CommitTyping();
    SaveSettings();
}

void WindowHandlers::WebsiteButtonClick() {
    if (desktop_.OpenWebPage) desktop_.OpenWebPage(ProductWebsite);
}

std::unique_ptr<WindowHandlers> installMainWindow(TMainForm& form, Desktop desktop) {
    installSettings();
    TDomainResolver::OnNewHost = NewDomainHost;
    return std::make_unique<WindowHandlers>(form, std::move(desktop));
}
