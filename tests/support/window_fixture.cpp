#include "support/window_fixture.h"

#include <QtTest/QTest>

void WindowTest::ShowActive()
{
    form_->show();
    form_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
    QCoreApplication::processEvents();
}
