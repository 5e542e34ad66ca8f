// The grid and the navigator bound through a data source, on real results.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QHeaderView>
#include <QTest>
#include <QToolButton>

#include "platform/db/db.h"
#include "platform/exceptions.h"
#include "platform/scripted_dialogs.h"
#include "platform/text.h"
#include "platform/widgets/dbgrid.h"
#include "platform/test_db_session.h"
#include "support/tds_server.h"

namespace {

// The recursion stops at n = 3000, so row r, counted from 0, holds n = r + 1 and twice that: row 2
// reads 3 and 6, row 2999 reads 3000 and 6000.
const char* kThousands = "WITH c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3000) "
                         "SELECT n, n * 2 AS twice FROM c";

// Grid and navigator know only ds, and ds takes its records from q, so a move made in one reaches
// the other by way of the query. Both ds and q are inherited, so they are built before the two
// widgets and outlive them.
struct Bound : TestDbSession {
    TDBGrid grid;
    TDBNavigator nav;

    explicit Bound(const TdsTestServer& server)
    {
        Connect(server.ServerName(), "master", As("velmora", "Secret-1"));
        ds.SetDataSet(&q);
        grid.SetDataSource(&ds);
        nav.SetDataSource(&ds);
        // The mouse click below needs a laid out viewport in which the row it aims at is visible.
        grid.resize(400, 300);
        grid.show();
    }
    // May be called again while an earlier result is still open, as the first test does to swap
    // statements.
    void Run(const char* sql)
    {
        q.SetSQL(sql);
        q.Open();
    }
    QAbstractItemModel& Model() { return *grid.model(); }
    // Gives -1 when there is no current row, since an invalid index has row -1.
    int GridRow() { return grid.selectionModel()->currentIndex().row(); }
    // Tells only whether the row header carries a mark, not which picture it is.
    bool Indicator(int row) { return Model().headerData(row, Qt::Vertical, Qt::DecorationRole).isValid(); }
    std::string Buttons() // which of First, Prior, Next, Last are enabled
    {
        std::string s;
        // "0011" thus reads as standing on the first record, "1100" on the last, "1111" in
        // between, and "0000" as having no open data.
        for (int i = 0; i < 4; ++i) s += nav.Button(i)->isEnabled() ? '1' : '0';
        return s;
    }
};

TEST(DbGrid, LazyModelFollowsTheQueryBothWays)
{
    TdsTestServer server;
    Bound b(server);
    EXPECT_EQ(b.Buttons(), "0000"); // closed
    b.Run(kThousands);
    // Made after the open: Qt 6.4's tester calls fetchMore from its own
    // reset handler before it counts the reset as over.
    auto tester = std::make_unique<QAbstractItemModelTester>(&b.Model(),
                                                             QAbstractItemModelTester::FailureReportingMode::Fatal);

    EXPECT_EQ(b.Model().columnCount(), 2);
    EXPECT_EQ(b.Model().headerData(0, Qt::Horizontal).toString(), "n");
    EXPECT_EQ(b.Model().headerData(1, Qt::Horizontal).toString(), "twice");
    // Interactive lets the user drag the column's width.
    EXPECT_EQ(b.grid.horizontalHeader()->sectionResizeMode(1), QHeaderView::Interactive);
    EXPECT_GT(b.Model().rowCount(), 0);
    // Having fewer rows than the result proves that opening does not drain the whole query.
    EXPECT_LT(b.Model().rowCount(), 3000); // the first block only
    EXPECT_EQ(b.Model().data(b.Model().index(2, 1)).toString(), "6");
    EXPECT_EQ(b.GridRow(), 0);
    EXPECT_TRUE(b.Indicator(0));
    EXPECT_FALSE(b.Indicator(1));
    EXPECT_EQ(b.Buttons(), "0011");

    const int before = b.Model().rowCount();
    ASSERT_TRUE(b.Model().canFetchMore(QModelIndex()));
    b.Model().fetchMore(QModelIndex());
    EXPECT_GT(b.Model().rowCount(), before);
    // The model may show neither more nor fewer rows than the query has fetched, or their row
    // numbers would drift apart.
    EXPECT_EQ(b.Model().rowCount(), b.q.FetchedRows());

    // Navigator -> query -> grid.
    b.nav.Button(2)->click();
    // RecNo counts from 0 and equals the grid's row, so one step from the first record gives 1.
    EXPECT_EQ(b.q.RecNo(), 1);
    EXPECT_EQ(b.GridRow(), 1);
    EXPECT_TRUE(b.Indicator(1));
    EXPECT_FALSE(b.Indicator(0));
    EXPECT_EQ(b.Buttons(), "1111");

    // A click on a row -> query -> navigator.
    const QRect cell = b.grid.visualRect(b.Model().index(5, 0));
    // The event goes to the viewport because visualRect answers in viewport coordinates.
    QTest::mouseClick(b.grid.viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_EQ(b.q.RecNo(), 5);
    EXPECT_EQ(b.q.Fields(0).AsString(), "6");

    // Going to the last record forces the rest to be fetched, so the model grows to 3000 rows
    // before the grid can select row 2999.
    b.nav.Button(3)->click();
    EXPECT_EQ(b.Model().rowCount(), 3000);
    EXPECT_EQ(b.q.RecNo(), 2999);
    EXPECT_EQ(b.GridRow(), 2999);
    EXPECT_EQ(b.Buttons(), "1100");
    b.nav.Button(0)->click();
    EXPECT_EQ(b.GridRow(), 0);
    EXPECT_EQ(b.Buttons(), "0011");

    // The tester must be gone before the next open resets the model, for the reason given where it
    // was made.
    tester.reset();
    // A new statement replaces the columns; closing empties the grid.
    b.Run("SELECT 1 AS a, 2 AS b, 3 AS c");
    EXPECT_EQ(b.Model().columnCount(), 3);
    EXPECT_EQ(b.Model().rowCount(), 1);
    b.q.Close();
    EXPECT_EQ(b.Model().columnCount(), 0);
    EXPECT_EQ(b.Model().rowCount(), 0);
    EXPECT_EQ(b.Buttons(), "0000");
}

TEST(DbGrid, DetachedSeesNothingAndAttachShowsTheCurrentRecord)
{
    TdsTestServer server;
    Bound b(server);
    b.Run(kThousands);
    // Only the link is cut; the query itself stays open and can still be walked.
    b.ds.SetDataSet(nullptr);
    EXPECT_EQ(b.Model().rowCount(), 0);
    EXPECT_EQ(b.Model().columnCount(), 0);
    EXPECT_EQ(b.Buttons(), "0000");

    // An export's walk: the grid hears nothing of it.
    int moves = 0;
    QObject::connect(b.grid.selectionModel(), &QItemSelectionModel::currentChanged, [&] { ++moves; });
    // The empty body is intended: moving through the records is the whole test, and it also
    // fetches all 3000 of them.
    for (b.q.First(); !b.q.Eof(); b.q.Next()) {
    }
    EXPECT_EQ(moves, 0);
    EXPECT_EQ(b.Model().rowCount(), 0);

    b.ds.SetDataSet(&b.q);
    EXPECT_EQ(b.Model().rowCount(), 3000);
    EXPECT_EQ(b.Model().columnCount(), 2);
    // Running into Eof leaves the query on its last record, and attaching must pick up that
    // position instead of going back to row 0.
    EXPECT_EQ(b.GridRow(), 2999);
    EXPECT_TRUE(b.Indicator(2999));
    EXPECT_EQ(b.Buttons(), "1100"); // the walk ended at the end of data
}

// Views call fetchMore from inside Qt's event handling, which an exception must not cross, so the
// failure has to end up as a message. The server is told to fail after 200 rows, well short of
// 3000.
TEST(DbGrid, FetchFailureInTheViewIsReportedNotThrown)
{
    TdsTestServer::Options o;
    o.extraArgs = {"--fail-after-rows", "200"};
    TdsTestServer server(o);
    Bound b(server);
    b.Run(kThousands);
    b.Model().fetchMore(QModelIndex());
    // Once a fetch has failed the model must stop offering more, or the view would keep asking and
    // repeat the error.
    EXPECT_FALSE(b.Model().canFetchMore(QModelIndex()));
    // Lets posted events run first, so a second report would be counted too.
    QApplication::processEvents();
    const auto texts = b.dialogs->MessageTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "Unexpected EOF from the server.");
    EXPECT_EQ(b.dialogs->shown.back().caption, "Velmora");
}

TEST(DbGrid, ADataSourceOrQueryDestroyedFirstLeavesTheGridEmpty)
{
    TdsTestServer server;
    Bound b(server);
    auto ds = std::make_unique<TDataSource>();
    // These locals are declared after b, so grid and navigator are still alive while the query and
    // then the source are destroyed under them.
    auto q = std::make_unique<TQuery>(b.engine, "other");
    q->SetDatabaseName("master");
    q->SetSQL("SELECT 1 AS one");
    q->Open();
    ds->SetDataSet(q.get());
    b.grid.SetDataSource(ds.get());
    b.nav.SetDataSource(ds.get());
    EXPECT_EQ(b.Model().rowCount(), 1);
    q.reset();
    // The source has to forget the dying query by itself, since nobody calls SetDataSet here.
    EXPECT_EQ(ds->DataSet(), nullptr);
    EXPECT_EQ(b.Model().rowCount(), 0);
    ds.reset();
    EXPECT_EQ(b.grid.DataSource(), nullptr);
    EXPECT_EQ(b.Buttons(), "0000");
}

TEST(DbGrid, LookAndHints)
{
    TDBGrid grid;
    TDBNavigator nav;
    EXPECT_EQ(grid.font().family(), "MS Sans Serif");
    EXPECT_EQ(grid.font().pixelSize(), 11);
    EXPECT_EQ(grid.palette().color(QPalette::Base), QColor(0xFF, 0xFF, 0xE1));
    // The selected row keeps its colour when the grid loses the focus.
    EXPECT_EQ(grid.palette().color(QPalette::Inactive, QPalette::Highlight),
              grid.palette().color(QPalette::Active, QPalette::Highlight));
    EXPECT_EQ(grid.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(grid.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_TRUE(grid.showGrid());
    EXPECT_TRUE(grid.tabKeyNavigation());
    const char* hints[] = {"First record", "Previous record", "Next record", "Last record"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(nav.Button(i)->toolTip(), hints[i]);
        // Clicking a navigator button must leave the keyboard focus where it was.
        EXPECT_EQ(nav.Button(i)->focusPolicy(), Qt::NoFocus);
    }
}

} // namespace

namespace {

std::string Repeat(const std::string& s, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

} // namespace

TEST(DbGrid, LongValuesShowABoundedPrefixAndStayWholeInTheField)
{
    TdsTestServer server;
    Bound b(server);
    // The last case repeats a pair of characters and expects n / 2 pairs, so the bound has to be
    // an even number.
    const std::size_t n = kGridCellCharacters;
    const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", cut = "\xE2\x80\xA6";
    // Characters of one to three bytes, just at the bound and over it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Repeat("x", n), Repeat("x", n)},
        {Repeat("x", n + 1), Repeat("x", n) + cut},
        {Repeat(euro, n), Repeat(euro, n)},
        {Repeat(e, n) + euro, Repeat(e, n) + cut},
        {Repeat(euro + "x", n), Repeat(euro + "x", n / 2) + cut},
    };
    // The number takes column 0, so case i is found in column i + 1.
    std::string sql = "SELECT 123456789 AS num";
    for (std::size_t i = 0; i < cases.size(); ++i) sql += ", N'" + cases[i].first + "' AS c" + std::to_string(i);
    b.Run(sql.c_str());
    ASSERT_EQ(b.Model().columnCount(), static_cast<int>(cases.size()) + 1);
    EXPECT_EQ(FromQ(b.Model().data(b.Model().index(0, 0)).toString()), "123456789");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const int col = static_cast<int>(i) + 1;
        EXPECT_EQ(FromQ(b.Model().data(b.Model().index(0, col)).toString()), cases[i].second) << i;
        EXPECT_EQ(b.q.Fields(col).AsString(), cases[i].first) << i; // what exports read
    }
}
