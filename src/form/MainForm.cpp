/*
 * Builds the main window: each control gets its name, text and hint, and each grid gets the column
 * layout that the column enums in MainForm.h number. The constructor then sets the buttons'
 * start-up state, sends the Start button through CommitTyping, and installs the core's state
 * callbacks, which reach into this form's controls and slots. updateSafeCopies copies the log
 * switches, the time format and the monitor's visibility into the core's thread-safe values. It
 * runs on every change of those sources, but only while the core's Window is this form.
 */
#include "form/MainForm.h"

// Stays null until whoever creates the window sets it; the constructor does not set it.
TMainForm* MainForm = nullptr;

namespace {

// The hint shared by both Drop buttons.
const char* const kDrop = "Drop all connections";

// Prefixes each column's name with its grid's name and centres check columns and their headers;
// with prefix "Proxy", "NameColumn" becomes "ProxyNameColumn".
std::vector<TColumn> itemColumns(const char* prefix, std::vector<TColumn> columns) {
    for (auto& c : columns) {
        c.Name = prefix + c.Name;
        if (c.IsCheck) {
            c.Align = TAlign::Center;
            c.HeaderCentred = true;
        }
    }
    return columns;
}

// The width of columns the layout leaves to the toolkit.
constexpr int32_t kStandard = 100;
// The two traffic columns share what the monitor's width leaves, so a rate and its header
// total both fit.
constexpr int32_t kTraffic = 114;

}  // namespace

// Members are built in their declaration order. Each grid's column order must match its enum in
// MainForm.h. DomainComboEdit starts on entry 1 of DomainServerList, or on none if the list is
// shorter. DomainNumberBox takes its value of 5 as given, without clamping, within 0..1440. The
// monitor grid's names already carry their prefix, so it skips itemColumns, and its check column
// is centred without a centred header. MonitorTimer's interval is 1000 ms, and the timer starts
// disabled.
TMainForm::TMainForm()
    : Caption("Quorvane - Made by Veskor"),
      ClientWidth(681),
      ClientHeight(496),
      TabControl("TabControl", {{"ProxyTabItem", "Proxy server"},
                                {"MapperTabItem", "Port mapper"},
                                {"DomainTabItem", "Domain resolver"},
                                {"AccessTabItem", "Access restriction"},
                                {"MonitorTabItem", "Traffic monitor"},
                                {"SettingsTabItem", "Settings manager"},
                                {"AboutTabItem", "About"}}),
      ProxyStringGrid("ProxyStringGrid",
                      itemColumns("Proxy", {{"NameColumn", "Name", 185},
                                            {"HostColumn", "Host", 190},
                                            {"PortColumn", "Port", kStandard},
                                            {"ProtocolColumn", "Protocol", kStandard},
                                            {"EnableCheckColumn", "Enable", 45, true}})),
      NewProxyButton("NewProxyButton", "New"),
      EditProxyButton("EditProxyButton", "Edit"),
      DeleteProxyButton("DeleteProxyButton", "Delete"),
      DropProxyButton("DropProxyButton", "Drop", kDrop),
      MapperStringGrid("MapperStringGrid",
                       itemColumns("Mapper", {{"NameColumn", "Name", 185},
                                              {"HostColumn", "Host", 190},
                                              {"PortColumn", "Port", kStandard},
                                              {"ProtocolColumn", "Protocol", kStandard},
                                              {"EnableCheckColumn", "Enable", 45, true}})),
      NewMapperButton("NewMapperButton", "New"),
      EditMapperButton("EditMapperButton", "Edit"),
      DeleteMapperButton("DeleteMapperButton", "Delete"),
      DropMapperButton("DropMapperButton", "Drop", kDrop),
      DomainStringGrid("DomainStringGrid",
                       itemColumns("Domain", {{"NameColumn", "Name", 238},
                                              {"HostColumn", "Host", 238},
                                              {"ProtocolColumn", "Protocol", kStandard},
                                              {"EnableCheckColumn", "Enable", 45, true}})),
      NewDomainButton("NewDomainButton", "New"),
      EditDomainButton("EditDomainButton", "Edit"),
      DeleteDomainButton("DeleteDomainButton", "Delete"),
      DomainComboEdit("DomainComboEdit", DomainServerList, 1,
                      "DNS lookup server IP or zero for random"),
      DomainNumberBox("DomainNumberBox", 0, 1440, 5, 5, "Interval in minutes or zero to disable"),
      AccessStringGrid("AccessStringGrid",
                       itemColumns("Access", {{"NameColumn", "Name", 128},
                                              {"OwnHostColumn", "Host", 130},
                                              {"OwnPortColumn", "Port", 70},
                                              {"RemHostColumn", "Remote", 130},
                                              {"RemPortColumn", "Port", 70},
                                              {"AllowCheckColumn", "Allow", 45, true},
                                              {"EnableCheckColumn", "Enable", 45, true}})),
      NewAccessButton("NewAccessButton", "New"),
      EditAccessButton("EditAccessButton", "Edit"),
      DeleteAccessButton("DeleteAccessButton", "Delete"),
      MonitorStringGrid(
          "MonitorStringGrid",
          {{"MonitorRunningCheckColumn", "R", 23, true, TAlign::Center},
           {"MonitorNameColumn", "Name", 125},
           {"MonitorOnlineColumn", "Online", 90, false, TAlign::Trailing},
           {"MonitorOnlineTotalColumn", "Total", 90, false, TAlign::Trailing},
           {"MonitorDropsColumn", "Drops", 90, false, TAlign::Trailing},
           {"MonitorTrafficColumn", "Traffic", kTraffic, false, TAlign::Trailing},
           {"MonitorTrafficTotalColumn", "Total", kTraffic, false, TAlign::Trailing}}),
      LogMemo("LogMemo"),
      ClearButton("ClearButton", "<", "Clear log"),
      StartCheckBox("StartCheckBox", "Start on run", false),
      MinimizeCheckBox("MinimizeCheckBox", "Minimize on run", false),
      HideCheckBox("HideCheckBox", "Hide on minimize", false),
      TrayCheckBox("TrayCheckBox", "Show tray icon", true),
      ExitCheckBox("ExitCheckBox", "Confirm on exit", true),
      DeleteCheckBox("DeleteCheckBox", "Confirm on delete", true),
      UpdateCheckBox("UpdateCheckBox", "Update check", true),
      TimeLabel("TimeLabel", "Format"),
      TimeEdit("TimeEdit", "hh:nn:ss.zzz", "Time format"),
      LogCheckBox("LogCheckBox", "Write to file", false),
      HTTPSCheckBox("HTTPSCheckBox", "Log HTTPS", false, "Log HTTPS proxy requests"),
      ErrorCheckBox("ErrorCheckBox", "Log errors", false, "Log connection exceptions"),
      SaveButton("SaveButton", "Save"),
      ApplicationLabel("ApplicationLabel", ""),
      OSSLLabel("OSSLLabel", ""),
      ZLibLabel("ZLibLabel", ""),
      GTKLabel("GTKLabel", ""),
      WebsiteButton("WebsiteButton", "Web", "Visit website"),
      StartButton("StartButton", "Start"),
      LeftLabel("LeftLabel", "00:00:00", "Running time"),
      RightLabel("RightLabel", "", "Control hints will be displayed here"),
      MonitorTimer(1000) {
    // No grid has a selection yet, so the buttons that act on a selected item start disabled; the
    // New buttons stay enabled.
    for (TButton* b : {&EditProxyButton, &DeleteProxyButton, &DropProxyButton, &EditMapperButton,
                       &DeleteMapperButton, &DropMapperButton, &EditDomainButton,
                       &DeleteDomainButton, &EditAccessButton, &DeleteAccessButton})
        b->SetEnabled(false);

    // Committing first makes the service read what was typed into the domain boxes; an empty slot
    // leaves the click with no further effect.
    StartButton.OnClick.Connect([this] {
        CommitTyping();
        if (StartButtonClick) StartButtonClick();
    });

    // Each source of a thread-safe copy refreshes all of them when it changes: the check boxes and
    // TimeEdit through OnChange, and the tab and the window for MonitorShown.
    for (TCheckBox* c : {&LogCheckBox, &HTTPSCheckBox, &ErrorCheckBox})
        c->OnChange.Connect([this] { updateSafeCopies(); });
    TimeEdit.OnChange.Connect([this] { updateSafeCopies(); });
    TabControl.OnChange.Connect([this] { updateSafeCopies(); });
    OnWindowChange.Connect([this] { updateSafeCopies(); });
    // Runs after the connections; its own updateSafeCopies writes the initial values once.
    fillCoreState();
}

TMainForm::~TMainForm() { Core.Release(this); }

// Only these two controls are TypedControls; TimeEdit takes each keystroke at once and needs no
// commit.
void TMainForm::CommitTyping() {
    DomainComboEdit.Commit();
    DomainNumberBox.Commit();
}

void TMainForm::fillCoreState() {
    // Set before updateSafeCopies below, whose guard would otherwise skip the copy; each callback
    // captures this to reach this form's controls and slots.
    Core.Window = this;
    Core.AddLogLines = [this](std::vector<std::string> lines) {
        LogMemo.AddLines(std::move(lines));
    };
    Core.ClearLogLines = [this] { LogMemo.Clear(); };
    // Gives the committed text, not what is still being typed.
    Core.DomainServer = [this] { return DomainComboEdit.Text(); };
    Core.Starting = [this] { return FStart; };
    // Answers false when no ErrorBox slot is filled, so the caller knows no box was shown.
    Core.ErrorBox = [this](const std::string& msg) {
        if (!ErrorBox) return false;
        ErrorBox(msg);
        return true;
    };
    Core.ServiceRunning = [this] { return MonitorTimer.Enabled(); };
    // StartButtonClick starts or stops the service; here it runs without the CommitTyping that the
    // Start button does first.
    Core.StopService = [this] {
        if (!StartButtonClick) return false;
        StartButtonClick();
        return true;
    };
    updateSafeCopies();
}

void TMainForm::SetVisible(bool v) {
    // Each window setter notifies only on a real change, so updateSafeCopies does not run for
    // repeated values.
    if (visible_ == v) return;
    visible_ = v;
    OnWindowChange();
}

void TMainForm::SetPosition(std::optional<int32_t> left, std::optional<int32_t> top) {
    // Both coordinates change together and give a single notice.
    if (left_ == left && top_ == top) return;
    left_ = left;
    top_ = top;
    OnWindowChange();
}

void TMainForm::SetBorderIcons(bool shown) {
    if (borderIcons_ == shown) return;
    borderIcons_ = shown;
    OnWindowChange();
}

void TMainForm::SetWindowState(TWindowState s) {
    if (state_ == s) return;
    state_ = s;
    OnWindowChange();
}

void TMainForm::updateSafeCopies() {
    if (Core.Window != this) return;  // a later window has taken the core's state over
    // The switches are written on every call, whether they changed or not.
    Core.LogToFile.SetValue(LogCheckBox.IsChecked());
    Core.LogHTTPS.SetValue(HTTPSCheckBox.IsChecked());
    Core.LogErrors.SetValue(ErrorCheckBox.IsChecked());
    // The format is compared first and written only when it differs.
    if (!Core.TimeFormat.Equals(TimeEdit.Text())) Core.TimeFormat.SetValue(TimeEdit.Text());
    // True only while the window is shown on the monitor tab; a hidden window on that tab, or a
    // shown one on another tab, gives false.
    Core.MonitorShown.SetValue(visible_ && TabControl.TabIndex() == MonitorTab);
}
