// The alias registry, the parameter scan and the data source's notices: no
// server needed.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "platform/db/db.h"
#include "platform/exceptions.h"

namespace {

struct ScanCase {
    const char* sql;
    const char* text;
    std::vector<std::string> params;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << '"' << c.sql << '"'; }

class ParamScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ParamScanTest, TextAndParameters)
{
    const ScanCase& c = GetParam();
    const ParamScan scan = ScanParams(c.sql);
    EXPECT_EQ(scan.text, c.text) << c.sql;
    EXPECT_EQ(scan.params, c.params) << c.sql;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParamScanTest,
    ::testing::Values(
        ScanCase{"SELECT 1", "SELECT 1", {}}, ScanCase{"", "", {}}, ScanCase{"WHERE id = :id", "WHERE id = ?", {"id"}},
        ScanCase{"WHERE a = ':id' AND b = \":x\" AND c = `:y`", "WHERE a = ':id' AND b = \":x\" AND c = `:y`", {}},
        // the three quote characters switch one state between them
        ScanCase{"SELECT 'it\" :x", "SELECT 'it\" ?", {"x"}}, ScanCase{"SELECT `a' :x", "SELECT `a' ?", {"x"}},
        ScanCase{"WHERE a = ::id", "WHERE a = :id", {}}, ScanCase{"a:::b", "a:?", {"b"}}, ScanCase{"x::", "x:", {}},
        ScanCase{":a,:b;:c):d\r\n:e\n:f", "?,?;?)?\r\n?\n?", {"a", "b", "c", "d", "e", "f"}},
        ScanCase{"x = :", "x = ?", {""}}, ScanCase{"x = : y", "x = ? y", {""}},
        ScanCase{"x = :'my name' AND y = :\"p\"", "x = ? AND y = ?", {"my name", "p"}},
        ScanCase{"x = :`q`", "x = ?", {"`q`"}},
        // a marker runs to the next terminator: a colon inside it starts no other
        ScanCase{"SELECT :a||:b FROM t", "SELECT ? FROM t", {"a||:b"}},
        ScanCase{"SELECT :a'b c' d", "SELECT ? d", {"a'b c'"}},
        ScanCase{"WHERE t = '12:30' AND u = :u", "WHERE t = '12:30' AND u = ?", {"u"}}));

TEST(Query, MarkerFailsAtOpenWithoutConnection)
{
    TDBEngine engine;
    TQuery q(engine, "qryVarSel");
    q.SetSQL("SELECT * FROM t WHERE id = :id AND x = :x\r\n");
    EXPECT_EQ(q.Params(), (std::vector<std::string>{"id", "x"}));
    try {
        q.Open();
        FAIL() << "opened";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.ClassName(), "EDatabaseError");
        EXPECT_EQ(e.Message(), "qryVarSel: Field 'id' is of an unknown type");
    }
    EXPECT_FALSE(q.Active());

    // A text without markers drops the earlier parameters.
    q.SetSQL("SELECT 1");
    EXPECT_TRUE(q.Params().empty());
    EXPECT_EQ(q.Text(), "SELECT 1");

    q.ParamCheck = false;
    q.SetSQL("SELECT :id");
    EXPECT_TRUE(q.Params().empty());
    EXPECT_EQ(q.Text(), "SELECT :id");
}

TEST(Session, AliasesAreEngineWideAndReplaced)
{
    TDBEngine engine;
    TSession s1(engine), other(engine);
    EXPECT_FALSE(s1.Active());
    EXPECT_FALSE(s1.IsAlias("tmpVelmoraToMSSQL"));
    EXPECT_TRUE(s1.Active()); // each alias operation starts the session
    s1.AddAlias("tmpVelmoraToMSSQL", "MSSQL", {"SERVER NAME=a", "DATABASE NAME=b"});
    s1.SetActive(false);
    EXPECT_TRUE(other.IsAlias("TMPVELMORATOMSSQL"));
    s1.DeleteAlias("tmpvelmoratomssql");
    s1.AddAlias("tmpVelmoraToMSSQL", "MSSQL", {"SERVER NAME=c", "DATABASE NAME=d"});
    EXPECT_EQ(engine.AliasNames(), std::vector<std::string>{"tmpVelmoraToMSSQL"});
    ASSERT_NE(engine.FindAlias("tmpVelmoraToMSSQL"), nullptr);
    EXPECT_EQ(engine.FindAlias("tmpVelmoraToMSSQL")->params.front(), "SERVER NAME=c");
}

// Counts its notices; leaves the data source when it goes.
struct Watcher : TDataSetObserver {
    TDataSource& source;
    int& notices;
    std::function<void()> onNotice;
    Watcher(TDataSource& ds, int& n) : source(ds), notices(n) { source.AddObserver(this); }
    ~Watcher() override { source.RemoveObserver(this); }
    void DataSetChanged() override
    {
        ++notices;
        if (onNotice) onNotice();
    }
    void RecordChanged() override { ++notices; }
};

// The grid's model and the navigator watch one data source: one of them
// going while the other is told must not leave a dangling turn.
TEST(DataSource, AnObserverThatGoesDuringANoticeIsNotToldAnyMore)
{
    TDBEngine engine;
    TQuery q(engine, "qryVarSel");
    TDataSource ds;
    int firstNotices = 0, secondNotices = 0;
    Watcher first(ds, firstNotices);
    auto second = std::make_unique<Watcher>(ds, secondNotices);
    first.onNotice = [&second] { second.reset(); };
    ds.SetDataSet(&q);
    EXPECT_EQ(firstNotices, 1);
    EXPECT_EQ(secondNotices, 0);
    ds.SetDataSet(nullptr);
    EXPECT_EQ(firstNotices, 2);
    EXPECT_EQ(secondNotices, 0);
}

} // namespace
