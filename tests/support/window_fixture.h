#pragma once
// One data module and one main window per test, the program-wide references
// set as the program sets them, and scripted dialogs.
#include <memory>

#include <gtest/gtest.h>

#include "data_module/DataMod.h"
#include "support/scripted_dialogs.h"
#include "query_window/VarQry1.h"

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RemoveListFiles();
        dm_ = std::make_unique<TDM1>(rowCacheBudget);
        DM1 = dm_.get();
        form_ = std::make_unique<TfrmQuery>();
        frmQuery = form_.get();
    }
    void TearDown() override
    {
        frmQuery = nullptr;
        form_.reset();
        DM1 = nullptr;
        dm_.reset();
    }
    TfrmQuery& form() { return *form_; }
    // Each test starts without the name-list files beside the executable.
    static void RemoveListFiles();
    // Shows the window and waits until it is the active one.
    void ShowActive();

    ScopedScriptedDialogs dialogs;
    // What the data module's query may keep in memory (set before SetUp).
    std::size_t rowCacheBudget = kRowCacheMemoryBudget;

private:
    std::unique_ptr<TDM1> dm_;
    std::unique_ptr<TfrmQuery> form_;
};
