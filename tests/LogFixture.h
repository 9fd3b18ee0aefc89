#pragma once
// A temporary working folder with a main window whose log view tests can read. The test
// thread is the main thread.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/QuorBase.h"
#include "form/MainForm.h"
#include "platform/MainThread.h"

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& Path() const { return path_; }
    std::string Slash() const { return path_.string() + "/"; }

private:
    std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    }

    const std::vector<std::string>& Lines() const { return form->LogMemo.Lines(); }
    // The log view's lines without their "[time] " stamp.
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const std::string& l : Lines()) {
            auto end = l.find("] ");
            out.push_back(end == std::string::npos ? l : l.substr(end + 2));
        }
        return out;
    }
    std::string LogFileText() const { return ReadFile(folder.Path() / "Quorvane.log"); }

    TempFolder folder;
    std::unique_ptr<TMainForm> form;
};
