/*
 * Shows a test's main window and waits until it is active, and deletes the name-list files left by
 * earlier runs.
 */
#include "support/window_fixture.h"

#include <cstdio>

#include <QtTest/QTest>

#include "name_lists/IniFunc.h"

void WindowTest::ShowActive()
{
    form_->show();
    form_->activateWindow();
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
    QCoreApplication::processEvents();
}

void WindowTest::RemoveListFiles()
{
    // A missing file is no error here: the result of remove is ignored.
    for (const char* name : {"servers.ini", "dbnames.ini"}) std::remove((ListFolder() + name).c_str());
}
