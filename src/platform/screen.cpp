/*
 * Keeps at most one entry on Qt's override cursor stack, so repeated hourglass requests do not
 * nest and one Default clears them.
 */
#include "platform/screen.h"

#include <QCursor>
#include <QGuiApplication>

void SetScreenCursor(TCursor c)
{
    while (QGuiApplication::overrideCursor()) QGuiApplication::restoreOverrideCursor();
    if (c == TCursor::HourGlass) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

TCursor ScreenCursor()
{
    const QCursor* c = QGuiApplication::overrideCursor();
    return c && c->shape() == Qt::WaitCursor ? TCursor::HourGlass : TCursor::Default;
}
