#pragma once
// The tray: the desktop's status icon, which shows whether the service runs, takes the
// main window when it is minimized and gives it back on a click. Main thread only; the
// main window's handlers own it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "form/MainForm.h"

// What the tray asks of the desktop's status icon (the GTK layer makes it; tests fake it).
class StatusIcon {
public:
    virtual ~StatusIcon() = default;
    virtual void SetTooltipText(const std::string& text) = 0;
    virtual void SetFromFile(const std::string& path) = 0;
    virtual void SetVisible(bool visible) = 0;
    // Whether a notification area shows the icon; a desktop without one never does.
    virtual bool IsEmbedded() const = 0;
    // The icon's "activate" signal: the user clicked it.
    std::function<void()> OnActivate;
};

// The toolkit behind the icon.
struct TrayToolkit {
    // Whether the toolkit's libraries load by name.
    std::function<bool()> HaveGtk;
    // A new status icon, or null when the toolkit gives none.
    std::function<std::unique_ptr<StatusIcon>()> NewStatusIcon;
    // The toolkit's version in use, "major.minor.micro".
    std::function<std::string()> Version;
};

// The icon images the program carries: "OFFICON" (stopped, blue) and "ONICON" (running,
// green), each an ICO file of one 16 x 16 image with 32-bit colour and alpha; null for a
// name it does not carry.
const std::string* iconResource(std::string_view name);

class TrayControl {
public:
    TrayControl(TMainForm& form, TrayToolkit toolkit);
    ~TrayControl();
    TrayControl(const TrayControl&) = delete;
    TrayControl& operator=(const TrayControl&) = delete;

    // At the window's creation, before the settings: makes the icon and writes its two
    // image files, or logs why there is none and disables the two tray options; sets the
    // About tab's toolkit label.
    void Create();
    // After the settings: the icon shows when "Show tray icon" is on.
    void ApplyVisibility();
    // "Show tray icon" changed by the user (nothing during start-up).
    void TrayCheckBoxChange();
    // Minimizes the window, and hides it when both tray options allow and the icon is on
    // the screen to bring it back.
    void OnFormMinimize();
    // The icon was clicked: a window hidden to the tray comes back, when both options allow.
    void OnTrayClick();
    // Shows the image of FAppPath + file, when there is an icon and the file exists.
    void ShowImage(const std::string& file);
    // At exit: hides the icon and deletes its two image files (nothing without an icon).
    void Remove();

    StatusIcon* Icon() const { return icon_.get(); }

private:
    bool allowed() const;
    void unavailable();

    TMainForm& form_;
    TrayToolkit toolkit_;
    std::unique_ptr<StatusIcon> icon_;
};

// The two image files in the working folder.
inline constexpr const char* kOfflineIcon = "offline.ico";
inline constexpr const char* kOnlineIcon = "online.ico";
