// The tabs of a batch's result sets above the grid, through the window
// against the test server: what the grid, the navigator, the copy commands
// and the status line show follows the tab on show.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>
#include <QtTest/QTest>

#include "platform/qt_text.h"
#include "query_window/export_fixture.h"
#include "query_window/status_line.h"

namespace {

class ResultTabs : public ExportTest {
protected:
    QTabBar& Tabs() { return *form().findChild<QTabBar*>(QStringLiteral("tabResults")); }
    std::string Rows() { return FromQ(form().statusLine->Rows()->text()); }
    // The key as the user presses it, wherever the focus is.
    void Press(Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key, Qt::ControlModifier); }
    // The grid's rows as the copy command puts them on the clipboard.
    std::string CopiedRows()
    {
        QGuiApplication::clipboard()->clear();
        form().dbgVarSel->CopyAllRows();
        return FromQ(QGuiApplication::clipboard()->text());
    }
};

TEST_F(ResultTabs, TwoResultsGiveTwoTabsAndTheKeysStepThroughThem)
{
    ConnectToDemo("select id from customers where id < 3 order by id\r\n"
                  "select name, city from customers where id in (1, 3) order by id");
    ShowActive();
    form().memVarSel->setFocus();
    ASSERT_FALSE(Tabs().isHidden());
    ASSERT_EQ(Tabs().count(), 2);
    EXPECT_EQ(Tabs().currentIndex(), 0);
    EXPECT_EQ(CopiedRows(), "id\r\n1\r\n2");
    EXPECT_EQ(Rows(), "2 rows (all)");

    Press(Qt::Key_PageDown);
    EXPECT_EQ(Tabs().currentIndex(), 1);
    EXPECT_EQ(Grid().columnCount(), 2);
    EXPECT_EQ(GridText(1, 0), "Smith; Jones & Co");
    EXPECT_EQ(CopiedRows(), "name\tcity\r\nJosé Müller\tZürich\r\nSmith; Jones & Co\tLondon");
    // The navigator moves through the result on show.
    form().dbnVarSel->Button(3)->click();
    EXPECT_EQ(DM1->qryVarSel.Fields(1).AsString(), "London");
    Press(Qt::Key_PageDown); // the last: it stays
    EXPECT_EQ(Tabs().currentIndex(), 1);

    DM1->qryVarSel.First();
    Press(Qt::Key_PageUp);
    EXPECT_EQ(Tabs().currentIndex(), 0);
    EXPECT_EQ(GridText(1, 0), "2");
    // Each result keeps its current record.
    DM1->qryVarSel.Next();
    Press(Qt::Key_PageDown);
    EXPECT_EQ(DM1->qryVarSel.RecNo(), 0);
    Press(Qt::Key_PageUp);
    EXPECT_EQ(DM1->qryVarSel.RecNo(), 1);
    EXPECT_EQ(form().dbgVarSel->currentIndex().row(), 1);
    Tabs().setCurrentIndex(1); // a click on the tab
    EXPECT_EQ(GridText(0, 1), "Zürich");
    EXPECT_TRUE(dialogs->MessageTexts().empty()) << Shown();

    // One result: the window as ever, without tabs.
    Run("select id from customers where id = 1");
    EXPECT_TRUE(Tabs().isHidden());
    EXPECT_EQ(Tabs().count(), 0);
    EXPECT_EQ(GridText(0, 0), "1");
}

TEST_F(ResultTabs, TheKeyReadsALargeFirstResultToItsEndBeforeTheNext)
{
    ConnectToDemo("select n from numbers where n <= 3000 order by n\r\nprint 'between'\r\nselect 7 as seven");
    ShowActive();
    // What follows the first result is not known before its end: no tabs yet.
    EXPECT_TRUE(Tabs().isHidden());
    EXPECT_EQ(Rows(), "128 rows fetched so far");
    Press(Qt::Key_PageDown);
    ASSERT_FALSE(Tabs().isHidden());
    EXPECT_EQ(Tabs().count(), 2);
    EXPECT_EQ(Tabs().currentIndex(), 1);
    EXPECT_EQ(GridText(0, 0), "7");
    EXPECT_EQ(Rows(), "1 row (all)");
    EXPECT_EQ(FromQ(form().statusLine->LastMessage()->text()), "Messages (1): between");
    Press(Qt::Key_PageUp);
    EXPECT_EQ(Rows(), "3000 rows (all)");
    EXPECT_EQ(Grid().rowCount(), 3000);
    EXPECT_EQ(GridText(2999, 0), "3000");
}

TEST_F(ResultTabs, ACancelWhileTheFirstIsReadToItsEndKeepsItsRowsOnShow)
{
    TdsTestServer::Options o;
    o.demo = true;
    o.extraArgs = {"--stall-on", "numbers", "--stall-after-rows", "1000", "--stall-answers-cancel"};
    TdsTestServer server(o);
    ShowResult(server, "demo", "select n from numbers order by n\r\nselect 7 as seven");
    ShowActive();
    dialogs->cancelWorkWhen = [&server](const TWork&) { return server.LogText().find(" STALL ") != std::string::npos; };
    Press(Qt::Key_PageDown);
    dialogs->cancelWorkWhen = nullptr;
    EXPECT_EQ(dialogs->MessageTexts(),
              std::vector<std::string>{"The operation was cancelled; the rows fetched so far are kept."});
    const long long sent = server.RowsSentWhole("stall");
    EXPECT_EQ(Rows(), std::to_string(sent) + " rows (cancelled)");
    EXPECT_EQ(Grid().rowCount(), sent);
    EXPECT_TRUE(Tabs().isHidden()); // the next result was never reached
    dialogs->Clear();
    Press(Qt::Key_PageDown); // nothing more is asked for
    EXPECT_TRUE(dialogs->MessageTexts().empty()) << Shown();
    EXPECT_EQ(GridText(0, 0), "1");
}

} // namespace
