// The Qt message boxes show every text as it is given: server messages, file
// names and SQL often hold '<' and '&', and must never be read as markup.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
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

// A NUL shows as the sign for it, and the rest of the text follows.
TEST(QtDialogs, AHugeMessageScrollsInABoxThatStaysOnTheScreen)
{
    auto dialogs = MakeQtDialogs();
    const std::string lines = [] {
        std::string many;
        for (int i = 0; i < 2000; ++i) many += "Line " + std::to_string(i) + " of a server message\n";
        return many;
    }();
    std::string words;
    while (words.size() < 30000) words += "word" + std::to_string(words.size()) + " ";
    const std::string nul("before\0after", 12);
    struct Case {
        std::string text;
        QString shown;
        bool scrolls;
    } cases[] = {
        {"Invalid object name 'x'.", QStringLiteral("Invalid object name 'x'."), false},
        {std::string(27017, 'w'), QString(27017, QLatin1Char('w')), true}, // one long line
        {lines, ToQ(lines), true},
        {words, ToQ(words), true},
        {nul, QStringLiteral("before\u2400after"), false},
        {nul + words, QStringLiteral("before\u2400after") + ToQ(words), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        bool looked = false;
        QTimer look; // once the box is up
        QObject::connect(&look, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            look.stop();
            const QRect screen = box->screen()->availableGeometry();
            EXPECT_TRUE(screen.contains(box->frameGeometry())) << "box " << box->frameGeometry().height();
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            EXPECT_TRUE(box->rect().contains(QRect(ok->mapTo(box, QPoint(0, 0)), ok->size()))) << "OK in the box";
            EXPECT_TRUE(ok->isVisible());
            EXPECT_EQ(box->text(), c.shown); // the whole text
            auto* view = box->findChild<QPlainTextEdit*>(QStringLiteral("qt_msgbox_text"));
            EXPECT_EQ(view != nullptr, c.scrolls);
            if (view) {
                EXPECT_EQ(view->toPlainText(), c.shown);
                EXPECT_TRUE(view->isVisible());
                EXPECT_GT(view->verticalScrollBar()->maximum(), 0) << "nothing to scroll";
            }
            looked = true;
            ok->click();
        });
        look.start(10);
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

// Whatever asks for the close, the work it came in is cancelled without a
// report; the window closes once the handler is back, or, at the session's
// end, its question is asked at once and the session closes the window.
TEST(QtDialogs, ACloseRequestDuringWorkCancelsItAndClosesWithoutAReport)
{
    // Esc in the progress window is Cancel only: reported, the window stays.
    enum class From { Window, ProgressWindow, SessionEnd, EscInProgressWindow };
    for (const From from : {From::Window, From::ProgressWindow, From::SessionEnd, From::EscInProgressWindow}) {
        SCOPED_TRACE(static_cast<int>(from));
        auto previous = SetDialogs(MakeQtDialogs());
        QWidget window;
        window.show();
        QApplication::setActiveWindow(&window);
        QStringList boxes; // any box that comes up is noted and answered with Esc, as a user does
        QTimer watcher;
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                boxes << box->text();
                QTest::keyClick(box, Qt::Key_Escape);
            }
        });
        watcher.start(20);
        bool modalProgress = true;
        QTimer request; // once the work is waited for, or its progress window is up
        QObject::connect(&request, &QTimer::timeout, [&] {
            QDialog* progress = nullptr;
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->objectName() == QStringLiteral("frmProgress") && top->isVisible())
                    progress = qobject_cast<QDialog*>(top);
            if ((from == From::ProgressWindow || from == From::EscInProgressWindow) && !progress) return;
            request.stop();
            if (progress) modalProgress = progress->isModal();
            if (from == From::Window) window.close();
            if (from == From::ProgressWindow) { // Alt+F4 reaches the window in front, as the window system's close
                QCloseEvent close;
                QCoreApplication::sendEvent(progress->windowHandle(), &close);
            }
            if (from == From::EscInProgressWindow) QTest::keyClick(progress, Qt::Key_Escape);
            if (from == From::SessionEnd) {
                Dialogs().EndWorkForSessionEnd();
                ShowMessage("Do you want to save the changes you made to query ?", "Velmora", MsgIcon::Question,
                            MsgButtons::YesNo);
            }
        });
        request.start(10);
        {
            TWork work("Running the query");
            TWorker worker;
            try {
                // The driver fails a statement it was asked to cancel.
                worker.Run(work, [&work] {
                    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    while (!work.CancelRequested() && std::chrono::steady_clock::now() < end)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    throw EDBEngineError("Operation cancelled");
                });
                ADD_FAILURE() << "the work was not cancelled";
            } catch (const EOperationCancelled& e) {
                EXPECT_TRUE(window.isVisible()); // not while the handler still runs
                ShowErrorReport(e);              // as the handler does
            }
        }
        const bool closes = from == From::Window || from == From::ProgressWindow;
        for (int i = 0; i < 50 && (window.isVisible() == closes || Dialogs().WindowClosing()); ++i) QTest::qWait(20);
        EXPECT_EQ(window.isVisible(), !closes);
        // No report; a box shown over the work takes its keys.
        const QStringList shown =
            from == From::SessionEnd
                ? QStringList{QStringLiteral("Do you want to save the changes you made to query ?")}
            : from == From::EscInProgressWindow
                ? QStringList{QStringLiteral("EOperationCancelled: The operation was cancelled.")}
                : QStringList{};
        EXPECT_EQ(boxes, shown);
        // The window system drops a close of a window that a modal one blocks.
        if (from == From::ProgressWindow) {
            EXPECT_FALSE(modalProgress);
        }
        // Later failures are reported as ever.
        boxes.clear();
        ShowErrorReport(EOperationCancelled());
        EXPECT_EQ(boxes, QStringList{QStringLiteral("EOperationCancelled: The operation was cancelled.")});
        SetDialogs(std::move(previous));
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
