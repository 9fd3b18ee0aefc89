#pragma once
// TMainForm: the main window as data. Its controls are read and written on the main thread
// only. The window made last fills the core's state (core/CoreState.h) until it goes:
// worker threads read its thread-safe copies there (log switches, time format, "the visible
// window shows the Traffic monitor tab"), which the form keeps current on every change of
// their sources. The behaviour of the window plugs into the slots and signals from the
// layers above; the GTK view draws it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/CoreState.h"
#include "form/Controls.h"
#include "platform/ThreadSafe.h"

enum class TWindowState { Normal, Minimized };

// The grids' columns, as TMainForm's constructor lays them out: the one place the item
// routines, the grid commands and the service take a column's number from.
inline constexpr int32_t kNameColumn = 0;  // of every item grid
namespace ProxyColumn {
enum : int32_t { Name, Host, Port, Protocol, Enable };
}
namespace MapperColumn {
enum : int32_t { Name, Host, Port, Protocol, Enable };
}
namespace DomainColumn {
enum : int32_t { Name, Host, Protocol, Enable };
}
namespace AccessColumn {
enum : int32_t { Name, OwnHost, OwnPort, RemHost, RemPort, Allow, Enable };
}
namespace MonitorColumn {
enum : int32_t { Running, Name, Online, OnlineTotal, Drops, Traffic, TrafficTotal };
}

class TMainForm {
public:
    TMainForm();
    ~TMainForm();
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    // The window.
    const std::string Caption;
    const int32_t ClientWidth, ClientHeight;
    // The window's position, each coordinate unset until something sets it; an unset one
    // is where the layout puts the window (centred on the screen).
    std::optional<int32_t> Left() const { return left_; }
    std::optional<int32_t> Top() const { return top_; }
    void SetPosition(std::optional<int32_t> left, std::optional<int32_t> top);
    bool Visible() const { return visible_; }
    void SetVisible(bool v);
    TWindowState WindowState() const { return state_; }
    void SetWindowState(TWindowState s);
    // The border buttons system menu and minimize; an item dialog takes both away (close
    // included) while it is shown.
    bool BorderIcons() const { return borderIcons_; }
    void SetBorderIcons(bool shown);
    Signal<> OnWindowChange;  // visibility, state, position or border buttons
    // Commits what the user has typed into the window's boxes: before anything reads or
    // saves them on the user's behalf (Start, Save, closing).
    void CommitTyping();

    // Tabs, in order; the index is what the settings store.
    enum Tab : int32_t {
        ProxyTab,
        MapperTab,
        DomainTab,
        AccessTab,
        MonitorTab,
        SettingsTab,
        AboutTab
    };
    TTabControl TabControl;

    // "Proxy server"
    TStringGrid ProxyStringGrid;
    TButton NewProxyButton, EditProxyButton, DeleteProxyButton, DropProxyButton;
    // "Port mapper"
    TStringGrid MapperStringGrid;
    TButton NewMapperButton, EditMapperButton, DeleteMapperButton, DropMapperButton;
    // "Domain resolver"
    TStringGrid DomainStringGrid;
    TButton NewDomainButton, EditDomainButton, DeleteDomainButton;
    TComboEdit DomainComboEdit;
    TNumberBox DomainNumberBox;
    // "Access restriction"
    TStringGrid AccessStringGrid;
    TButton NewAccessButton, EditAccessButton, DeleteAccessButton;
    // "Traffic monitor"
    TStringGrid MonitorStringGrid;
    TMemo LogMemo;
    TButton ClearButton;
    // "Settings manager": group "Options", then group "Logging"
    TCheckBox StartCheckBox, MinimizeCheckBox, HideCheckBox, TrayCheckBox, ExitCheckBox,
        DeleteCheckBox, UpdateCheckBox;
    TLabel TimeLabel;
    TEdit TimeEdit;
    TCheckBox LogCheckBox, HTTPSCheckBox, ErrorCheckBox;
    TButton SaveButton;
    // "About"
    TLabel ApplicationLabel, OSSLLabel, ZLibLabel, GTKLabel;
    TButton WebsiteButton;
    // Below the tabs.
    TButton StartButton;
    TLabel LeftLabel, RightLabel;

    // Enabled means the service runs.
    TTimer MonitorTimer;

    // The start-up phase: from the window's creation to its first activation.
    bool FStart = false;
    // The tray's status icon, or null.
    void* FTray = nullptr;
    // The traffic monitor's column totals and its row count.
    int64_t FOnNow = 0, FOnTot = 0, FDropTot = 0, FTrafNow = 0, FTrafTot = 0;
    int64_t FNameTot = 0;

    // Behaviour slots, filled by the window's handlers in the layers above; the view
    // calls the first five at the window's events.
    std::function<void()> FormCreate;
    std::function<void()> FormActivate;
    std::function<void()> FormDeactivate;
    std::function<bool()> FormClose;  // answers whether the window may close
    // The window became minimized, by whatever means (a window manager may minimize it
    // without taking the focus away).
    std::function<void()> FormMinimized;
    // The close a signal to end the program asks for: FormClose without its question.
    std::function<bool()> CloseOnSignal;
    // Start or stop the service. The Start button calls it, so does the shut-down.
    std::function<void()> StartButtonClick;
    // A modal error box with one OK button; the view shows it, tests observe it.
    std::function<void(const std::string&)> ErrorBox;
    // A modal question with the buttons Yes and No, No the default. Answers false only when
    // the user chose No; Yes, or the box closed any other way, answers true.
    std::function<bool(const std::string&)> ConfirmBox;
    // Puts the shown window in front of the others and back in the task bar.
    std::function<void()> BringToFront;
    // The application's hint event: the hint of the control under the pointer, or empty
    // when it has none. The views report it (the dialogs' too); the window's handlers show it.
    std::function<void(const std::string&)> OnHint;

private:
    void fillCoreState();
    void updateSafeCopies();
    std::optional<int32_t> left_, top_;
    bool visible_ = false;
    bool borderIcons_ = true;
    TWindowState state_ = TWindowState::Normal;
};

// The one main window; set by whoever creates it.
extern TMainForm* MainForm;
