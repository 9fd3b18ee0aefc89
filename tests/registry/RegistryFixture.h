#pragma once
// A working folder, a main window and empty item lists; the error boxes the routines
// show are collected instead of shown. The test thread is the main thread.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/ItemLists.h"
#include "support/LogFixture.h"

class RegistryFixture : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        form->ErrorBox = [this](const std::string& msg) { errors.push_back(msg); };
    }
    void TearDown() override {
        clearLists();
        LogFixture::TearDown();
    }
    static void clearLists() {
        FProxyList.Clear();
        FMapperList.Clear();
        FDomainList.Clear();
        FAccessList.Clear();
    }
    // The errors shown since the last call.
    std::vector<std::string> takeErrors() { return std::exchange(errors, {}); }

    // The log view's texts since the last call.
    std::vector<std::string> takeTexts() {
        std::vector<std::string> all = Texts();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seenLines),
                                       all.end());
        seenLines = all.size();
        return fresh;
    }

    // A loopback port nothing listens on right now.
    static std::string freePort() { return std::to_string(fixtures::UnusedPort()); }

    void setServiceRunning(bool on) { form->MonitorTimer.SetEnabled(on); }

    static std::vector<std::string> row(const TStringGrid& grid, int32_t r) {
        std::vector<std::string> cells;
        for (int32_t c = 0; c < grid.ColumnCount(); ++c) cells.push_back(grid.Cells(c, r));
        return cells;
    }

    std::vector<std::string> errors;
    size_t seenLines = 0;
};
