// Ctrl+Space in the window against the test server: the catalogue is read
// only when completion first wants it, never in the way of the user's
// statements, and the list offers what fits where the cursor is.
#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>
#include <fstream>

#include "query_window/status_line.h"
#include "support/tds_server.h"
#include "support/window_fixture.h"

namespace {

TdsTestServer::Options Demo(std::vector<std::string> extraArgs = {})
{
    TdsTestServer::Options o;
    o.demo = true;
    o.extraArgs = std::move(extraArgs);
    return o;
}

const std::vector<std::string> kStallOnCatalogue = {"--stall-after-rows", "0", "--stall-on", "INFORMATION_SCHEMA"};

class CompletionTest : public WindowTest {
protected:
    void Connect(const TdsTestServer& server)
    {
        ShowActive();
        form().cbSrvName->setEditText(QString::fromStdString(server.ServerName()));
        form().cbDBName->setEditText(QStringLiteral("demo"));
        dialogs->AnswerLogin(std::pair<std::string, std::string>{"velmora", "Secret-1"});
        form().bConnectClick();
        ASSERT_TRUE(DM1->DB1.Connected());
        editor().setFocus();
    }
    TSqlEditor& editor() { return *form().memVarSel; }
    // The text with the cursor at its "|", then Ctrl+Space.
    void CtrlSpaceAt(const char* withCursor)
    {
        QString text = QString::fromUtf8(withCursor);
        const auto at = text.indexOf(QLatin1Char('|'));
        editor().setPlainText(text.remove(at, 1));
        QTextCursor c = editor().textCursor();
        c.setPosition(static_cast<int>(at));
        editor().setTextCursor(c);
        QTest::keyClick(&editor(), Qt::Key_Space, Qt::ControlModifier);
    }
    QCompleter* Shown()
    {
        auto* c = editor().findChild<QCompleter*>();
        return c && c->popup()->isVisible() ? c : nullptr;
    }
    // The list as it shows, once it is up.
    std::string Listed()
    {
        for (int i = 0; i < 1000 && !Shown(); ++i) QTest::qWait(10);
        if (!Shown()) return "(no list)";
        QStringList names;
        for (int r = 0; r < Shown()->completionCount(); ++r)
            names.append(Shown()->completionModel()->index(r, 0).data().toString());
        return names.join(QLatin1Char(',')).toStdString();
    }
    void Execute(const char* sql)
    {
        form().SetEditorText(sql);
        form().bExQueryClick();
    }
    QString Rows() { return form().statusLine->Rows()->text(); }
    static int Count(const std::string& hay, const std::string& needle)
    {
        int n = 0;
        for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
        return n;
    }
    static void WaitForLog(const TdsTestServer& server, const std::string& what)
    {
        for (int i = 0; i < 1000 && server.LogText().find(what) == std::string::npos; ++i) QTest::qWait(10);
        ASSERT_NE(server.LogText().find(what), std::string::npos) << server.LogText();
    }
};

TEST_F(CompletionTest, TheFirstStatementOnAServerSlowOnTheCatalogueGoesStraightOut)
{
    TdsTestServer server(Demo(kStallOnCatalogue));
    Connect(server);
    Execute("SELECT 1 AS a");
    EXPECT_EQ(Rows(), "1 row (all)");
    const std::string log = server.LogText();
    EXPECT_NE(log.find("SELECT 1 AS a"), std::string::npos) << log;
    EXPECT_EQ(log.find("INFORMATION_SCHEMA"), std::string::npos) << log;
    Execute("SELECT 2 AS b");
    EXPECT_EQ(Rows(), "1 row (all)");
    EXPECT_TRUE(DM1->DB1.Connected());
    EXPECT_TRUE(dialogs->MessageTexts().empty());
}

TEST_F(CompletionTest, CtrlSpaceOnAServerThatNeverAnswersTheCatalogueLeavesTheWindowAlone)
{
    TdsTestServer server(Demo(kStallOnCatalogue));
    Connect(server);
    CtrlSpaceAt("SELECT * FROM cu|");
    WaitForLog(server, "STALL");
    // the window goes on: typing, another Ctrl+Space that sends nothing more
    QTest::keyClicks(&editor(), QStringLiteral("st"));
    EXPECT_EQ(editor().toPlainText().toStdString(), "SELECT * FROM cust");
    QTest::keyClick(&editor(), Qt::Key_Space, Qt::ControlModifier);
    // The read gives up, as a server that answers not even the cancel is
    // given up: the server sees its client go.
    WaitForLog(server, "client left a stalled reply");
    EXPECT_EQ(Count(server.LogText(), "INFORMATION_SCHEMA.COLUMNS"), 1) << server.LogText();
    EXPECT_EQ(Shown(), nullptr);
    EXPECT_TRUE(dialogs->MessageTexts().empty());
}

TEST_F(CompletionTest, AStatementRunStopsAReadOfTheCatalogueAtOnce)
{
    TdsTestServer server(
        Demo({"--stall-after-rows", "0", "--stall-on", "INFORMATION_SCHEMA", "--stall-answers-cancel"}));
    Connect(server);
    CtrlSpaceAt("SELECT * FROM cu|");
    WaitForLog(server, "STALL");
    Execute("SELECT 2 AS b");
    EXPECT_EQ(Rows(), "1 row (all)");
    EXPECT_EQ(DM1->qryVarSel.Fields(0).AsString(), "2");
    const std::string log = server.LogText();
    const auto attention = log.find("ATTENTION");
    ASSERT_NE(attention, std::string::npos) << log;
    EXPECT_LT(attention, log.find("SELECT 2 AS b")) << log;
    EXPECT_TRUE(DM1->DB1.Connected());
    EXPECT_TRUE(dialogs->MessageTexts().empty());
    EXPECT_EQ(Shown(), nullptr); // the list of a stopped read never comes
}

// The demo with a view and a table whose names need brackets.
std::string ViewAndOddTable()
{
    const std::string path = testing::TempDir() + "completion_view.sql";
    std::ofstream(path) << "CREATE VIEW spent AS SELECT customer_id, SUM(total) AS amount FROM orders GROUP BY "
                           "customer_id\nGO\nCREATE TABLE [Order Notes] ([the note] NVARCHAR(50))\n";
    return "demo=" + path;
}

TEST_F(CompletionTest, TablesAfterFromColumnsOfTheAliasAfterItsDot)
{
    TdsTestServer server(Demo({"--init", ViewAndOddTable()}));
    Connect(server);
    // The tables and the view (none of their columns), read at this first Ctrl+Space.
    CtrlSpaceAt("SELECT * FROM |");
    ASSERT_EQ(Listed(), "customers,numbers,Order Notes,order_lines,orders,products,spent");
    QTest::keyClick(Shown()->popup(), Qt::Key_Escape);
    CtrlSpaceAt("SELECT s.| FROM spent s");
    ASSERT_EQ(Listed(), "amount,customer_id");
    CtrlSpaceAt("SELECT n.| FROM [Order Notes] n");
    ASSERT_EQ(Listed(), "the note");
    QTest::keyClick(Shown()->popup(), Qt::Key_Return);
    EXPECT_EQ(editor().toPlainText().toStdString(), "SELECT n.[the note] FROM [Order Notes] n");
    // narrowed as one types, Esc closes it
    CtrlSpaceAt("SELECT * FROM |");
    QTest::keyClicks(Shown()->popup(), QStringLiteral("ORD"));
    EXPECT_EQ(Listed(), "Order Notes,order_lines,orders");
    QTest::keyClicks(Shown()->popup(), QStringLiteral("ers"));
    ASSERT_EQ(Listed(), "orders");
    QTest::keyClick(Shown()->popup(), Qt::Key_Escape);
    EXPECT_EQ(Shown(), nullptr);
    EXPECT_EQ(editor().toPlainText().toStdString(), "SELECT * FROM ORDers");
    // a letter that fits nothing closes it too
    CtrlSpaceAt("SELECT * FROM |");
    QTest::keyClicks(Shown()->popup(), QStringLiteral("x"));
    EXPECT_EQ(Shown(), nullptr);

    CtrlSpaceAt("SELECT o.| FROM customers c JOIN orders o ON o.customer_id = c.id");
    EXPECT_EQ(Listed(), "comment,customer_id,delivery_window,id,ordered_at,shipped_at,status,total");
    QTest::keyClicks(Shown()->popup(), QStringLiteral("sh"));
    QTest::keyClick(Shown()->popup(), Qt::Key_Return);
    EXPECT_EQ(editor().toPlainText().toStdString(),
              "SELECT o.shipped_at FROM customers c JOIN orders o ON o.customer_id = c.id");
    CtrlSpaceAt("SELECT * FROM order_lines WHERE li|");
    EXPECT_EQ(Listed(), "line_no,line_total");
    EXPECT_EQ(Count(server.LogText(), "INFORMATION_SCHEMA.COLUMNS"), 1) << "read once for the connection";

    // Disconnected, nothing is offered.
    form().bConnectClick();
    CtrlSpaceAt("SELECT * FROM |");
    EXPECT_EQ(Shown(), nullptr);
}

TEST_F(CompletionTest, ANamesReadThatFailsIsTriedAgainAtTheNextCtrlSpace)
{
    // a database whose catalogue the server cannot give: no list, no report
    TdsTestServer server(
        Demo({"--stall-after-rows", "0", "--stall-on", "INFORMATION_SCHEMA", "--stall-answers-cancel"}));
    Connect(server);
    CtrlSpaceAt("SELECT * FROM |");
    WaitForLog(server, "STALL");
    Execute("SELECT 3 AS c"); // stops it
    CtrlSpaceAt("SELECT * FROM |");
    for (int i = 0; i < 1000 && Count(server.LogText(), "STALL") < 2; ++i) QTest::qWait(10);
    EXPECT_EQ(Count(server.LogText(), "INFORMATION_SCHEMA.COLUMNS"), 2) << server.LogText();
    EXPECT_TRUE(dialogs->MessageTexts().empty());
}

} // namespace
