// The Qt message boxes show every text as it is given: server messages, file
// names and SQL often hold '<' and '&', and must never be read as markup.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <future>
#include <thread>

#include "platform/default_handler.h"
#include "platform/dialogs.h"
#include "platform/exceptions.h"
#include "platform/qt_dialogs.h"
#include "platform/qt_text.h"
#include "platform/work.h"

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

TEST(QtDialogs, AHugeMessageScrollsInABoxThatStaysOnTheScreen)
{
    auto dialogs = MakeQtDialogs();
    struct Case {
        std::string text;
        bool scrolls;
    } cases[] = {
        {"Invalid object name 'x'.", false},
        {std::string(27017, 'w'), true}, // one long line
        {[] {
             std::string many;
             for (int i = 0; i < 2000; ++i) many += "Line " + std::to_string(i) + " of a server message\n";
             return many;
         }(),
         true},
    };
    for (const auto& c : cases) {
        bool looked = false;
        QTimer::singleShot(100, [&] { // once it is up and settled
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            const QRect screen = box->screen()->availableGeometry();
            EXPECT_LE(box->frameGeometry().height(), screen.height()) << c.text.size();
            EXPECT_LE(box->frameGeometry().width(), screen.width()) << c.text.size();
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            EXPECT_TRUE(screen.contains(QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size()))) << "OK on the screen";
            auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            EXPECT_EQ(FromQ(label->text()), c.text); // the whole text, to scroll through
            EXPECT_EQ(box->findChild<QScrollArea*>() != nullptr, c.scrolls);
            looked = true;
            ok->click();
        });
        dialogs->MessageBox(c.text, "Error", MsgIcon::Error, MsgButtons::OK);
        EXPECT_TRUE(looked);
    }
}

TEST(QtDialogs, KeysTypedIntoTheEditorDuringWorkArriveAfterItInOrder)
{
    auto previous = SetDialogs(MakeQtDialogs());
    QPlainTextEdit editor;
    editor.show();
    QApplication::setActiveWindow(&editor);
    editor.setFocus();
    QTest::keyClicks(&editor, "SELECT");
    {
        TWork work("Running the query");
        TWorker worker;
        // The work ends only once the keys were typed.
        std::promise<void> typed;
        QTimer::singleShot(50, [&] {
            QTest::keyClicks(&editor, " XYZ");
            QTest::keyClick(&editor, Qt::Key_Return, Qt::ControlModifier); // a run key: not kept
            typed.set_value();
        });
        worker.Run(work, [done = typed.get_future().share()] { done.wait(); });
        EXPECT_EQ(editor.toPlainText(), "SELECT"); // not while the work runs
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(editor.toPlainText(), "SELECT XYZ");
    SetDialogs(std::move(previous));
}

TEST(QtDialogs, ClosingTheWindowDuringWorkCancelsItAndClosesWithoutAReport)
{
    auto previous = SetDialogs(MakeQtDialogs());
    QWidget window;
    window.show();
    QApplication::setActiveWindow(&window);
    QStringList boxes; // any box that comes up is noted and closed
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxes << box->text();
            box->done(0);
        }
    });
    watcher.start(20);
    {
        TWork work("Running the query");
        TWorker worker;
        // The statement runs until the close has come, in its first second.
        std::promise<void> closed;
        QTimer::singleShot(100, [&] {
            window.close();
            closed.set_value();
        });
        try {
            // The driver fails a statement it was asked to cancel.
            worker.Run(work, [done = closed.get_future().share()] {
                done.wait();
                throw EDBEngineError("Operation cancelled");
            });
            ADD_FAILURE() << "the work was not cancelled";
        } catch (const EOperationCancelled& e) {
            EXPECT_TRUE(window.isVisible()); // not while the handler still runs
            ShowErrorReport(e);              // as the handler does
        }
    }
    for (int i = 0; i < 20 && window.isVisible(); ++i) QTest::qWait(20);
    EXPECT_FALSE(window.isVisible()); // closed once the handler was back
    EXPECT_EQ(boxes, QStringList{});  // and no report under the close's question
    // Later failures are reported as ever.
    ShowErrorReport(EOperationCancelled());
    EXPECT_EQ(boxes, QStringList{QStringLiteral("EOperationCancelled: The operation was cancelled.")});
    SetDialogs(std::move(previous));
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
