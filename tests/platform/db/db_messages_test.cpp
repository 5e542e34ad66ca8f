// What the server says besides the rows: messages, row counts and the
// errors of later statements, against the TDS test server.
#include <algorithm>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/db/db.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "support/tds_server.h"
#include "support/test_db_session.h"

namespace {

using Kind = TServerMessage::Kind;

// One message as a line: "info hello", "rows 2", "error@3 text".
std::string Line(const TServerMessage& m)
{
    switch (m.kind) {
    case Kind::Info: return "info " + m.text;
    case Kind::RowsAffected: return "rows " + std::to_string(m.count);
    case Kind::Error: return "error@" + std::to_string(m.line) + " " + m.text;
    }
    return {};
}

// Keeps the order in which the query holds its messages, since the tests compare whole lists and
// not just their contents.
std::vector<std::string> Lines(const TQuery& q)
{
    std::vector<std::string> out;
    for (const auto& m : q.Messages()) out.push_back(Line(m));
    return out;
}

// One server serves the whole suite, while each test gets a session of its own. Whatever a test
// writes to the server can therefore meet the next one, which is why SetUp empties the table.
class DbMessages : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TdsTestServer::Options o;
        o.demo = true;
        o.extraArgs = {"--database", "test=:memory:"};
        server_ = std::make_unique<TdsTestServer>(o);
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override
    {
        e_.Connect(server_->ServerName(), "test", As("velmora", "Secret-1"));
        // The batch does its work although Run throws: without a result set there is no cursor to
        // open, so this failure is the expected outcome. The table is created only if it is
        // missing and then emptied, so each test starts with t present and without rows.
        EXPECT_EQ(FailureOf([&] { e_.Run("CREATE TABLE IF NOT EXISTS t (k int)\nDELETE FROM t"); }),
                  "ENoResultSet: Error creating cursor handle");
    }
    static std::unique_ptr<TdsTestServer> server_;
    TestDbSession e_;
};
std::unique_ptr<TdsTestServer> DbMessages::server_;

TEST_F(DbMessages, EachStatementOfABatchLeavesItsTraceInOrder)
{
    // clang-format off
    const struct {
        const char* sql;
        std::vector<std::string> messages;
    } cases[] = {
        {"PRINT 'hello'\nSELECT 1 AS a\nSELECT 2 AS b\nPRINT 'after'\nINSERT INTO t VALUES (1), (2)",
         {"info hello", "info after", "rows 2"}},
        {"INSERT INTO t VALUES (3)\nSELECT k FROM t ORDER BY k\nSELECT 1\nSELECT 2",
         {"rows 1"}},
        // A statement after the second fails, which ends the batch there.
        {"SELECT 1 AS a\nSELECT 2 AS b\nSELECT * FROM\n  missing\nDELETE FROM t",
         {"error@3 Invalid object name 'missing'."}},
        {"SELECT 1 AS a", {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        e_.Run(c.sql);
        EXPECT_EQ(Lines(e_.q), c.messages);
        EXPECT_TRUE(e_.q.AllFetched());
    }
    // The first result's rows stay as they came.
    e_.Run("INSERT INTO t VALUES (4)\nSELECT k FROM t ORDER BY k\nSELECT 1");
    std::string keys;
    for (e_.q.First(); !e_.q.Eof(); e_.q.Next()) keys += e_.Record();
    EXPECT_EQ(keys, "1234");
}

TEST_F(DbMessages, AStatementWithoutResultSetCountsItsRowsBeforeTheFailure)
{
    // Of the inserted keys 1 and 2 only 2 is above 1, hence "rows 2" and then "rows 1". The
    // messages can still be read after the exception.
    EXPECT_EQ(FailureOf([&] { e_.Run("INSERT INTO t VALUES (1), (2)\nUPDATE t SET k = 5 WHERE k > 1\nPRINT 'done'"); }),
              "ENoResultSet: Error creating cursor handle");
    EXPECT_EQ(Lines(e_.q), (std::vector<std::string>{"rows 2", "rows 1", "info done"}));
    EXPECT_EQ(FailureOf([&] { e_.Run("UPDATE t SET k = 0 WHERE k = 99"); }),
              "ENoResultSet: Error creating cursor handle");
    // An update that matches nothing still reports its count of 0, and the lines of the previous
    // batch are gone.
    EXPECT_EQ(Lines(e_.q), (std::vector<std::string>{"rows 0"}));
}

TEST_F(DbMessages, AFailureNamesItsLineBesideTheReportsText)
{
    // Before the first result: the open fails.
    EDBEngineError failure("none");
    try {
        e_.Run("PRINT 'first'\n\nSELECT *\nFROM missing");
    } catch (const EDBEngineError& x) {
        failure = x;
    }
    EXPECT_TRUE(Contains(failure.Message(), "Invalid object name 'missing'.")) << failure.Message();
    int line = 0;
    for (const auto& r : failure.Errors())
        if (!r.SQLState.starts_with("01")) line = r.Line;
    EXPECT_EQ(line, 3);
    const auto lines = Lines(e_.q);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "error@3 Invalid object name 'missing'."), lines.end());
    EXPECT_FALSE(e_.q.Active());
    // Right behind the first result: that result stays, the error joins the messages.
    e_.Run("SELECT 1 AS a\n\nSELECT * FROM missing");
    EXPECT_EQ(e_.Record(), "1");
    EXPECT_EQ(Lines(e_.q), (std::vector<std::string>{"error@3 Invalid object name 'missing'."}));
    e_.Run("PRINT 'first'\nSELECT 1 AS a");
    EXPECT_EQ(Lines(e_.q), (std::vector<std::string>{"info first"}));
}

TEST_F(DbMessages, WhatFollowsALongFirstResultComesOnceItHasEnded)
{
    TestDbSession demo;
    demo.Connect(server_->ServerName(), "demo", As("velmora", "Secret-1"));
    demo.Run("SELECT n FROM numbers WHERE n <= 5000 ORDER BY n\nPRINT 'between'\nSELECT 1\nPRINT 'end'");
    EXPECT_FALSE(demo.q.AllFetched());
    EXPECT_TRUE(demo.q.Messages().empty());
    EXPECT_EQ(demo.q.ResultCount(), 1);
    demo.q.Last();
    EXPECT_EQ(demo.Record(), "5000");
    EXPECT_EQ(demo.q.FetchedRows(), 5000);
    EXPECT_EQ(Lines(demo.q), (std::vector<std::string>{"info between", "info end"}));
    EXPECT_EQ(demo.q.ResultCount(), 2);
    // The next statement runs on the same connection as usual.
    demo.Run("SELECT 7 AS seven");
    EXPECT_EQ(demo.Record(), "7");
    EXPECT_TRUE(demo.q.Messages().empty());
}

// The text of the last message the server logged as sent, "" when none.
std::string LastMessageSent(const TdsTestServer& server)
{
    std::istringstream log(server.LogText());
    std::string line, text;
    while (std::getline(log, line)) {
        const auto what = line.find(' ') + 1;
        if (line.compare(what, 5, "INFO ") == 0) text = line.substr(what + 5);
        if (line.compare(what, 6, "ERROR ") == 0) text = line.substr(line.find(' ', what + 6) + 1);
    }
    return text;
}

// A text of about n UTF-16 units that mixes the cases' scripts.
std::string LongText(std::size_t units)
{
    const std::string piece = "Привет, мир; Γειά σου; 世界; 📦🚚; e\u0301\u0308 ";
    std::string out;
    std::u16string wide;
    while (wide.size() < units) {
        out += piece;
        wide.clear();
        AppendUtf16(wide, out);
    }
    return out;
}

TEST_F(DbMessages, EveryCharacterOfAServersWordsReachesTheUser)
{
    // Past the 1024 units read at first, far past it in bytes.
    const std::string longText = LongText(12000);
    const struct {
        const char* script;
        std::string text;
    } texts[] = {
        {"Cyrillic", "Таблица_заказов"},
        {"Greek", "Παραγγελίες_πελατών"},
        {"CJK", "顧客の注文表"},
        {"emoji", "订单_📦🚚_😀"},
        {"combining marks", "Zaka\u0301z_i\u0306_e\u0301\u0308"},
        {"long", longText},
    };
    // How the text comes back: in a failure's report, or as an informational message.
    const struct {
        const char* way;
        std::string (*sql)(const std::string&);
    } ways[] = {
        {"object name", [](const std::string& t) { return "SELECT * FROM [" + t + "]"; }},
        {"PRINT", [](const std::string& t) { return "PRINT N'" + t + "'"; }},
        {"RAISERROR 16", [](const std::string& t) { return "RAISERROR(N'" + t + "', 16, 1)"; }},
        {"RAISERROR 5", [](const std::string& t) { return "RAISERROR(N'" + t + "', 5, 1)"; }},
    };
    for (const auto& t : texts)
        for (const auto& w : ways) {
            SCOPED_TRACE(std::string(t.script) + ", " + w.way);
            std::string shown;
            try {
                e_.Run(w.sql(t.text));
            } catch (const EDBEngineError& x) {
                shown = x.Message();
            } catch (const ENoResultSet&) {
                for (const auto& m : e_.q.Messages())
                    if (m.kind == Kind::Info) shown = m.text;
            }
            const std::string sent = LastMessageSent(*server_);
            EXPECT_TRUE(Contains(sent, t.text)) << sent.substr(0, 200);
            EXPECT_EQ(shown.size(), sent.size());
            EXPECT_TRUE(shown == sent) << "shown: " << shown.substr(0, 200) << "\nsent:  " << sent.substr(0, 200);
        }
}

} // namespace
