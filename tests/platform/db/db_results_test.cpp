// Every result set of a batch, through the real driver against the TDS test
// server: each is reached once the one before has ended, and keeps its rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/db/db.h"
#include "platform/exceptions.h"
#include "platform/files/file_test_support.h"
#include "support/tds_server.h"
#include "support/test_db_session.h"

namespace {

// Every record of the result on show, each one's cells joined by '|', ';' after each.
std::string Records(TestDbSession& e)
{
    std::string out;
    for (e.q.First(); !e.q.Eof(); e.q.Next()) out += e.Record() + ";";
    return out;
}

std::vector<std::string> Sent(const TdsTestServer& server)
{
    std::vector<std::string> out;
    for (const auto& r : server.SentResults()) out.push_back(std::to_string(r.rows) + " " + r.how);
    return out;
}

std::vector<std::string> Infos(const TQuery& q)
{
    std::vector<std::string> out;
    for (const auto& m : q.Messages())
        if (m.kind == TServerMessage::Kind::Info) out.push_back(m.text);
    return out;
}

class DbResults : public ::testing::Test {
protected:
    // A server with the demo database, or with the extra switches and a
    // database "test" of its own; the session connected to it.
    const TdsTestServer& Serve(std::vector<std::string> extraArgs = {})
    {
        TdsTestServer::Options o;
        o.demo = extraArgs.empty();
        o.extraArgs = std::move(extraArgs);
        if (!o.demo) o.extraArgs.insert(o.extraArgs.begin(), {"--database", "test=:memory:"});
        server_ = std::make_unique<TdsTestServer>(o);
        e.Connect(server_->ServerName(), o.demo ? "demo" : "test", As("velmora", "Secret-1"));
        return *server_;
    }
    std::unique_ptr<TdsTestServer> server_;
    TestDbSession e;
};

TEST_F(DbResults, EachResultOfABatchShowsTheRowsTheServerSentForIt)
{
    const TdsTestServer& server = Serve({"--database", "spare=:memory:"});
    EXPECT_EQ(FailureOf([&] {
                  e.Run(
                      "CREATE TABLE t (k int, s nvarchar(10))\nINSERT INTO t VALUES (1, N'один'), (2, NULL), (3, 'c')");
              }),
              "ENoResultSet: Error creating cursor handle");
    const auto before = server.SentResults().size();
    e.Run("PRINT 'first'\nSELECT k, s FROM t ORDER BY k\nPRINT 'between'\nUPDATE t SET k = k\n"
          "SELECT s AS only_s FROM t WHERE k > 1 ORDER BY k DESC\nPRINT 'last'");
    ASSERT_EQ(e.q.ResultCount(), 2);
    EXPECT_EQ(e.q.ShownResult(), 0);
    EXPECT_EQ(Records(e), "1|один;2|;3|c;");
    EXPECT_TRUE(e.q.ShowNextResult());
    EXPECT_EQ(e.q.ShownResult(), 1);
    ASSERT_EQ(e.q.FieldCount(), 1);
    EXPECT_EQ(e.q.Fields(0).FieldName(), "only_s");
    EXPECT_EQ(Records(e), "c;;");
    EXPECT_TRUE(e.q.Fields(0).IsNull());
    EXPECT_FALSE(e.q.ShowNextResult()); // the last
    EXPECT_TRUE(e.q.ShowPriorResult());
    EXPECT_EQ(Records(e), "1|один;2|;3|c;");
    EXPECT_FALSE(e.q.ShowPriorResult());
    const auto sent = Sent(server);
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
              (std::vector<std::string>{"3 end", "2 end"}));
    // What the server said between and after the results, in order.
    EXPECT_EQ(Infos(e.q), (std::vector<std::string>{"first", "between", "last"}));
    const auto rowsAffected = std::count_if(e.q.Messages().begin(), e.q.Messages().end(), [](const TServerMessage& m) {
        return m.kind == TServerMessage::Kind::RowsAffected && m.count == 3;
    });
    EXPECT_EQ(rowsAffected, 1);
    // One result: nothing to step to.
    e.Run("SELECT 7 AS x");
    EXPECT_EQ(e.q.ResultCount(), 1);
    EXPECT_FALSE(e.q.ShowNextResult());
    EXPECT_EQ(e.Record(), "7");
}

TEST_F(DbResults, ALaterResultComesAfterEveryRowOfALargeFirstOne)
{
    const TdsTestServer& server = Serve();
    e.Run("SELECT n FROM numbers WHERE n <= 5000 ORDER BY n\nSELECT 1 AS one\nSELECT label FROM numbers WHERE n = 2");
    // Only the first block has come: what follows is not known yet.
    EXPECT_EQ(e.q.ResultCount(), 1);
    EXPECT_FALSE(e.q.AllFetched());
    EXPECT_TRUE(e.q.ShowNextResult());
    EXPECT_EQ(e.q.ResultCount(), 3);
    EXPECT_EQ(e.Record(), "1");
    EXPECT_TRUE(e.q.ShowNextResult());
    EXPECT_EQ(e.Record(), "Number 2");
    EXPECT_EQ(Sent(server), (std::vector<std::string>{"5000 end", "1 end", "1 end"}));
    // The first result's rows stay.
    e.q.ShowResult(0);
    EXPECT_EQ(e.q.FetchState(), TFetchState::Complete);
    EXPECT_EQ(e.q.FetchedRows(), 5000);
    e.q.Last();
    EXPECT_EQ(e.Record(), "5000");
}

TEST_F(DbResults, ACancelWhileTheFirstIsReadKeepsItsRowsAndReachesNoLaterOne)
{
    const TdsTestServer& server =
        Serve({"--stall-on", "/*slow*/", "--stall-after-rows", "300", "--stall-answers-cancel"});
    e.Run("WITH c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5000) SELECT n FROM c /*slow*/\n"
          "SELECT 1 AS one\nSELECT 2 AS two");
    e.dialogs->cancelWorkWhen = [&server](const TWork&) {
        return server.LogText().find(" STALL ") != std::string::npos;
    };
    EXPECT_EQ(FailureOf([&] { e.q.ShowNextResult(); }),
              "EOperationCancelled: The operation was cancelled; the rows fetched so far are kept");
    e.dialogs->cancelWorkWhen = nullptr;
    EXPECT_EQ(e.q.ShownResult(), 0);
    EXPECT_EQ(e.q.ResultCount(), 1);
    EXPECT_EQ(e.q.FetchState(), TFetchState::CutByCancel);
    EXPECT_EQ(e.q.FetchedRows(), server.RowsSentWhole("stall"));
    EXPECT_FALSE(e.q.ShowNextResult()); // nothing more is asked for
    e.q.Last();
    EXPECT_EQ(e.Record(), std::to_string(server.RowsSentWhole("stall")));
    e.Run("SELECT 8 AS x");
    EXPECT_EQ(e.Record(), "8");
}

TEST_F(DbResults, TheResultsShareTheRowCachesMemory)
{
    // Each result alone fits into the memory; both together do not, and
    // the temporary folder takes nothing.
    Serve();
    ScopedTmpfs full(ScopedTmpfs::State::Full);
    if (!full.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ScopedEnv tmpdir("TMPDIR", full.Dir());
    TQuery q(e.engine, "qryBudget", std::size_t{2} << 20);
    q.SetDatabaseName("demo");
    const char* kRows = "SELECT n, label FROM numbers WHERE n <= 60000 ORDER BY n";
    for (const std::string& sql : {std::string(kRows), std::string(kRows) + "\r\n" + kRows}) {
        SCOPED_TRACE(sql);
        q.SetSQL(sql);
        q.Open();
        q.Last();
        EXPECT_EQ(q.FetchState(), TFetchState::Complete);
        EXPECT_EQ(q.FetchedRows(), 60000);
    }
    ASSERT_EQ(q.ResultCount(), 2);
    q.ShowResult(1);
    EXPECT_EQ(FailureOf([&] { q.Last(); }), "EDBEngineError: The rows of the result do not fit into the temporary "
                                            "folder " +
                                                full.Dir() + ": No space left on device");
    EXPECT_EQ(q.FetchState(), TFetchState::CutByFailure);
    EXPECT_GT(q.FetchedRows(), 0);
    EXPECT_LT(q.FetchedRows(), 60000);
    q.ShowResult(0);
    EXPECT_EQ(q.FetchedRows(), 60000);
    q.Last();
    EXPECT_EQ(q.Fields(1).AsString(), "Number 60000");
}

} // namespace
