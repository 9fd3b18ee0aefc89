#pragma once
// A working folder, a main window with its grid commands and the four item dialogs, the
// real core behind them, and a machine with known addresses. Error boxes and questions
// are collected instead of shown. The test thread is the main thread.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ItemLists.h"
#include "core/LocalHosts.h"
#include "registry/Items.h"
#include "support/LogFixture.h"
#include "ui/GridCommands.h"

class UiFixture : public LogFixture {
protected:
    struct FixedStack : TIdStack {
        bool SupportsIPv4() const override { return true; }
        bool SupportsIPv6() const override { return true; }
        std::vector<LocalAddress> GetLocalAddressList() const override {
            return {{"192.168.7.5", AF_INET}, {"fe80::7", AF_INET6}};
        }
    };

    void SetUp() override {
        LogFixture::SetUp();
        savedStack = GStack;
        GStack = &stack;
        form->ErrorBox = [this](const std::string& msg) { errors.push_back(msg); };
        form->ConfirmBox = [this](const std::string& question) {
            questions.push_back(question);
            return answer;
        };
        installSettings();
        dialogs = std::make_unique<ItemDialogs>(*form);
        installGridCommands(*form);
    }
    void TearDown() override {
        dialogs.reset();
        FProxyList.Clear();
        FMapperList.Clear();
        FDomainList.Clear();
        FAccessList.Clear();
        GStack = savedStack;
        LogFixture::TearDown();
    }

    std::vector<std::string> takeErrors() { return std::exchange(errors, {}); }

    std::filesystem::path settingsFile() const { return folder.Path() / "Quorvane.ini"; }
    // Whether the settings file was written since the last call (which removes it).
    bool settingsWritten() {
        const bool written = std::filesystem::exists(settingsFile());
        std::filesystem::remove(settingsFile());
        return written;
    }

    // The main window as an open dialog leaves it.
    bool mainLocked() const {
        return !form->TabControl.Enabled() && !form->StartButton.Enabled() && !form->BorderIcons();
    }
    bool mainFree() const {
        return form->TabControl.Enabled() && form->StartButton.Enabled() && form->BorderIcons();
    }

    static std::vector<std::string> row(const TStringGrid& grid, int32_t r) {
        std::vector<std::string> cells;
        for (int32_t c = 0; c < grid.ColumnCount(); ++c) cells.push_back(grid.Cells(c, r));
        return cells;
    }
    static std::vector<std::string> column(const TStringGrid& grid, int32_t c) {
        std::vector<std::string> cells;
        for (int32_t r = 0; r < grid.RowCount(); ++r) cells.push_back(grid.Cells(c, r));
        return cells;
    }

    // Items made through the core as the dialogs make them; each ends selected.
    static void newProxy(const std::string& name, const std::string& port,
                         const std::string& host = "127.0.0.1") {
        ASSERT_GE(
            NewProxyServer(name, host, port, "1", "0", "0", "", "", "0", "1", "15", "0", "64", "5"),
            0);
    }
    static void newMapper(const std::string& name, const std::string& port,
                          const std::string& remote = "127.0.0.1") {
        ASSERT_GE(NewPortMapper(name, "127.0.0.1", port, remote, "9", "1", "0", "0", "1", "15", "0",
                                "64", "5"),
                  0);
    }
    static void newDomain(const std::string& name, bool enable = true) {
        ASSERT_GE(NewDomainResolver(name, "1", enable ? "1" : "0", "5"), 0);
    }
    static void newAccess(const std::string& name, const std::string& ownPort = "1080") {
        ASSERT_GE(NewAccessRestriction(name, "0.0.0.0", ownPort, "0.0.0.0", "0", "1", "1"), 0);
    }

    FixedStack stack;
    TIdStack* savedStack = nullptr;
    std::unique_ptr<ItemDialogs> dialogs;
    std::vector<std::string> errors, questions;
    bool answer = true;
};
