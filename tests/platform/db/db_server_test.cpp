// The engine against the TDS test server through unixODBC and FreeTDS.
#include <algorithm>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <sql.h>
#include <sqlext.h>

#include "platform/db/db.h"
#include "platform/db/valuetext.h"
#include "platform/exceptions.h"
#include "support/scripted_dialogs.h"
#include "platform/text.h"
#include "platform/work.h"
#include "support/test_db_session.h"
#include "support/tds_server.h"

namespace {

// A statement without a result set: it runs, then the open fails.
void Exec(TestDbSession& e, std::string_view sql)
{
    try {
        e.Run(sql);
        ADD_FAILURE() << "a result set from " << sql;
    } catch (const ENoResultSet& x) {
        EXPECT_EQ(x.Message(), "Error creating cursor handle");
    }
}

// A loopback port that takes connections and never answers.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    // "127.0.0.1,PORT"; empty when no port could be taken.
    std::string ServerName() const { return port_ ? "127.0.0.1," + std::to_string(port_) : ""; }

private:
    int fd_;
    int port_ = 0;
};

// Cyrillic and a euro sign, in UTF-8 as the login prompt gives them.
const std::string kCyrillicUser = "\xD0\xBF\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB7\xD0\xBE\xD0\xB2\xD0\xB0\xD1\x82\xD0\xB5\xD0"
                                  "\xBB\xD1\x8C\xE2\x82\xAC"; // пользователь€
const std::string kCyrillicPassword = "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\xE2\x82\xAC"; // пароль€
const std::string kCyrillicDb = "\xD0\xB1\xD0\xB0\xD0\xB7\xD0\xB0\xE2\x82\xAC";                       // база€

class DbServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TdsTestServer::Options o;
        o.users = {"velmora:Secret-1", "semi:a;b",  "brace:x}y",
                   "open:{ab",         "both:p;w}", kCyrillicUser + ":" + kCyrillicPassword};
        o.extraArgs = {"--database", "test=:memory:", "--database", kCyrillicDb + "=:memory:"};
        server_ = std::make_unique<TdsTestServer>(o);
    }
    static void TearDownTestSuite() { server_.reset(); }
    static std::string Server() { return server_->ServerName(); }
    static int Count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
    static std::unique_ptr<TdsTestServer> server_;
};
std::unique_ptr<TdsTestServer> DbServer::server_;

TEST_F(DbServer, LoginPromptRemembersTheUserAndForgetsNothingOnCancel)
{
    TestDbSession e;
    e.Connect(Server(), "test", As("velmora", "Secret-1"));
    EXPECT_TRUE(e.db.Connected());
    ASSERT_EQ(e.dialogs->shown.size(), 1u);
    EXPECT_EQ(e.dialogs->shown[0].databaseName, "test");
    EXPECT_EQ(e.dialogs->shown[0].initialUser, "");
    e.db.SetConnected(false);
    EXPECT_FALSE(e.db.Connected());

    // A refused login still remembers the user name it was given.
    EXPECT_EQ(FailureOf<EDBEngineError>([&] { e.Connect(Server(), "test", As("nobody", "x")); }),
              "EDBEngineError: Login failed for user 'nobody'.\nUnable to connect to data source");
    EXPECT_EQ(e.dialogs->shown.back().initialUser, "velmora");
    EXPECT_FALSE(e.db.Connected());

    // Cancel: the database's name in the failure, the user name kept.
    EXPECT_EQ(FailureOf<EDatabaseError>([&] { e.Connect(Server(), "test", std::nullopt); }),
              "EDatabaseError: Cannot connect to database 'test'");
    EXPECT_EQ(e.dialogs->shown.back().initialUser, "nobody");
    e.Connect(Server(), "test", As("velmora", "Secret-1"));
    EXPECT_EQ(e.dialogs->shown.back().initialUser, "nobody");
    EXPECT_TRUE(e.db.Connected());
    EXPECT_EQ(server_->LogText().find("Secret-1"), std::string::npos);
}

TEST_F(DbServer, ConnectFailuresAreReadable)
{
    TestDbSession e;
    const std::string unknownDb =
        FailureOf<EDBEngineError>([&] { e.Connect(Server(), "nosuchdb", As("velmora", "Secret-1")); });
    EXPECT_NE(unknownDb.find("Cannot open database \"nosuchdb\" requested by the login."), std::string::npos)
        << unknownDb;
    EXPECT_EQ(unknownDb.find("[FreeTDS]"), std::string::npos) << unknownDb;

    // Nothing listens on port 1 of this machine.
    EXPECT_NE(FailureOf<EDBEngineError>([&] { e.Connect("127.0.0.1,1", "test", As("velmora", "x")); }), "no failure");

    // A server that takes the connection and never answers: bounded by the login timeout.
    const SilentListener silent;
    ASSERT_FALSE(silent.ServerName().empty());
    e.db.LoginTimeoutSeconds = 1;
    const std::string timedOut =
        FailureOf<EDBEngineError>([&] { e.Connect(silent.ServerName(), "test", As("velmora", "x")); });
    EXPECT_NE(timedOut.find("Timeout expired"), std::string::npos) << timedOut;
}

// The driver's records travel with the failure beside its message: the
// server's error numbers, the SQLSTATEs the driver gives them, their texts.
TEST_F(DbServer, FailuresKeepTheDriversRecords)
{
    struct Case {
        const char* what;
        std::function<void(TestDbSession&)> fail;
        int native;
        const char* sqlState;
        const char* text;
    };
    const Case cases[] = {
        {"refused login", [&](TestDbSession& e) { e.Connect(Server(), "test", As("nobody", "x")); }, 18456, "42000",
         "Login failed for user 'nobody'."},
        {"unknown database", [&](TestDbSession& e) { e.Connect(Server(), "nosuchdb", As("velmora", "Secret-1")); },
         4060, "42000", "Cannot open database \"nosuchdb\" requested by the login. The login failed."},
        {"unknown table",
         [&](TestDbSession& e) {
             e.Connect(Server(), "test", As("velmora", "Secret-1"));
             e.Run("SELECT * FROM missing");
         },
         208, "42S02", "Invalid object name 'missing'."},
    };
    for (const Case& c : cases) {
        TestDbSession e;
        try {
            c.fail(e);
            ADD_FAILURE() << c.what << ": no failure";
            continue;
        } catch (const EDBEngineError& x) {
            std::string message;
            const TDBError* server = nullptr;
            for (const TDBError& r : x.Errors()) {
                if (r.NativeError == c.native) server = &r;
                if (message.find(r.Message) == std::string::npos) message += (message.empty() ? "" : "\n") + r.Message;
            }
            ASSERT_NE(server, nullptr) << c.what << ": " << x.Message();
            EXPECT_EQ(server->SQLState, c.sqlState) << c.what;
            EXPECT_EQ(server->Message, c.text) << c.what;
            // The message is made of the records' texts, as before.
            EXPECT_EQ(x.Message(), message) << c.what;
        }
    }
}

TEST_F(DbServer, NamesAndPasswordsReachTheDriverAsData)
{
    // Passwords that would need braces in a connection string, or hold a
    // brace: the driver never sees them, so any of them reaches the server.
    for (const auto& [user, password] :
         {std::pair{"semi", "a;b"}, {"brace", "x}y"}, {"open", "{ab"}, {"both", "p;w}"}}) {
        TestDbSession e;
        e.Connect(Server(), "test", As(user, password));
        EXPECT_TRUE(e.db.Connected()) << user;
    }
    TestDbSession e;
    // A server name trying to name another driver stays one host name.
    {
        // Refused before the login prompt.
        TestDbSession bad;
        const std::string injected =
            FailureOf<EDBEngineError>([&] { bad.Connect("127.0.0.1;Driver=x", "test", As("velmora", "x")); });
        EXPECT_NE(injected.find("Unknown host"), std::string::npos) << injected;
        EXPECT_TRUE(bad.dialogs->shown.empty());
    }

    // What cannot be written unambiguously is refused before anything is sent.
    const int logins = Count(server_->LogText(), " LOGIN ");
    EXPECT_NE(FailureOf<EDatabaseError>([&] { e.Connect(Server(), "{te}st", As("velmora", "x")); }), "no failure");
    EXPECT_EQ(Count(server_->LogText(), " LOGIN "), logins);

    // The other server name forms.
    e.Connect("tcp:" + Server(), "test", As("velmora", "Secret-1"));
    EXPECT_TRUE(e.db.Connected());
}

TEST_F(DbServer, SelectNavigateAndNoRows)
{
    TestDbSession e;
    e.Connect(Server(), "test", As("velmora", "Secret-1"));
    Exec(e, "CREATE TABLE people (id int, name nvarchar(20))\n"
            "INSERT INTO people VALUES (1, N'Anna')\nINSERT INTO people VALUES (2, N'Boris')\n"
            "INSERT INTO people VALUES (3, NULL)");
    EXPECT_FALSE(e.q.Active());

    e.Run("SELECT id, name FROM people ORDER BY id");
    ASSERT_TRUE(e.q.Active());
    ASSERT_EQ(e.q.FieldCount(), 2);
    EXPECT_EQ(e.q.Fields(0).FieldName(), "id");
    EXPECT_EQ(e.q.Fields(0).DataType(), TFieldType::ftInteger);
    EXPECT_EQ(e.q.Fields(1).FieldName(), "name");
    EXPECT_EQ(e.q.Fields(1).DataType(), TFieldType::ftString);
    EXPECT_FALSE(e.q.IsEmpty());
    EXPECT_TRUE(e.q.AllFetched()); // a small result is complete after the first block

    // The positions and flags of a walk there and back.
    struct Step {
        const char* move;
        int recNo;
        bool bof, eof;
        const char* record;
    } steps[] = {
        {"open", 0, true, false, "1|Anna"},     {"next", 1, false, false, "2|Boris"},
        {"next", 2, false, false, "3|"},        {"next", 2, false, true, "3|"},
        {"prior", 1, false, false, "2|Boris"},  {"first", 0, true, false, "1|Anna"},
        {"prior", 0, true, false, "1|Anna"},    {"last", 2, false, true, "3|"},
        {"moveto", 1, false, false, "2|Boris"}, {"moveto9", 2, false, true, "3|"},
    };
    for (const auto& st : steps) {
        const std::string m = st.move;
        if (m == "next") e.q.Next();
        if (m == "prior") e.q.Prior();
        if (m == "first") e.q.First();
        if (m == "last") e.q.Last();
        if (m == "moveto") e.q.MoveTo(1);
        if (m == "moveto9") e.q.MoveTo(9);
        EXPECT_EQ(e.q.RecNo(), st.recNo) << m;
        EXPECT_EQ(e.q.Bof(), st.bof) << m;
        EXPECT_EQ(e.q.Eof(), st.eof) << m;
        EXPECT_EQ(e.Record(), st.record) << m;
    }
    EXPECT_TRUE(e.q.Fields(1).IsNull());
    EXPECT_EQ(e.q.CellText(0, 1), "Anna"); // any cached row, the record stays
    EXPECT_EQ(e.q.RecNo(), 2);

    // No rows: the fields are there, the data set is empty.
    e.Run("SELECT id, name FROM people WHERE id > 100");
    EXPECT_TRUE(e.q.Active());
    EXPECT_EQ(e.q.FieldCount(), 2);
    EXPECT_TRUE(e.q.IsEmpty());
    EXPECT_TRUE(e.q.Bof());
    EXPECT_TRUE(e.q.Eof());
    EXPECT_EQ(e.q.RecNo(), -1);
    e.q.Next();
    EXPECT_EQ(e.Record(), "|");

    e.q.Close();
    EXPECT_TRUE(e.q.IsEmpty());
    EXPECT_EQ(e.q.FieldCount(), 0);
}

TEST_F(DbServer, StatementsWithoutResultSetRunAndKeepTheirChange)
{
    TestDbSession e;
    e.Connect(Server(), "test", As("velmora", "Secret-1"));
    Exec(e, "CREATE TABLE counters (k int, v int)\nINSERT INTO counters VALUES (1, 10)");
    Exec(e, "UPDATE counters SET v = 11 WHERE k = 1");
    Exec(e, "UPDATE counters SET v = 12 WHERE k = 99"); // no row changed
    Exec(e, "   ");                                     // blanks go to the server too
    e.Run("SELECT v FROM counters");
    EXPECT_EQ(e.Record(), "11");
    // Row counts ahead of the first result set are passed over.
    e.Run("UPDATE counters SET v = v + 1\nSELECT v AS after FROM counters");
    EXPECT_EQ(e.q.Fields(0).FieldName(), "after");
    EXPECT_EQ(e.Record(), "12");
    // A server error in a later statement of the batch.
    const std::string err =
        FailureOf<EDBEngineError>([&] { e.Run("UPDATE counters SET v = 0\nSELECT * FROM missing"); });
    EXPECT_EQ(err, "EDBEngineError: Invalid object name 'missing'.");
    EXPECT_FALSE(e.q.Active());
    e.Run("SELECT v FROM counters");
    EXPECT_EQ(e.Record(), "0");

    // Committed on its own: another connection sees it.
    TestDbSession other;
    other.Connect(Server(), "test", As("velmora", "Secret-1"));
    other.Run("SELECT v FROM counters");
    EXPECT_EQ(other.Record(), "0");
}

TEST_F(DbServer, MarkersStopBeforeTheServerAndDoubledColonsGoAsOne)
{
    TestDbSession e;
    e.Connect(Server(), "test", As("velmora", "Secret-1"));
    const int batches = Count(server_->LogText(), "SQL");
    EXPECT_EQ(FailureOf<EDatabaseError>([&] { e.Run("SELECT 1 AS x WHERE 1 = :id"); }),
              "EDatabaseError: qryVarSel: Field 'id' is of an unknown type");
    EXPECT_EQ(Count(server_->LogText(), "SQL"), batches);
    EXPECT_EQ(server_->LogText().find("= ?"), std::string::npos);

    e.Run("SELECT ':id' AS x -- ::marker");
    EXPECT_EQ(e.Record(), ":id");
    EXPECT_NE(server_->LogText().find("-- :marker"), std::string::npos);
    EXPECT_EQ(server_->LogText().find("::marker"), std::string::npos);
}

TEST_F(DbServer, NonAsciiUserPasswordAndDatabaseReachTheServerAsTyped)
{
    TestDbSession e;
    e.Connect(Server(), kCyrillicDb, As(kCyrillicUser, kCyrillicPassword));
    ASSERT_TRUE(e.db.Connected());
    e.Run("SELECT 1 AS one");
    EXPECT_EQ(e.Record(), "1");
    EXPECT_NE(server_->LogText().find("LOGIN user=" + kCyrillicUser + " database=" + kCyrillicDb + " "),
              std::string::npos)
        << server_->LogText();
    e.db.SetConnected(false);

    // One character off is still refused.
    const std::string wrong = kCyrillicPassword.substr(0, kCyrillicPassword.size() - 3) + "\xC2\xA3"; // £ for €
    EXPECT_EQ(FailureOf<EDBEngineError>([&] { e.Connect(Server(), kCyrillicDb, As(kCyrillicUser, wrong)); }),
              "EDBEngineError: Login failed for user '" + kCyrillicUser + "'.\nUnable to connect to data source");
    // Bytes that are no text cannot be carried: refused before the driver.
    const int logins = Count(server_->LogText(), " LOGIN ");
    EXPECT_EQ(FailureOf<EDatabaseError>([&] { e.Connect(Server(), kCyrillicDb, As("\xFF" + kCyrillicUser, "x")); }),
              "EDatabaseError: The user name cannot be passed to the driver: it is not valid UTF-8 text");
    EXPECT_EQ(Count(server_->LogText(), " LOGIN "), logins);

    // FreeTDS's own tsql logs in with the same three.
    const ProgramOutcome tsql = RunProgram({"tsql", "-H", "127.0.0.1", "-p", std::to_string(server_->Port()), "-U",
                                            kCyrillicUser, "-P", kCyrillicPassword, "-D", kCyrillicDb},
                                           "select 1 as one\ngo\nexit\n");
    EXPECT_EQ(tsql.status, 0) << tsql.output;
    EXPECT_EQ(tsql.output.find("Login failed"), std::string::npos) << tsql.output;
}

TEST_F(DbServer, NulInTheTextIsRefusedBeforeAnythingIsSent)
{
    using namespace std::string_literals;
    TestDbSession e;
    e.Connect(Server(), "test", As("velmora", "Secret-1"));
    Exec(e, "CREATE TABLE nul_rows (id int)\nINSERT INTO nul_rows VALUES (1)\nINSERT INTO nul_rows VALUES (2)");
    const int batches = Count(server_->LogText(), "SQL");
    // The driver would stop at the NUL and delete every row; in a literal
    // or a comment it would cut the statement just the same.
    for (const auto& [sql, line] : {std::pair{"DELETE FROM nul_rows\0 WHERE id = 1"s, 1},
                                    std::pair{"SELECT 'a\0b' AS x"s, 1}, std::pair{"SELECT 1 AS x\n-- \0\n"s, 2}}) {
        EXPECT_EQ(FailureOf<EDatabaseError>([&] { e.Run(sql); }),
                  "EDatabaseError: qryVarSel: The SQL text cannot be passed to the driver: it holds a NUL character "
                  "(line " +
                      std::to_string(line) + ")");
        EXPECT_FALSE(e.q.Active());
    }
    EXPECT_EQ(Count(server_->LogText(), "SQL"), batches);
    e.Run("SELECT COUNT(*) AS n FROM nul_rows");
    EXPECT_EQ(e.Record(), "2");
}

TEST_F(DbServer, TemporaryTablesLastBetweenExecutes)
{
    TestDbSession e;
    e.Connect(Server(), "test", As("velmora", "Secret-1"));
    Exec(e, "CREATE TABLE #scratch (n int)\nINSERT INTO #scratch VALUES (7)");
    e.Run("SELECT n FROM #scratch");
    EXPECT_EQ(e.Record(), "7");
}

TEST_F(DbServer, DisconnectClosesTheQuery)
{
    TestDbSession e;
    e.Connect(Server(), "test", As("velmora", "Secret-1"));
    e.Run("SELECT 1 AS one");
    e.db.SetConnected(false);
    EXPECT_FALSE(e.q.Active());
    EXPECT_FALSE(e.q.Prepared());
    EXPECT_NE(FailureOf<EDatabaseError>([&] { e.q.Open(); }), "no failure");
}

TEST_F(DbServer, EveryColumnTypeHasItsText)
{
    TestDbSession e;
    e.Connect(Server(), "test", As("velmora", "Secret-1"));
    struct Col {
        const char* type;
        const char* value; // SQL literal
        TFieldType kind;
        const char* text;
    } cols[] = {
        {"bit", "1", TFieldType::ftBoolean, "True"},
        {"tinyint", "255", TFieldType::ftSmallint, "255"},
        {"smallint", "-32768", TFieldType::ftSmallint, "-32768"},
        {"int", "-2147483648", TFieldType::ftInteger, "-2147483648"},
        {"bigint", "9223372036854775807", TFieldType::ftLargeint, "9223372036854775807"},
        {"real", "0.1", TFieldType::ftFloat, "0.1"},
        {"float", "0.000015", TFieldType::ftFloat, "1.5E-5"},
        {"money", "-123456789012.3456", TFieldType::ftCurrency, "-123456789012.346"},
        {"smallmoney", "12.5", TFieldType::ftCurrency, "12.5"},
        // every digit of a decimal stays
        {"decimal(38,10)", "-1234567890123456789012345678.0123456789", TFieldType::ftBCD,
         "-1234567890123456789012345678.0123456789"},
        {"numeric(10,2)", "0.5", TFieldType::ftBCD, "0.5"},
        {"date", "'0099-02-03'", TFieldType::ftDate, "02/03/0099"},
        {"time", "'13:45:07.1234567'", TFieldType::ftTime, "13:45:07"},
        {"datetime", "'2001-02-03 00:00:00'", TFieldType::ftDateTime, "02/03/2001"},
        {"datetime2", "'2001-02-03 04:05:06.789'", TFieldType::ftDateTime, "02/03/2001 04:05:06"},
        {"smalldatetime", "'2001-02-03 04:05:00'", TFieldType::ftDateTime, "02/03/2001 04:05:00"},
        {"char(5)", "'ab'", TFieldType::ftString, "ab   "},
        {"varchar(20)", "' a b '", TFieldType::ftString, " a b "},
        {"nchar(3)", "N'\xD0\x96'", TFieldType::ftString, "\xD0\x96  "},
        {"nvarchar(20)", "N'caf\xC3\xA9 \xE2\x82\xAC'", TFieldType::ftString, "caf\xC3\xA9 \xE2\x82\xAC"},
        {"varchar(max)", "'line1\r\nline2'", TFieldType::ftMemo, "line1\r\nline2"},
        {"nvarchar(max)", "N'\xD0\x96\xD0\x96'", TFieldType::ftMemo, "\xD0\x96\xD0\x96"},
        {"text", "'t'", TFieldType::ftMemo, "t"},
        {"ntext", "N'nt'", TFieldType::ftMemo, "nt"},
        {"binary(4)", "0x00FF", TFieldType::ftBytes, std::string_view("\x00\xFF\x00\x00", 4).data()},
        {"varbinary(8)", "0x410042", TFieldType::ftBytes,
         std::string_view("A\x00"
                          "B",
                          3)
             .data()},
        {"varbinary(max)", "0x4142", TFieldType::ftBlob, "AB"},
        {"image", "0x43", TFieldType::ftBlob, "C"},
        {"uniqueidentifier", "'6F9619FF-8B86-D011-B42D-00C04FC964FF'", TFieldType::ftGuid,
         "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
    };
    std::string create = "CREATE TABLE alltypes (";
    std::string values = "INSERT INTO alltypes VALUES (";
    std::string nulls = "INSERT INTO alltypes VALUES (";
    int i = 0;
    for (const auto& c : cols) {
        const std::string sep = i ? ", " : "";
        create += sep + "c" + std::to_string(i) + " " + c.type;
        values += sep + c.value;
        nulls += sep + "NULL";
        ++i;
    }
    Exec(e, create + ")\n" + values + ")\n" + nulls + ")");
    e.Run("SELECT * FROM alltypes");
    ASSERT_EQ(e.q.FieldCount(), static_cast<int>(std::size(cols)));
    i = 0;
    for (const auto& c : cols) {
        EXPECT_EQ(e.q.Fields(i).DataType(), c.kind) << c.type;
        const std::size_t len =
            c.kind == TFieldType::ftBytes ? (std::string_view(c.type) == "binary(4)" ? 4 : 3) : std::strlen(c.text);
        EXPECT_EQ(e.q.CellText(0, i), std::string(c.text, len)) << c.type;
        EXPECT_TRUE(e.q.CellIsNull(1, i)) << c.type;
        EXPECT_EQ(e.q.CellText(1, i), "") << c.type;
        ++i;
    }
}

// The driver's own text of each value of a result's first row (SQL_C_CHAR,
// as a plain ODBC client asks for it), on a connection of its own.
std::vector<std::string> DriversTexts(int port, const std::string& sql)
{
    struct Handle {
        SQLSMALLINT type;
        SQLHANDLE h = SQL_NULL_HANDLE;
        Handle(SQLSMALLINT t, SQLHANDLE parent) : type(t) { SQLAllocHandle(t, parent, &h); }
        ~Handle() { SQLFreeHandle(type, h); }
    };
    Handle env(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
    SQLSetEnvAttr(env.h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    Handle dbc(SQL_HANDLE_DBC, env.h);
    std::string cs = "DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=" + std::to_string(port) +
                     ";DATABASE=test;UID=velmora;PWD=Secret-1;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=require";
    std::vector<std::string> texts;
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc.h, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0,
                                        nullptr, SQL_DRIVER_NOPROMPT)))
        return texts;
    {
        Handle st(SQL_HANDLE_STMT, dbc.h);
        std::string text = sql;
        SQLSMALLINT cols = 0;
        if (SQL_SUCCEEDED(SQLExecDirect(st.h, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS)) &&
            SQL_SUCCEEDED(SQLNumResultCols(st.h, &cols)) && SQL_SUCCEEDED(SQLFetch(st.h)))
            for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
                char buf[128] = {};
                SQLLEN ind = 0;
                SQLGetData(st.h, c, SQL_C_CHAR, buf, sizeof buf, &ind);
                texts.emplace_back(ind == SQL_NULL_DATA ? "" : buf);
            }
    }
    SQLDisconnect(dbc.h);
    return texts;
}

// Decimals are fetched in the driver's binary form and their text made by
// the engine: every precision and scale, sign, zero and fraction must read
// as the driver's own text of the value does, in the grid and in a large
// object's result (fetched a row at a time) alike.
TEST_F(DbServer, DecimalsReadAsTheDriversOwnText)
{
    TestDbSession e;
    e.Connect(Server(), "test", As("velmora", "Secret-1"));
    const std::pair<const char*, const char*> cols[] = {
        {"decimal(38,10)", "-12345.1234567891"},
        {"numeric(10,2)", "0.05"},
        {"numeric(10,2)", "-0.5"},
        {"numeric(10,2)", "0"},
        {"decimal(5,0)", "-99999"},
        {"decimal(5,0)", "0"},
        {"decimal(18,4)", "123456789.5"},
        {"decimal(9,9)", "0.000000001"},
        {"decimal(38,0)", "123456789012345"},
        {"decimal(19,2)", "-99999999999.99"},
        {"numeric(28,6)", "1"},
    };
    std::string create = "CREATE TABLE decimals (", values = "INSERT INTO decimals VALUES (";
    for (std::size_t i = 0; i < std::size(cols); ++i) {
        create += (i ? ", c" : "c") + std::to_string(i) + " " + cols[i].first;
        values += (i ? ", " : "") + std::string(cols[i].second);
    }
    Exec(e, create + ", memo ntext)\n" + values + ", N'm')");
    std::vector<std::string> columns;
    for (std::size_t i = 0; i < std::size(cols); ++i) columns.push_back("c" + std::to_string(i));
    std::string list;
    for (const auto& c : columns) list += (list.empty() ? "" : ", ") + c;
    const std::vector<std::string> driver = DriversTexts(server_->Port(), "SELECT " + list + " FROM decimals");
    ASSERT_EQ(driver.size(), std::size(cols));
    for (const char* tail : {"", ", memo"}) {
        e.Run("SELECT " + list + tail + " FROM decimals");
        const ValueFormat f = ValueFormat::FromLocale();
        for (std::size_t i = 0; i < std::size(cols); ++i) {
            std::string expected;
            AppendDecimalText(expected, driver[i], f);
            EXPECT_EQ(e.q.CellText(0, static_cast<int>(i)), expected) << cols[i].first << " " << cols[i].second << tail;
        }
    }
}

TEST_F(DbServer, LargeObjectsComeWholeByteForByte)
{
    TestDbSession e;
    e.Connect(Server(), "test", As("velmora", "Secret-1"));
    // Longer than one piece of SQLGetData, with line breaks and characters
    // of several bytes; enough rows for several blocks.
    std::string big;
    for (int i = 0; i < 9000; ++i) big += "line " + std::to_string(i) + " \xC3\xA9\xE2\x82\xAC\r\n";
    Exec(e, "CREATE TABLE notes (id int, body ntext)");
    Exec(e, "INSERT INTO notes VALUES (0, N'" + big + "')");
    std::string rows;
    for (int i = 1; i < 150; ++i)
        rows += "INSERT INTO notes VALUES (" + std::to_string(i) + ", N'n" + std::to_string(i) + "')\n";
    Exec(e, rows);
    e.Run("SELECT id, body FROM notes ORDER BY id");
    EXPECT_EQ(e.q.Fields(1).DataType(), TFieldType::ftMemo);
    EXPECT_LT(e.q.FetchedRows(), 150); // not the whole result at once
    ASSERT_GT(big.size(), 65536u);
    EXPECT_EQ(e.q.Fields(1).AsString(), big);
    e.q.Last();
    EXPECT_EQ(e.q.FetchedRows(), 150);
    EXPECT_EQ(e.Record(), "149|n149");
}

TEST(DbServerDrop, ConnectionLostMidFetchIsAFailureNotACrash)
{
    TdsTestServer::Options o;
    o.extraArgs = {"--database", "test=:memory:", "--fail-after-rows", "500"};
    TdsTestServer server(o);
    TestDbSession e;
    e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
    e.Run("WITH c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5000) SELECT n FROM c");
    EXPECT_EQ(e.Record(), "1");
    const std::string lost = FailureOf<EDBEngineError>([&] { e.q.Last(); });
    EXPECT_NE(lost, "no failure");
    EXPECT_EQ(lost.find("[FreeTDS]"), std::string::npos) << lost;
    // The rows that came stay readable; nothing more is asked for.
    EXPECT_TRUE(e.q.Active());
    EXPECT_TRUE(e.q.AllFetched());
    EXPECT_GE(e.q.FetchedRows(), 1);
    EXPECT_LE(e.q.FetchedRows(), 500);
    e.q.Last();
    EXPECT_EQ(e.Record(), std::to_string(e.q.FetchedRows()));
    // The connection is gone: the next statement fails too, readably.
    EXPECT_NE(FailureOf<EDBEngineError>([&] { e.Run("SELECT 1 AS x"); }), "no failure");
}

TEST(DbServerDrop, ResetBadPacketAndImpossibleLengthSayWhatHappened)
{
    const std::string lostOrUnreadable =
        "EDBEngineError: The connection to the server was lost, or the server sent data that could not be read";
    // The tunnel passes a server's reset on as an end, after every byte
    // that came, so that no row is thrown away: the driver meets an end.
    const std::string ended = "EDBEngineError: Unexpected EOF from the server";
    const struct {
        const char* how;
        std::vector<std::string> failures; // any one of them
    } cases[] = {
        {"reset", {ended}},
        {"bad-packet", {lostOrUnreadable}},
        {"bad-length",
         {"EDBEngineError: The server sent data that could not be read\n"
          "Bad token from the server: Datastream processing out of sync"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        TdsTestServer::Options o;
        o.extraArgs = {"--database", "test=:memory:", "--fail-after-rows", "500", "--fail-how", c.how};
        TdsTestServer server(o);
        TestDbSession e;
        e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
        // A reset may overtake the first rows: the open or the fetch fails.
        const std::string failure = FailureOf<EDBEngineError>([&] {
            e.Run("WITH c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5000) "
                  "SELECT CAST(n AS nvarchar(10)) AS s FROM c");
            e.q.Last();
        });
        EXPECT_NE(std::find(c.failures.begin(), c.failures.end(), failure), c.failures.end()) << failure;
        EXPECT_EQ(FailureOf<EDBEngineError>([&] { e.Run("SELECT 1 AS x"); }),
                  "EDBEngineError: Communication link failure");
    }
}

// A server that goes silent in the middle of a statement: the user's cancel
// ends the wait in bounded time, with or without the server's answer.
class DbStall : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        std::vector<std::string> stall; // test-server switches
        bool serverAnswers;
        const char* outer = nullptr; // work around it, as an export's
    };
    static constexpr const char* kRows =
        "WITH c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5000) SELECT n FROM c /*slow*/";

    // Runs f, which sets off the user's cancel (cancelWorkWhen); the
    // failure's text and the seconds from the cancel to the end (-1: no
    // cancel came).
    static std::pair<std::string, double> Cancelled(TestDbSession& e, const std::function<void()>& f)
    {
        e.dialogs->cancelledAt.reset();
        std::string failure = FailureOf<Exception>(f);
        const auto end = Clock::now();
        e.dialogs->cancelWorkWhen = nullptr;
        const auto at = e.dialogs->cancelledAt;
        return {failure, at ? std::chrono::duration<double>(end - *at).count() : -1.0};
    }
    // Once the server has sent what it will and gone silent.
    static std::function<bool(const TWork&)> Silent(const TdsTestServer& server)
    {
        return [&server](const TWork&) { return server.LogText().find(" STALL ") != std::string::npos; };
    }
    static constexpr double kGrace = std::chrono::duration<double>(TWork::kCancelGrace).count();
};

TEST_F(DbStall, CancelEndsAStalledStatementAndAStalledFetch)
{
    const Case cases[] = {
        {"silent before the first row", {"--stall-after-rows", "0"}, false},
        {"silent after 300 rows, inside an export", {"--stall-after-rows", "300"}, false, "Exporting to x.txt"},
        {"answers the cancel after 300 rows", {"--stall-after-rows", "300", "--stall-answers-cancel"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TdsTestServer::Options o;
        o.extraArgs = {"--database", "test=:memory:", "--stall-on", "/*slow*/"};
        o.extraArgs.insert(o.extraArgs.end(), c.stall.begin(), c.stall.end());
        TdsTestServer server(o);
        TestDbSession e;
        int lostCalls = 0;
        e.db.OnConnectionLost = [&] { ++lostCalls; };
        e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
        // Statements without the chosen text are answered as ever.
        e.Run("SELECT 7 AS x");
        EXPECT_EQ(e.Record(), "7");

        const bool beforeRows = c.stall[1] == "0";
        const auto [failure, seconds] = Cancelled(e, [&] {
            std::optional<TWorkScope> outer;
            if (c.outer) outer.emplace(e.engine.WorkScope(c.outer));
            if (beforeRows) {
                e.dialogs->cancelWorkWhen = Silent(server);
                e.Run(kRows);
            } else {
                e.Run(kRows); // the first block comes with the open
                e.dialogs->cancelWorkWhen = Silent(server);
                e.q.Last(); // the rest stalls
            }
        });
        // The report says what the user has left.
        const std::string kept = "the rows fetched so far are kept";
        const std::string closed = "the server did not answer, so the connection was closed";
        EXPECT_EQ(failure,
                  "EOperationCancelled: The operation was cancelled; " + (c.serverAnswers ? kept
                                                                          : beforeRows    ? closed
                                                                                          : closed + "; " + kept));
        // Bounded: at most the grace for a silent server (generous here: a
        // loaded machine is slow, never stuck).
        EXPECT_GE(seconds, 0.0) << "cancelled";
        EXPECT_LT(seconds, kGrace + 4.0);
        if (c.serverAnswers) {
            // The rows that came stay; the connection goes on.
            EXPECT_TRUE(e.db.Connected());
            EXPECT_TRUE(e.q.Active());
            EXPECT_GE(e.q.FetchedRows(), 128);
            EXPECT_LE(e.q.FetchedRows(), 300);
            e.Run("SELECT 8 AS x");
            EXPECT_EQ(e.Record(), "8");
            EXPECT_EQ(lostCalls, 0);
        } else {
            EXPECT_GE(seconds, kGrace); // the grace was waited out
            // No answer: the connection was dropped; every row the server
            // sent whole stays, in order, and nothing more is asked for.
            EXPECT_FALSE(e.db.Connected());
            EXPECT_EQ(lostCalls, 1);
            EXPECT_EQ(e.q.Active(), !beforeRows);
            if (!beforeRows) {
                const long long sent = server.RowsSentWhole("stall");
                ASSERT_EQ(e.q.FetchedRows(), sent) << server.LogText();
                EXPECT_EQ(e.q.FetchState(), TFetchState::CutByFailure);
                for (e.q.First(); !e.q.Eof(); e.q.Next()) ASSERT_EQ(e.Record(), std::to_string(e.q.RecNo() + 1));
                EXPECT_EQ(e.q.RecNo() + 1, sent);
                e.q.Last();
                EXPECT_EQ(e.Record(), std::to_string(sent));
            }
            // A fresh connect works at once (the window's Connect closes the
            // result first), and its own failures leave it be.
            e.q.Close();
            e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
            e.Run("SELECT 9 AS x");
            EXPECT_EQ(e.Record(), "9");
            EXPECT_NE(FailureOf<EDBEngineError>([&] { e.Run("SELECT x FROM nowhere"); }), "no failure");
            EXPECT_TRUE(e.db.Connected());
            EXPECT_EQ(lostCalls, 1);
        }
        // Work that waited out the grace ran past the progress delay: its
        // progress window named what the user started.
        if (!c.serverAnswers) {
            bool progress = false;
            for (const auto& s : e.dialogs->shown)
                if (s.kind == ScriptedDialogs::Shown::Kind::Progress)
                    progress = progress || s.text == (c.outer      ? c.outer
                                                      : beforeRows ? "Running the query"
                                                                   : "Fetching rows");
            EXPECT_TRUE(progress);
        }
    }
}

TEST_F(DbStall, ClosingAStalledResultIsBoundedToo)
{
    // Rows left unread on a silent server: the close must not wait for good.
    TdsTestServer::Options o;
    o.extraArgs = {"--database", "test=:memory:", "--stall-on", "/*slow*/", "--stall-after-rows", "300"};
    TdsTestServer server(o);
    TestDbSession e;
    e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
    e.Run(kRows);
    EXPECT_EQ(e.Record(), "1");
    e.dialogs->cancelWorkWhen = Silent(server);
    const auto [failure, seconds] = Cancelled(e, [&] { e.q.Close(); });
    EXPECT_EQ(failure, "no failure"); // a close reports nothing
    EXPECT_LT(seconds, kGrace + 4.0);
    EXPECT_FALSE(e.q.Active());
    EXPECT_FALSE(e.db.Connected());
}

TEST_F(DbStall, ACancelledConnectIsLeftBehindAndTheNextOneWorks)
{
    // Takes the connection and never answers: only the login timeout ends it.
    const SilentListener silent;
    ASSERT_FALSE(silent.ServerName().empty());
    TdsTestServer server(TdsTestServer::Options{{"velmora:Secret-1"}, false, {"--database", "test=:memory:"}});
    TestDbSession e;
    e.db.LoginTimeoutSeconds = 3;
    // What is cancelled is the look at the server before the login prompt,
    // so the prompt never shows (and takes no answer).
    // The listener never answers, so the connect still waits whenever the
    // cancel comes: at the first look.
    e.dialogs->cancelWorkWhen = [](const TWork&) { return true; };
    const auto start = Clock::now();
    const auto [failure, seconds] = Cancelled(e, [&] {
        e.Alias(silent.ServerName(), "test");
        e.db.SetConnected(true);
    });
    EXPECT_EQ(failure, "EOperationCancelled: The operation was cancelled");
    EXPECT_EQ(e.dialogs->unanswered, 0);
    EXPECT_GE(seconds, 0.0) << "cancelled";
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.9); // before the login timeout
    EXPECT_FALSE(e.db.Connected());
    // The connect left behind ends by its timeout; the next one then works.
    e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
    e.Run("SELECT 5 AS x");
    EXPECT_EQ(e.Record(), "5");
}

} // namespace
