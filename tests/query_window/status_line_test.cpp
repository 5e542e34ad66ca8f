// The status line, the Messages window and the error's line, through the
// window against the test server.
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QtTest/QTest>

#include "query_window/messages_window.h"
#include "query_window/run_history.h"
#include "query_window/status_line.h"
#include "support/tds_server.h"
#include "support/window_fixture.h"

namespace {

// One server serves the whole test process: the local static is built at the first call, and later
// calls return the same object, so the tests here share it.
TdsTestServer& Server()
{
    // The lambda runs at once, so the options are complete before the constructor reads them.
    static TdsTestServer server([] {
        TdsTestServer::Options o;
        o.demo = true;
        o.extraArgs = {"--database", "test=:memory:"};
        return o;
    }());
    return server;
}

class StatusLineTest : public WindowTest {
protected:
    // The base goes first because form() and dialogs are used right after it. The login answer
    // must be queued before the click, since a prompt with no answer waiting counts as refused. A
    // failed ASSERT in SetUp keeps the test body from running without a connection.
    void SetUp() override
    {
        WindowTest::SetUp();
        form().cbSrvName->setEditText(QString::fromStdString(Server().ServerName()));
        form().cbDBName->setEditText(QStringLiteral("demo"));
        dialogs->AnswerLogin(std::pair<std::string, std::string>{"velmora", "Secret-1"});
        form().bConnectClick();
        ASSERT_TRUE(DM1->DB1.Connected());
    }
    void Execute(const char* sql)
    {
        form().SetEditorText(sql);
        form().bExQueryClick();
    }
    TStatusLine& status() { return *form().statusLine; }
    QString Rows() { return status().Rows()->text(); }
};

TEST_F(StatusLineTest, RowsTimeAndWhomTheConnectionIsWith)
{
    EXPECT_EQ(status().Connection()->text().toStdString(),
              "Server: " + Server().ServerName() + "   Database: demo   User: velmora");
    Execute("SELECT n FROM numbers WHERE n <= 3000 ORDER BY n\r\nSELECT 1\r\nPRINT 'done'");
    EXPECT_EQ(Rows(), "128 rows fetched so far");
    EXPECT_TRUE(status().Time()->text().startsWith("Time: ")) << status().Time()->text().toStdString();
    EXPECT_TRUE(status().LastMessage()->isHidden()); // the first result has not ended yet
    DM1->qryVarSel.Last();
    EXPECT_EQ(Rows(), "3000 rows (all)");
    ASSERT_FALSE(status().LastMessage()->isHidden());
    EXPECT_EQ(status().LastMessage()->text(), "Messages (1): done");
    status().LastMessage()->click();
    ASSERT_TRUE(status().Messages()->isVisible());
    EXPECT_EQ(status().Messages()->Text()->toPlainText(), "done");

    // However long a message, the status line never widens the window.
    Execute("PRINT 'a message far longer than the status line has room for, as server messages can be, "
            "naming objects and values one after the other'\r\nSELECT 1 AS a");
    EXPECT_LE(status().minimumSizeHint().width(), 724 - 8);
    EXPECT_LE(form().minimumSizeHint().width(), 724 - 8);

    // The next statement's messages replace them, also in the open window.
    Execute("PRINT 'one'\r\nSELECT 1 AS a");
    EXPECT_EQ(Rows(), "1 row (all)");
    EXPECT_EQ(status().Messages()->Text()->toPlainText(), "one");

    form().bConnectClick(); // Disconnect
    EXPECT_EQ(status().Connection()->text(), "Not connected");
    EXPECT_EQ(status().Connection()->toolTip(), "");
    EXPECT_EQ(Rows(), "");
}

TEST_F(StatusLineTest, EscClosesTheMessagesWindow)
{
    ShowActive();
    Execute("PRINT 'hello'\r\nSELECT 1 AS a");
    status().LastMessage()->click();
    TMessagesWindow& box = *status().Messages();
    ASSERT_TRUE(box.isVisible());
    QTest::keyClick(box.Text(), Qt::Key_Escape);
    EXPECT_FALSE(box.isVisible());
}

TEST_F(StatusLineTest, AStatementWithoutResultSetShowsItsRowsBeforeTheReport)
{
    Execute("CREATE TABLE IF NOT EXISTS seen (k int)");
    QString atReport;
    // Reads the row count at the moment a dialog comes up; a check after Execute could not tell
    // which of the two came first. It is set after the CREATE, so atReport comes from the next
    // batch alone.
    dialogs->onShow = [&](const ScriptedDialogs::Shown&) { atReport = Rows(); };
    // Three rows go in and the UPDATE changes the two with k above 1, so the status line adds up
    // to 5, while the last message speaks of the UPDATE's 2 only.
    Execute("INSERT INTO seen VALUES (1), (2), (3)\r\nUPDATE seen SET k = 0 WHERE k > 1");
    EXPECT_EQ(atReport, "5 rows affected");
    EXPECT_EQ(dialogs->MessageTexts().back(), "ENoResultSet: Error creating cursor handle.");
    EXPECT_EQ(status().LastMessage()->text(), "Messages (2): (2 rows affected)");
}

// Each Execute is kept with what the status line said, as the server got it.
TEST_F(StatusLineTest, EachStatementRunIsKeptInTheHistory)
{
    const std::size_t before = TRunHistory(TRunHistory::DefaultPath()).Records().size();
    Execute("SELECT n FROM numbers WHERE n <= 3 ORDER BY n");
    DM1->qryVarSel.Last();
    Execute("SELECT nothing FROM nowhere");
    TRunHistory history(TRunHistory::DefaultPath());
    ASSERT_EQ(history.Records().size(), before + 2);
    const TRunRecord& ok = history.Records()[before];
    const TRunRecord& failed = history.Records()[before + 1];
    for (const TRunRecord* r : {&ok, &failed}) {
        QString logged = QString::fromStdString(r->sql); // as the server's log writes it
        logged.replace("\r", "\\r").replace("\n", "\\n");
        EXPECT_NE(Server().LogText().find("SQL " + logged.toStdString() + "\n"), std::string::npos) << r->sql;
        EXPECT_EQ(r->server, Server().ServerName());
        EXPECT_EQ(r->database, "demo");
        EXPECT_EQ(r->at.size(), 19u) << r->at;
    }
    EXPECT_EQ(ok.sql, "SELECT n FROM numbers WHERE n <= 3 ORDER BY n\r\n"); // each line ends in CR LF when sent
    EXPECT_EQ(ok.rows, "3 rows (all)"); // the whole result came with the first block
    EXPECT_FALSE(ok.failed);
    EXPECT_TRUE(failed.failed);
}

TEST_F(StatusLineTest, TheErrorsLineIsMarkedUntilTheNextEdit)
{
    // clang-format off
    const struct {
        const char* sql;
        const char* report;
        int line; // 0: none marked
    } cases[] = {
        {"\r\n\r\nSELECT * FROM missing", "EDBEngineError: Invalid object name 'missing'..", 3},
        {"\r\nSELECT *\r\nFROM nowhere\r\n", "EDBEngineError: Invalid object name 'nowhere'..", 2},
        {"SELECT :id", "EDatabaseError: qryVarSel: Field 'id' is of an unknown type.", 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        dialogs->Clear();
        Execute(c.sql);
        EXPECT_EQ(dialogs->MessageTexts().back(), c.report); // as it stands
        EXPECT_EQ(form().memVarSel->MarkedLine(), c.line);
        if (c.line) {
            EXPECT_EQ(form().memVarSel->textCursor().blockNumber(), c.line - 1);
        }
    }
    // Behind a result, the error is the last of the messages; the result stays.
    dialogs->Clear();
    Execute("SELECT 1 AS a\r\n\r\nSELECT * FROM missing");
    EXPECT_TRUE(dialogs->MessageTexts().empty());
    EXPECT_EQ(status().LastMessage()->text(), "Messages (1): Error at line 3: Invalid object name 'missing'.");
    EXPECT_EQ(Rows(), "1 row (all)");
    Execute("SELECT * FROM missing");
    ASSERT_EQ(form().memVarSel->MarkedLine(), 1);
    form().memVarSel->moveCursor(QTextCursor::End);
    EXPECT_EQ(form().memVarSel->MarkedLine(), 1); // moving is no edit
    form().memVarSel->insertPlainText(QStringLiteral(" x"));
    EXPECT_EQ(form().memVarSel->MarkedLine(), 0);
    EXPECT_TRUE(form().memVarSel->extraSelections().isEmpty());
}

TEST_F(StatusLineTest, F5RunsTheSelectionAndItsErrorsLineIsTheEditors)
{
    ShowActive();
    TSqlEditor& editor = *form().memVarSel;
    const std::string text = std::string("SELECT 1 AS a WHERE 1 = :one\r\n"
                                         "SELECT 2 AS b; SELECT 3 AS c\r\n"
                                         "SELECT * FROM missing\r\n"
                                         "SELECT '") +
                             '\0' + "' AS d";
    // clang-format off
    const struct {
        int from, fromColumn, to, toColumn; // lines 1-based; a column of -1 is the line's end
        const char* report;                 // nullptr: none
        int marked;
        const char* ran;                    // what the server logged as sent (breaks escaped)
    } cases[] = {
        {2, 0, 2, -1, nullptr, 0, "SQL SELECT 2 AS b; SELECT 3 AS c\\r\\n"},
        // the check for markers sees what runs only
        {1, 0, 1, -1, "EDatabaseError: qryVarSel: Field 'one' is of an unknown type.", 0, nullptr},
        {1, 0, 1, 13, nullptr, 0, "SQL SELECT 1 AS a\\r\\n"},
        // the server's line 2 of the selection is the editor's line 3 (no
        // result comes before the error, which then stands as a report)
        {2, -1, 3, -1, "EDBEngineError: Invalid object name 'missing'..", 3,
         "SQL \\r\\nSELECT * FROM missing\\r\\n"},
        // a line the report names itself, as it stands
        {3, 0, 4, -1, "EDatabaseError: qryVarSel: The SQL text cannot be passed to the driver: "
                      "it holds a NUL character (line 2).", 4, nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "lines " << c.from << " to " << c.to);
        form().SetEditorText(text);
        const QTextBlock first = editor.document()->findBlockByNumber(c.from - 1);
        QTextCursor select(first);
        select.setPosition(first.position() + (c.fromColumn < 0 ? first.length() - 1 : c.fromColumn));
        const QTextBlock last = editor.document()->findBlockByNumber(c.to - 1);
        select.setPosition(last.position() + (c.toColumn < 0 ? last.length() - 1 : c.toColumn),
                           QTextCursor::KeepAnchor);
        editor.setTextCursor(select);
        dialogs->Clear();
        const std::size_t logged = Server().LogText().size();
        QTest::keyClick(&editor, Qt::Key_F5);
        const std::string sent = Server().LogText().substr(logged);
        if (c.report) {
            ASSERT_EQ(dialogs->MessageTexts().size(), 1u);
            EXPECT_EQ(dialogs->MessageTexts()[0], c.report);
        } else {
            EXPECT_TRUE(dialogs->MessageTexts().empty()) << dialogs->MessageTexts()[0];
            EXPECT_TRUE(DM1->qryVarSel.Active());
        }
        EXPECT_EQ(editor.MarkedLine(), c.marked);
        if (c.marked) {
            EXPECT_EQ(editor.textCursor().blockNumber(), c.marked - 1);
        }
        if (c.ran) {
            EXPECT_NE(sent.find(c.ran), std::string::npos) << sent;
        }
        EXPECT_EQ(sent.find("SELECT 1 AS a WHERE 1 = "), std::string::npos) << sent; // never the whole text
    }
}

} // namespace
