// Connecting, disconnecting and running statements through the window,
// against the test server over the real ODBC driver.
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "name_lists/IniFunc.h"
#include "platform/widgets/dbgrid.h"
#include "support/tds_server.h"
#include "support/window_fixture.h"
#include "query_window/status_line.h"

namespace {

// A file that cannot be opened also reads as an empty string, so a comparison with "" holds for a
// list never written as well as for an empty one.
std::string ReadFile(const std::string& path)
{
    // Binary mode leaves line ends as they are stored, which the comparisons with "\r\n" depend
    // on.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One server for the whole program: a database "shop" in a file, filled at start.
class Shop {
public:
    Shop()
    {
        // The process id keeps test programs running at the same time out of each other's folder.
        dir_ = std::filesystem::temp_directory_path() / ("velmora-connect-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const auto init = (dir_ / "init.sql").string();
        // The stream is a temporary that closes at the end of this statement, so the whole script
        // is on disk before the server is started with its path.
        std::ofstream(init) << "CREATE TABLE items (id INT, name NVARCHAR(40), price DECIMAL(12,4));\n"
                               "INSERT INTO items VALUES (1, 'tea', 2.5), (2, 'coffee', NULL), (3, 'milk', 0.99);\n"
                               "CREATE TABLE empty_one (id INT, note VARCHAR(10));\n";
        TdsTestServer::Options o;
        o.extraArgs = {"--database", "shop=" + (dir_ / "shop.db").string(), "--init", "shop=" + init};
        server_ = std::make_unique<TdsTestServer>(o);
    }
    ~Shop() { std::filesystem::remove_all(dir_); }
    TdsTestServer& server() { return *server_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<TdsTestServer> server_;
};

// Built at the first call and kept until the program ends. What one test changes in the tables,
// such as the renamed item 1, is therefore still there for the tests that run after it.
Shop& SharedShop()
{
    static Shop shop;
    return shop;
}

class ConnectTest : public WindowTest {
protected:
    TdsTestServer& server() { return SharedShop().server(); }

    // Types the names and clicks Connect, answering the login prompt.
    void Connect(const std::string& server, const std::string& database,
                 std::optional<std::pair<std::string, std::string>> login = std::pair<std::string, std::string>{
                     "velmora", "Secret-1"})
    {
        // setEditText fills only the edit line and adds no entry to the drop-down list, so an
        // entry found there later was put in by the window.
        form().cbSrvName->setEditText(QString::fromStdString(server));
        form().cbDBName->setEditText(QString::fromStdString(database));
        // The answer has to be in place before the click, because the prompt comes up while
        // bConnectClick runs. A login of nullopt stands for a cancelled prompt.
        dialogs->AnswerLogin(std::move(login));
        form().bConnectClick();
    }
    void ConnectToShop() { Connect(server().ServerName(), "shop"); }

    // Replaces the whole editor text and calls the handler directly, so it runs even while the
    // button is disabled.
    void Execute(const std::string& sql)
    {
        form().memVarSel->setPlainText(QString::fromStdString(sql));
        form().bExQueryClick();
    }

    // The button's text and the three enabled states must change together: connected means
    // "Disconnect", Execute enabled and both name boxes locked.
    void ExpectConnectedLook(bool connected)
    {
        EXPECT_EQ(form().bConnect->text(), connected ? QLatin1String("Disconnect") : QLatin1String("Connect"));
        EXPECT_EQ(form().bExQuery->isEnabled(), connected);
        EXPECT_EQ(form().cbSrvName->isEnabled(), !connected);
        EXPECT_EQ(form().cbDBName->isEnabled(), !connected);
    }

    std::vector<std::string> Reports() { return dialogs->MessageTexts(); }
    QAbstractItemModel* grid() { return form().dbgVarSel->model(); }
};

} // namespace

TEST_F(ConnectTest, ConnectRemembersNewNamesAndDisconnectEmptiesTheGrid)
{
    ConnectToShop();
    // The streamed text is evaluated only when the assertion fails, so front() is never called on
    // an empty list.
    ASSERT_TRUE(Reports().empty()) << Reports().front();
    ExpectConnectedLook(true);
    // The list holds prompts and messages alike, so a size of one means the login prompt and
    // nothing else.
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].kind, ScriptedDialogs::Shown::Kind::Login);
    EXPECT_EQ(dialogs->shown[0].databaseName, "shop");
    EXPECT_EQ(ReadFile(ListFolder() + "servers.ini"), server().ServerName() + "\r\n");
    EXPECT_EQ(ReadFile(ListFolder() + "dbnames.ini"), "shop\r\n");
    EXPECT_EQ(form().cbSrvName->count(), 1);
    EXPECT_EQ(form().cbSrvName->currentText().toStdString(), server().ServerName());

    Execute("select id, name from items order by id");
    ASSERT_NE(grid(), nullptr);
    EXPECT_EQ(grid()->rowCount(), 3);

    form().bConnectClick(); // Disconnect
    ExpectConnectedLook(false);
    EXPECT_FALSE(DM1->DB1.Connected());
    EXPECT_FALSE(DM1->qryVarSel.Active());
    // Disconnecting takes the rows away but leaves the grid a model to ask.
    EXPECT_EQ(grid()->rowCount(), 0);

    // The same names in other letter case are not remembered twice.
    Connect(server().ServerName(), "SHOP");
    ExpectConnectedLook(true);
    EXPECT_EQ(ReadFile(ListFolder() + "dbnames.ini"), "shop\r\n");
    // The box keeps the letter case just typed, while the file keeps that of the first entry.
    EXPECT_EQ(form().cbDBName->currentText(), QLatin1String("SHOP"));
}

TEST_F(ConnectTest, RefusedOrCancelledLoginLeavesTheWindowNotConnected)
{
    Connect(server().ServerName(), "shop", std::pair<std::string, std::string>{"velmora", "wrong"});
    ExpectConnectedLook(false);
    ASSERT_EQ(Reports().size(), 1u);
    // the server's message, then what the driver adds
    EXPECT_EQ(Reports()[0].rfind("EDBEngineError: Login failed for user 'velmora'.", 0), 0u) << Reports()[0];

    // Starts the counts and indexes afresh, so the checks below see only the next attempt.
    dialogs->Clear();
    Connect(server().ServerName(), "shop", std::nullopt);
    ExpectConnectedLook(false);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0], "EDatabaseError: Cannot connect to database 'shop'.");
    // The refused user name was still remembered for the next prompt.
    ASSERT_EQ(dialogs->shown.size(), 2u);
    // The prompt comes first and the report second, so index 0 is the prompt.
    EXPECT_EQ(dialogs->shown[0].initialUser, "velmora");

    dialogs->Clear();
    // The default login is the one that works, which leaves the database name as the cause of the
    // failure.
    Connect(server().ServerName(), "nosuchdb");
    ExpectConnectedLook(false);
    ASSERT_EQ(Reports().size(), 1u);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(Reports()[0].rfind("EDBEngineError: ", 0), 0u) << Reports()[0];

    // Nothing was remembered.
    EXPECT_EQ(ReadFile(ListFolder() + "servers.ini"), "");
}

TEST_F(ConnectTest, EmptyNamesShowTheirMessageAndNoPrompt)
{
    // With both names empty only the server is reported, so its check comes before the database's.
    Connect("", "", std::nullopt);
    ExpectConnectedLook(false);
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].text, "Server not defined !");
    dialogs->Clear();
    Connect("somewhere", "", std::nullopt);
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].text, "DataBase not defined !");
}

TEST_F(ConnectTest, NamesThatTryToAddAttributesNeverReachTheDriverAsAttributes)
{
    // A server name holding ";Driver=..." is data: the connect fails, no
    // other driver or server is tried, and nothing is remembered. It is
    // refused before the login prompt.
    Connect("127.0.0.1;Driver=x", "shop", std::nullopt);
    ExpectConnectedLook(false);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0], "EDBEngineError: Cannot reach server '127.0.0.1;Driver=x': Unknown host.");
    // The one entry is the report itself, which shows that no prompt came up.
    EXPECT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(ReadFile(ListFolder() + "servers.ini"), "");

    // A password with ; and } is refused by the server, never split.
    dialogs->Clear();
    // Cut at the semicolon, this would begin with the password that works. The brace in the next
    // one matters because ODBC ends a quoted value with it.
    Connect(server().ServerName(), "shop", std::pair<std::string, std::string>{"velmora", "Secret-1;PWD=x"});
    ExpectConnectedLook(false);
    ASSERT_EQ(Reports().size(), 1u);
    dialogs->Clear();
    Connect(server().ServerName(), "shop", std::pair<std::string, std::string>{"velmora", "a}b;c"});
    ExpectConnectedLook(false);
    ASSERT_EQ(Reports().size(), 1u);
}

TEST_F(ConnectTest, ExecuteShowsRowsOrReportsWithTheGridLeftEmpty)
{
    ConnectToShop();
    ASSERT_TRUE(Reports().empty());

    // A result without rows is still a result: the columns appear and nothing is reported.
    Execute("select * from empty_one");
    EXPECT_TRUE(Reports().empty());
    ASSERT_EQ(grid()->columnCount(), 2);
    EXPECT_EQ(grid()->headerData(1, Qt::Horizontal).toString(), QLatin1String("note"));
    EXPECT_EQ(grid()->rowCount(), 0);

    struct Case {
        const char* sql;
        const char* report; // prefix of the one report
    } cases[] = {
        {"update items set name = 'green tea' where id = 1", "ENoResultSet: Error creating cursor handle."},
        {"   ", "ENoResultSet: Error creating cursor handle."},
        {"select * from items where id = :id", "EDatabaseError: qryVarSel: Field 'id' is of an unknown type."},
        {"select * from nosuchtable", "EDBEngineError: Invalid object name 'nosuchtable'.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // Puts a row in the grid first, so that finding it empty afterwards is the work of the
        // failing statement and not a leftover.
        Execute("select 1 as one");
        dialogs->Clear();
        Execute(c.sql);
        ASSERT_EQ(Reports().size(), 1u);
        EXPECT_EQ(Reports()[0], c.report);
        EXPECT_FALSE(DM1->qryVarSel.Active());
        EXPECT_EQ(grid()->rowCount(), 0);
        ExpectConnectedLook(true);
    }
    // The update ran and stayed: autocommit.
    dialogs->Clear();
    Execute("select name from items where id = 1");
    ASSERT_TRUE(Reports().empty());
    EXPECT_EQ(DM1->qryVarSel.Fields(0).AsString(), "green tea");
    // The marker never reached the server; a doubled colon goes as one.
    EXPECT_EQ(server().LogText().find(":id"), std::string::npos);
    // Outside quotes "::x" reaches the server as ":x", while inside a literal both colons stay.
    Execute("select '::kept' as a, 1 as b where 1 = 1 or ::x = 1");
    EXPECT_NE(server().LogText().find("or :x = 1"), std::string::npos);
    EXPECT_NE(server().LogText().find("'::kept'"), std::string::npos);
}

TEST_F(ConnectTest, AConnectionThatDiedLooksNotConnectedAndTheNextConnectWorks)
{
    // The server ends the connection after 50 rows: the report names the
    // failure, and the next click is Connect.
    TdsTestServer::Options o;
    // The row limit would disturb the other tests, so this server is separate, with its database
    // in memory.
    o.extraArgs = {"--database", "test=:memory:", "--fail-after-rows", "50"};
    TdsTestServer dying(o);
    Connect(dying.ServerName(), "test");
    ExpectConnectedLook(true);
    // Counts from 1 to 500 without needing a table, ten times the 50 rows after which the server
    // gives up.
    Execute("WITH c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 500) SELECT n FROM c");
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(Reports()[0].starts_with("EDBEngineError: ")) << Reports()[0];
    ExpectConnectedLook(false);

    dialogs->Clear();
    // The same handler connects and disconnects, so this succeeds only if the window had noticed
    // the loss.
    Connect(dying.ServerName(), "test");
    EXPECT_TRUE(Reports().empty()) << Reports()[0];
    ExpectConnectedLook(true);
    Execute("select 7 as x");
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(DM1->qryVarSel.Fields(0).AsString(), "7");
}

// The first Execute that finds the connection gone gives the window the look
// Disconnect gives it, with the driver's words in the report and the status
// line: a server killed while the connection was idle, or one whose reset or
// unreadable packet ends the statement's result.
TEST_F(ConnectTest, TheFirstExecuteThatFindsTheConnectionGoneShowsItNotConnected)
{
    const struct {
        const char* name;
        std::vector<std::string> fault; // after the one row of the statement
        const char* words;
    } cases[] = {
        {"killed while idle", {}, "Unexpected EOF from the server"},
        {"reset", {"--fail-after-rows", "1", "--fail-how", "reset"}, "Unexpected EOF from the server"},
        {"bad packet",
         {"--fail-after-rows", "1", "--fail-how", "bad-packet"},
         "The connection to the server was lost, or the server sent data that could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TdsTestServer::Options o;
        o.extraArgs = {"--database", "test=:memory:"};
        o.extraArgs.insert(o.extraArgs.end(), c.fault.begin(), c.fault.end());
        TdsTestServer dying(o);
        Connect(dying.ServerName(), "test");
        ExpectConnectedLook(true);
        if (c.fault.empty()) dying.Stop(SIGKILL);
        dialogs->Clear();
        Execute("select 1 as x");
        ASSERT_EQ(Reports(), std::vector<std::string>{"EDBEngineError: " + std::string(c.words) + "."});
        ExpectConnectedLook(false);
        EXPECT_EQ(form().statusLine->Connection()->text(), QLatin1String("Not connected"));
        // FreeTDS gives its socket's failures as warnings, so with or without "Error: ".
        const std::string line = form().statusLine->LastMessage()->text().toStdString();
        EXPECT_TRUE(line.starts_with("Messages (1): ") && line.ends_with(c.words)) << line;
        EXPECT_EQ(grid()->rowCount(), 0);
    }
}

TEST_F(ConnectTest, EmptyTextIsNotAQuery)
{
    ConnectToShop();
    // Really empty text stops at this message, unlike the blanks in the test above, which end in
    // ENoResultSet.
    form().memVarSel->clear();
    form().bNewQry->setFocus();
    form().bExQueryClick();
    // The login prompt is already in the list, so the message is looked up at the back.
    ASSERT_EQ(dialogs->shown.back().text, "The query is not defined!");
    EXPECT_EQ(dialogs->shown.back().caption, "Error");
}

TEST_F(ConnectTest, NavigatorAndGridShareTheCurrentRecord)
{
    ConnectToShop();
    Execute("select id from items order by id");
    auto& q = DM1->qryVarSel;
    EXPECT_EQ(q.RecNo(), 0);
    // First the query moves and the grid follows, then the other way round. Both count from 0, so
    // the last of three rows is 2, and row 1 holds id 2.
    q.Last();
    EXPECT_EQ(form().dbgVarSel->currentIndex().row(), 2);
    form().dbgVarSel->setCurrentIndex(grid()->index(1, 0));
    EXPECT_EQ(q.RecNo(), 1);
    EXPECT_EQ(q.Fields(0).AsString(), "2");
}
