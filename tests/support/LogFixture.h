#pragma once
// A temporary working folder with a main window whose log view tests can read. The test
// thread is the main thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Log.h"
#include "core/QuorBase.h"
#include "form/MainForm.h"
#include "platform/MainThread.h"
#include "support/Fixtures.h"

class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        MainThread::SetMainThread();
        while (MainThread::Pump()) {
        }
        CloseLog();
        FAppPath = folder.Slash();
        form = std::make_unique<TMainForm>();
        MainForm = form.get();
    }
    void TearDown() override {
        CloseLog();
        MainForm = nullptr;
        Core.Release(form.get());  // what the test's items log as they go is dropped
    }

    const std::deque<std::string>& Lines() const { return form->LogMemo.Lines(); }
    // The log view's lines without their "[time] " stamp.
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const std::string& l : Lines()) {
            auto end = l.find("] ");
            out.push_back(end == std::string::npos ? l : l.substr(end + 2));
        }
        return out;
    }
    // How many lines of the log view read `text` after their stamp.
    long TextCount(const std::string& text) const {
        const auto texts = Texts();
        return std::count(texts.begin(), texts.end(), text);
    }
    bool HasTextStarting(std::string_view prefix) const {
        const auto texts = Texts();
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return t.starts_with(prefix); });
    }
    // Runs act once, inside the call that adds the line reading `text` to the log view:
    // the writer of that line has not gone on yet. Answers the slot for Disconnect.
    int AtLine(const std::string& text, std::function<void()> act) {
        return form->LogMemo.OnLinesAdded.Connect(
            [this, text, act = std::move(act), done = false](size_t) mutable {
                if (done || Texts().back() != text) return;
                done = true;
                act();
            });
    }
    std::string LogFileText() const { return fixtures::ReadFile(folder.Path() / "Quorvane.log"); }

    fixtures::TempFolder folder;
    std::unique_ptr<TMainForm> form;
};
