#pragma once
// A working folder, a main window and empty item lists; the error boxes the routines
// show are collected instead of shown. The test thread is the main thread.

#include <gtest/gtest.h>

#include <string>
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

    std::vector<std::string> errors;
};
