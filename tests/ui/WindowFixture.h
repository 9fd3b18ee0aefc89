#pragma once
// A main window with its behaviour installed over a fake desktop, in a temporary working
// folder; the test thread is the main thread. Message boxes are recorded and answered.

#include <memory>
#include <string>
#include <vector>

#include "core/ItemLists.h"
#include "core/QuorBase.h"
#include "core/Update.h"
#include "support/LogFixture.h"
#include "ui/Window.h"

class FakeStatusIcon : public StatusIcon {
public:
    void SetTooltipText(const std::string& text) override { Tooltip = text; }
    void SetFromFile(const std::string& path) override { Files.push_back(path); }
    void SetVisible(bool visible) override { Visible = visible; }
    bool IsEmbedded() const override { return Embedded; }
    std::string Tooltip;
    std::vector<std::string> Files;  // every image set, in order
    bool Visible = false;
    bool Embedded = true;  // a notification area shows it
};

class WindowFixture : public LogFixture {
protected:
    void SetUp() override {
        InitQuor();
        LogFixture::SetUp();
        Install();
    }
    // A fresh form with the behaviour installed, over the desktop as the test set it up.
    void Install() {
        handlers.reset();
        form = std::make_unique<TMainForm>();
        MainForm = form.get();
        form->ErrorBox = [this](const std::string& msg) { Boxes.push_back(msg); };
        form->ConfirmBox = [this](const std::string& question) {
            Boxes.push_back(question);
            return Answer;
        };
        form->BringToFront = [this] { ++BroughtToFront; };
        handlers = installMainWindow(*form, FakeDesktop());
    }
    void TearDown() override {
        stopUpdateCheck();
        if (form->MonitorTimer.Enabled()) form->StartButtonClick();
        FProxyList.Clear();
        FMapperList.Clear();
        FDomainList.Clear();
        FAccessList.Clear();
        handlers.reset();
        UpdateRequest = savedRequest;
        LogFixture::TearDown();
    }

    // The toolkit as the test sets it up; the icon it gives is kept in Icon.
    Desktop FakeDesktop() {
        Desktop d;
        d.Tray.HaveGtk = [this] { return HaveGtk; };
        d.Tray.NewStatusIcon = [this]() -> std::unique_ptr<StatusIcon> {
            if (!GivesIcon) return nullptr;
            auto icon = std::make_unique<FakeStatusIcon>();
            Icon = icon.get();
            return icon;
        };
        d.Tray.Version = [] { return std::string("3.24.38"); };
        d.OpenWebPage = [this](const std::string& address) { Opened.push_back(address); };
        return d;
    }

    // Creation and the first activation, as the window's events run them.
    void CreateAndActivate() {
        form->FormCreate();
        form->SetVisible(true);
        form->FormActivate();
    }

    bool HaveGtk = true, GivesIcon = true;
    FakeStatusIcon* Icon = nullptr;
    bool Answer = true;  // the answer to every question
    std::vector<std::string> Boxes;
    int BroughtToFront = 0;
    std::vector<std::string> Opened;  // the web pages the desktop was asked to open
    std::unique_ptr<WindowHandlers> handlers;
    const UpdateQuery savedRequest = UpdateRequest;
};
