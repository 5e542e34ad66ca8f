// The Qt message boxes show every text as it is given: server messages, file
// names and SQL often hold '<' and '&', and must never be read as markup.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "platform/default_handler.h"
#include "platform/dialogs.h"
#include "platform/exceptions.h"
#include "platform/qt_dialogs.h"
#include "platform/qt_text.h"

namespace {

struct Shown {
    QString title, text;
    Qt::TextFormat format = Qt::AutoText;
};

// Once a box is up: what its text label shows, then the box is closed.
void LookAndClose(Shown& shown)
{
    QTimer::singleShot(0, [&shown] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(label, nullptr);
        shown.title = box->windowTitle();
        shown.text = label->text();
        shown.format = label->textFormat();
        box->button(box->buttons().size() > 1 ? QMessageBox::No : QMessageBox::Ok)->click();
    });
}

TEST(QtDialogs, MessageBoxesShowMarkupAsPlainText)
{
    auto dialogs = MakeQtDialogs();
    const std::string markup = "Invalid object name '<b>bold</b>' &amp; <a href=\"x\">link</a>.";
    for (auto buttons : {MsgButtons::OK, MsgButtons::YesNo}) {
        Shown shown;
        LookAndClose(shown);
        dialogs->MessageBox(markup, "Error", MsgIcon::Error, buttons);
        EXPECT_EQ(shown.title, "Error");
        EXPECT_EQ(FromQ(shown.text), markup);
        EXPECT_EQ(shown.format, Qt::PlainText);
    }
}

TEST(QtDialogs, ErrorReportAndDefaultHandlerShowPlainText)
{
    auto previous = SetDialogs(MakeQtDialogs()); // as the program has them
    Shown report;
    LookAndClose(report);
    ShowErrorReport(EDBEngineError("Invalid object name '<b>bold</b>'"));
    EXPECT_EQ(FromQ(report.text), "EDBEngineError: Invalid object name '<b>bold</b>'.");
    EXPECT_EQ(report.format, Qt::PlainText);

    Shown handled;
    LookAndClose(handled);
    TApplication::HandleException(EDatabaseError("<i>x</i> & y"));
    EXPECT_EQ(FromQ(handled.text), "<i>x</i> & y.");
    EXPECT_EQ(handled.format, Qt::PlainText);
    SetDialogs(std::move(previous));
}

} // namespace
