// The grid and the navigator bound through a data source, on real results.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QMenu>
#include <QHeaderView>
#include <QImage>
#include <QTest>
#include <QToolButton>

#include "platform/db/db.h"
#include "platform/exceptions.h"
#include "platform/screen.h"
#include "support/scripted_dialogs.h"
#include "platform/qt_text.h"
#include "platform/widgets/dbgrid.h"
#include "support/test_db_session.h"
#include "support/tds_server.h"

namespace {

// A recursive query giving 3000 rows, more than the first fetch brings in, so lazy fetching can be
// seen. Row index r holds n = r + 1 and twice = 2(r + 1); row 2 is 3 and 6.
const char* kThousands = "WITH c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3000) "
                         "SELECT n, n * 2 AS twice FROM c";

// A logged-in session whose query q feeds a grid and a navigator through the one data source ds.
// Both widgets are members here while q and ds come from the base, so the widgets are destroyed
// first.
struct Bound : TestDbSession {
    TDBGrid grid;
    TDBNavigator nav;

    explicit Bound(const TdsTestServer& server, const std::string& database = "master")
    {
        Connect(server.ServerName(), database, As("velmora", "Secret-1"));
        // Wired while the query is still closed, so the tests see the widgets learn of the open
        // through the data source.
        ds.SetDataSet(&q);
        grid.SetDataSource(&ds);
        nav.SetDataSource(&ds);
        // A real size and a shown window give the rows a layout, which visualRect and the
        // simulated mouse clicks depend on.
        grid.resize(400, 300);
        grid.show();
    }
    // May be called again while a result is open; the new statement then takes the place of the
    // old one.
    void Run(const std::string& sql)
    {
        q.SetSQL(sql);
        q.Open();
    }
    QAbstractItemModel& Model() { return *grid.model(); }
    // The view's own current row, or -1 when there is none. It is read apart from q.RecNo() so
    // that a test can catch the two drifting apart.
    int GridRow() { return grid.selectionModel()->currentIndex().row(); }
    // The current record's mark is the decoration of its row header, so a valid value means that
    // the mark is there.
    bool Indicator(int row) { return Model().headerData(row, Qt::Vertical, Qt::DecorationRole).isValid(); }
    // One digit per button in that order: "0011" is the first of several records, "1100" the last,
    // "1111" one in between, and "0000" means there is nothing to move in.
    std::string Buttons() // which of First, Prior, Next, Last are enabled
    {
        std::string s;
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
    auto tester =
        std::make_unique<QAbstractItemModelTester>(&b.Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);

    EXPECT_EQ(b.Model().columnCount(), 2);
    EXPECT_EQ(b.Model().headerData(0, Qt::Horizontal).toString(), "n");
    EXPECT_EQ(b.Model().headerData(1, Qt::Horizontal).toString(), "twice");
    EXPECT_EQ(b.grid.horizontalHeader()->sectionResizeMode(1), QHeaderView::Interactive);
    EXPECT_GT(b.Model().rowCount(), 0);
    EXPECT_LT(b.Model().rowCount(), 3000); // the first block only
    // Row 2 is the third record, n = 3, so its second column is 6.
    EXPECT_EQ(b.Model().data(b.Model().index(2, 1)).toString(), "6");
    EXPECT_EQ(b.GridRow(), 0);
    EXPECT_TRUE(b.Indicator(0));
    EXPECT_FALSE(b.Indicator(1));
    EXPECT_EQ(b.Buttons(), "0011");

    const int before = b.Model().rowCount();
    ASSERT_TRUE(b.Model().canFetchMore(QModelIndex()));
    b.Model().fetchMore(QModelIndex());
    EXPECT_GT(b.Model().rowCount(), before);
    // The model must show exactly the rows the query holds: a smaller count would hide rows, a
    // larger one would promise records that are not there.
    EXPECT_EQ(b.Model().rowCount(), b.q.FetchedRows());

    // Navigator -> query -> grid.
    b.nav.Button(2)->click();
    // RecNo counts from 0, so one step on from the first record gives 1, the same number as the
    // grid's row.
    EXPECT_EQ(b.q.RecNo(), 1);
    EXPECT_EQ(b.GridRow(), 1);
    EXPECT_TRUE(b.Indicator(1));
    EXPECT_FALSE(b.Indicator(0));
    EXPECT_EQ(b.Buttons(), "1111");

    // A click on a row -> query -> navigator.
    const QRect cell = b.grid.visualRect(b.Model().index(5, 0));
    QTest::mouseClick(b.grid.viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_EQ(b.q.RecNo(), 5);
    EXPECT_EQ(b.q.Fields(0).AsString(), "6");

    // Going to the last record makes the query fetch the rest, so the model grows to 3000 rows and
    // the last index is 2999.
    b.nav.Button(3)->click();
    EXPECT_EQ(b.Model().rowCount(), 3000);
    EXPECT_EQ(b.q.RecNo(), 2999);
    EXPECT_EQ(b.GridRow(), 2999);
    EXPECT_EQ(b.Buttons(), "1100");
    b.nav.Button(0)->click();
    EXPECT_EQ(b.GridRow(), 0);
    EXPECT_EQ(b.Buttons(), "0011");

    // The tester must go before the next open, which resets the model and would set off the fetch
    // from its reset handler described above.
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
    // Taking the dataset off the source empties both widgets, while the query itself stays open
    // and can still be walked.
    b.ds.SetDataSet(nullptr);
    EXPECT_EQ(b.Model().rowCount(), 0);
    EXPECT_EQ(b.Model().columnCount(), 0);
    EXPECT_EQ(b.Buttons(), "0000");

    // An export's walk: the grid hears nothing of it.
    int moves = 0;
    QObject::connect(b.grid.selectionModel(), &QItemSelectionModel::currentChanged, [&] { ++moves; });
    // Walking to Eof also fetches the whole result, which is why the grid has 3000 rows as soon as
    // it is attached again.
    for (b.q.First(); !b.q.Eof(); b.q.Next()) {}
    EXPECT_EQ(moves, 0);
    EXPECT_EQ(b.Model().rowCount(), 0);

    b.ds.SetDataSet(&b.q);
    EXPECT_EQ(b.Model().rowCount(), 3000);
    EXPECT_EQ(b.Model().columnCount(), 2);
    // Attaching must pick up the position the query has reached by itself, not start again at row
    // 0.
    EXPECT_EQ(b.GridRow(), 2999);
    EXPECT_TRUE(b.Indicator(2999));
    EXPECT_EQ(b.Buttons(), "1100"); // the walk ended at the end of data
}

TEST(DbGrid, FetchFailureInTheViewIsReportedNotThrown)
{
    TdsTestServer::Options o;
    // The server breaks off after 200 rows, so the open succeeds and the failure comes in a later
    // fetch.
    o.extraArgs = {"--fail-after-rows", "200"};
    TdsTestServer server(o);
    Bound b(server);
    b.Run(kThousands);
    // A view calls fetchMore from inside Qt's event handling, which an exception must not cross.
    // The failure is therefore shown as a message, and canFetchMore turns false so that the view
    // does not ask again and again.
    b.Model().fetchMore(QModelIndex());
    EXPECT_FALSE(b.Model().canFetchMore(QModelIndex()));
    // Runs pending events first, so a report that was queued, or a second one, is counted below as
    // well.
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
    // A source and query apart from the ones in Bound, on the heap so that they can be destroyed
    // while the grid and navigator still live.
    auto ds = std::make_unique<TDataSource>();
    auto q = std::make_unique<TQuery>(b.engine, "other");
    q->SetDatabaseName("master");
    q->SetSQL("SELECT 1 AS one");
    q->Open();
    ds->SetDataSet(q.get());
    b.grid.SetDataSource(ds.get());
    b.nav.SetDataSource(ds.get());
    EXPECT_EQ(b.Model().rowCount(), 1);
    // The chain is broken one link at a time: the query's end must clear the source's pointer to
    // it, then the source's end must clear the grid's. A pointer left behind would be followed at
    // the next repaint or click.
    q.reset();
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
    // The selected row keeps its colour when the focus is in another widget.
    EXPECT_EQ(grid.palette().color(QPalette::Inactive, QPalette::Highlight),
              grid.palette().color(QPalette::Active, QPalette::Highlight));
    EXPECT_EQ(grid.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(grid.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_TRUE(grid.showGrid());
    EXPECT_TRUE(grid.tabKeyNavigation());
    const char* hints[] = {"First record", "Previous record", "Next record", "Last record"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(nav.Button(i)->toolTip(), hints[i]);
        // Without focus of their own, the buttons leave the keyboard with the grid when they are
        // clicked.
        EXPECT_EQ(nav.Button(i)->focusPolicy(), Qt::NoFocus);
    }
}

} // namespace

namespace {

// Joins n whole copies of s, so a character of several bytes is never split; n = 0 gives an empty
// string.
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
    // The bound counts characters, not bytes. n euro signs take 3n bytes and still show whole,
    // while n + 1 characters lose the last to the ellipsis. The pair case has 2n characters and
    // keeps n of them, which is n / 2 pairs and relies on n being even.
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
    // The number takes column 0, so case i sits in column i + 1. It also shows that a short value
    // passes through untouched.
    std::string sql = "SELECT 123456789 AS num";
    for (std::size_t i = 0; i < cases.size(); ++i) sql += ", N'" + cases[i].first + "' AS c" + std::to_string(i);
    b.Run(sql.c_str());
    ASSERT_EQ(b.Model().columnCount(), static_cast<int>(cases.size()) + 1);
    auto shown = [&](int col) { return FromQ(b.Model().data(b.Model().index(0, col)).toString()); };
    // A column wider than any screen shows the bound.
    b.grid.horizontalHeader()->resizeSection(1, 1'000'000);
    EXPECT_EQ(shown(0), "123456789");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const int col = static_cast<int>(i) + 1;
        EXPECT_EQ(shown(col), cases[i].second) << i;
        EXPECT_EQ(b.q.Fields(col).AsString(), cases[i].first) << i; // what exports read
    }
    // Columns of 200 pixels read no more than such a column can show: a
    // prefix, cut by an ellipsis, that still fills it.
    for (int col = 0; col < b.Model().columnCount(); ++col) b.grid.horizontalHeader()->resizeSection(col, 200);
    const std::string narrow = shown(1);
    // Bytes and pixels are two separate checks: under 200 bytes shows that little of the value was
    // read, and the width check below shows that this little still reaches past the column's 200
    // pixels.
    EXPECT_LT(narrow.size(), 200u);
    EXPECT_EQ(narrow, Repeat("x", narrow.size() - cut.size()) + cut);
    EXPECT_GT(QFontMetrics(b.grid.font()).horizontalAdvance(ToQ(narrow)), 200);
    // Narrowing the column changes what the model shows, not what the field holds.
    EXPECT_EQ(b.q.Fields(1).AsString(), cases[0].first);
}

namespace {

std::string Clipboard() { return FromQ(QGuiApplication::clipboard()->text()); }

// The action of the grid's context menu with that text.
QAction* MenuAction(QMenu& menu, const char* text)
{
    // Returns null when no action has that text. The menu owns the action, so the pointer is good
    // just as long as the menu is.
    for (QAction* a : menu.actions())
        if (a->text() == QLatin1String(text)) return a;
    return nullptr;
}

// One difficulty per row for the copied text: none, NULL, a tab, line breaks with one at the very
// end, a quote at the start, and quotes further in. The expected texts below follow this order.
const char* const kAwkward = "SELECT 1 AS n, 'plain' AS text UNION ALL SELECT 2, NULL "
                             "UNION ALL SELECT 3, 'a' || char(9) || 'b' "
                             "UNION ALL SELECT 4, 'line' || char(13) || char(10) || 'next' || char(10) "
                             "UNION ALL SELECT 5, '\"quoted\" first' UNION ALL SELECT 6, 'say \"hi\"'";

} // namespace

// A value of several lines shows on one line, its breaks as spaces, as the
// same text written with spaces does; the field keeps the breaks.
TEST(DbGrid, AValueOfSeveralLinesShowsOnOneLine)
{
    TdsTestServer server;
    Bound b(server);
    // The second row: neither current nor selected.
    b.Run("SELECT '' AS a, '' AS b UNION ALL SELECT 'Line one' || char(13, 10) || 'Line two' || char(10) || 'three', "
          "'Line one Line two three'");
    // Equal widths make the two cell pictures the same size, so they can be compared pixel by
    // pixel.
    for (int col = 0; col < 2; ++col) b.grid.horizontalHeader()->resizeSection(col, 120);
    QApplication::processEvents();
    const QImage shot = b.grid.viewport()->grab().toImage();
    // Cuts one cell of the second row out of the grabbed picture. Row 1 is used because the
    // highlight of row 0 would get into the comparison.
    auto cell = [&](int col) { return shot.copy(b.grid.visualRect(b.Model().index(1, col))); };
    EXPECT_TRUE(cell(0) == cell(1));
    b.q.Last();
    EXPECT_EQ(b.q.Fields(0).AsString(), "Line one\r\nLine two\nthree");
}

TEST(DbGrid, CopiesRowsAsSpreadsheetsPasteThem)
{
    TdsTestServer server;
    Bound b(server);
    // The menu offers its actions even with no result open, but disabled, so choosing one cannot
    // ask a closed query for rows.
    std::unique_ptr<QMenu> menu(b.grid.MakeContextMenu(nullptr));
    for (const char* text : {"Copy row", "Copy row with headers", "Copy all rows with headers"}) {
        ASSERT_NE(MenuAction(*menu, text), nullptr) << text;
        EXPECT_FALSE(MenuAction(*menu, text)->isEnabled()) << text; // nothing open
    }
    b.Run(kAwkward);
    // Made anew after the open, since the enabled state is checked on a fresh menu.
    menu.reset(b.grid.MakeContextMenu(nullptr));
    EXPECT_TRUE(MenuAction(*menu, "Copy all rows with headers")->isEnabled());
    EXPECT_EQ(MenuAction(*menu, "Copy row")->shortcut(), QKeySequence(QKeySequence::Copy));

    // Ctrl+C: the current record; NULL empty; a tab or line break, or a
    // quote at the start, quoted with inner quotes doubled.
    const struct {
        // Row 4 holds "quoted" first: its two quotes are doubled and one more pair is put around
        // the whole, which gives three quotes at the start. Row 5 does not begin with a quote and
        // has no tab or break, so it goes over as it is.
        int row;
        const char* text;
    } rows[] = {
        {0, "1\tplain"},
        {1, "2\t"},
        {2, "3\t\"a\tb\""},
        {3, "4\t\"line\r\nnext\n\""},
        {4, "5\t\"\"\"quoted\"\" first\""},
        {5, "6\tsay \"hi\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        b.q.MoveTo(r.row);
        // Emptied each time, so a key press that copies nothing cannot pass on the text of the row
        // before.
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(&b.grid, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(Clipboard(), r.text);
    }
    b.q.MoveTo(1);
    menu.reset(b.grid.MakeContextMenu(nullptr));
    MenuAction(*menu, "Copy row with headers")->trigger();
    EXPECT_EQ(Clipboard(), "n\ttext\r\n2\t");
    MenuAction(*menu, "Copy all rows with headers")->trigger();
    // Rows are joined by CR LF with none after the last, so a paste does not end in an empty row.
    std::string all = "n\ttext";
    for (const auto& r : rows) all += std::string("\r\n") + r.text;
    EXPECT_EQ(Clipboard(), all);
    EXPECT_EQ(b.q.RecNo(), 1); // the current record stays
}

TEST(DbGrid, CopyAllFetchesTheWholeResultAndCopiesWholeValues)
{
    TdsTestServer server;
    Bound b(server);
    b.Run(kThousands);
    b.q.MoveTo(7);
    // If the whole result were here already, the test would say nothing about copying rows that
    // still have to be fetched.
    ASSERT_LT(b.q.FetchedRows(), 3000);
    b.grid.CopyAllRows();
    const std::string text = Clipboard();
    // The title line and 3000 rows make 3001 lines, with 3000 breaks between them.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3000);
    EXPECT_TRUE(text.starts_with("n\ttwice\r\n1\t2\r\n2\t4\r\n")) << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with("\r\n2999\t5998\r\n3000\t6000")) << text.substr(text.size() - 40);
    // Copying has to run through to record 2999 and then come back, so the query and the grid must
    // both be at 7 again. The rows fetched on the way stay in the model.
    EXPECT_EQ(b.q.RecNo(), 7);
    EXPECT_EQ(b.GridRow(), 7);
    EXPECT_EQ(b.Model().rowCount(), 3000);

    // A value far longer than a cell shows goes over whole.
    b.Run("SELECT printf('%.*c', 100000, 'x') || 'end' AS big");
    b.grid.CopyRow(false);
    EXPECT_EQ(Clipboard(), std::string(100000, 'x') + "end");
}

TEST(DbGrid, DoubleClickOnATitlesRightEdgeFitsTheColumn)
{
    TdsTestServer server;
    Bound b(server);
    // wider than a column is fitted to at first
    const std::string wide = "a text far wider than the column is at first, as it is wider than any fitted column is";
    b.Run("SELECT 'short' AS a, '" + wide + "' AS b UNION ALL SELECT 'x', 'y'");
    QHeaderView* header = b.grid.horizontalHeader();
    const int text = b.grid.fontMetrics().horizontalAdvance(QString::fromStdString(wide));
    // The column must start out narrower than its text, or the fit below would have nothing to do.
    ASSERT_LT(header->sectionSize(1), text);
    // The last pixel that still belongs to column 1, where the header takes the mouse for
    // resizing: the section's start plus its width, less one.
    const QPoint edge(header->sectionViewportPosition(1) + header->sectionSize(1) - 1, header->height() / 2);
    QTest::mouseDClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, edge);
    EXPECT_GE(header->sectionSize(1), text);
    EXPECT_LE(header->sectionSize(1), text + 24); // the text and the cell's margins
    // Inside the title a double click changes nothing.
    const int first = header->sectionSize(0);
    // Aimed at the middle of the first title, well away from both edges.
    QTest::mouseDClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                       QPoint(header->sectionViewportPosition(0) + first / 2, header->height() / 2));
    EXPECT_EQ(header->sectionSize(0), first);
}

TEST(DbGrid, ColumnsFitTheirTextsNullIsTintedAndSelectedRowsAreCopied)
{
    TdsTestServer server;
    Bound b(server);
    // The first column is widest in its title and the second in a value, so the fit has to measure
    // both. The last two columns set NULL beside an empty string.
    b.Run("SELECT 1 AS a_title_longer_than_its_values, 'a value longer than its title' AS v, NULL AS n, '' AS e "
          "UNION ALL SELECT 2, 'x', 'not null', '' UNION ALL SELECT 3, NULL, NULL, ''");
    QHeaderView* header = b.grid.horizontalHeader();
    const QFontMetrics fm(b.grid.font());
    EXPECT_GE(header->sectionSize(0), QFontMetrics(header->font()).horizontalAdvance("a_title_longer_than_its_values"));
    EXPECT_GE(header->sectionSize(1), fm.horizontalAdvance("a value longer than its title"));
    // The upper limit catches a column that is merely set very wide, which the check above would
    // let through.
    EXPECT_LT(header->sectionSize(1), fm.horizontalAdvance("a value longer than its title") + 40);
    // Widths the user gave stay when the grid comes back after an export.
    header->resizeSection(1, 50);
    b.ds.SetDataSet(nullptr);
    // The same result comes back, so the columns must not be fitted again over the user's width.
    b.ds.SetDataSet(&b.q);
    EXPECT_EQ(header->sectionSize(1), 50);
    // NULL beside an empty string: both show no text, only NULL is tinted.
    const auto cell = [&](int row, int col) { return b.Model().index(row, col); };
    EXPECT_EQ(b.Model().data(cell(0, 2)).toString(), "");
    EXPECT_EQ(b.Model().data(cell(0, 3)).toString(), "");
    EXPECT_TRUE(b.Model().data(cell(0, 2), Qt::BackgroundRole).isValid());
    EXPECT_FALSE(b.Model().data(cell(0, 3), Qt::BackgroundRole).isValid());
    EXPECT_FALSE(b.Model().data(cell(1, 2), Qt::BackgroundRole).isValid());

    // Ctrl+A: Ctrl+C copies every row; a Shift+click range, those rows; a
    // click on one row, that one.
    b.grid.setFocus();
    QTest::keyClick(&b.grid, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&b.grid, Qt::Key_C, Qt::ControlModifier);
    // NULL and an empty string both copy as nothing, but their tabs remain, so the columns still
    // line up: the third row is 3 and three tabs.
    EXPECT_EQ(Clipboard(), "1\ta value longer than its title\t\t\r\n2\tx\tnot null\t\r\n3\t\t\t");
    const auto click = [&](int row, Qt::KeyboardModifiers mods) {
        QTest::mouseClick(b.grid.viewport(), Qt::LeftButton, mods, b.grid.visualRect(cell(row, 0)).center());
    };
    click(1, Qt::NoModifier);
    click(2, Qt::ShiftModifier);
    // The current record follows the last click to row 2, while the selection covers rows 1 and 2.
    // CopyRow then takes the selection, not just the current record.
    EXPECT_EQ(b.q.RecNo(), 2);
    b.grid.CopyRow(true);
    EXPECT_EQ(Clipboard(), "a_title_longer_than_its_values\tv\tn\te\r\n2\tx\tnot null\t\r\n3\t\t\t");
    click(0, Qt::NoModifier);
    QTest::keyClick(&b.grid, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(Clipboard(), "1\ta value longer than its title\t\t");
    // The navigator's move selects the one record again.
    click(2, Qt::ShiftModifier);
    b.q.First();
    EXPECT_EQ(b.grid.RowsToCopy(), std::vector<int>{0});
}

TEST(DbGrid, TheCatalogueShowsTheDemoTables)
{
    TdsTestServer server(TdsTestServer::Options{{"velmora:Secret-1"}, true, {}});
    Bound b(server, "demo");
    // Joins each row the model holds at that moment with '|' and does not fetch more, which is
    // enough for these short results.
    auto texts = [&] {
        std::vector<std::string> out;
        for (int r = 0; r < b.Model().rowCount(); ++r) {
            std::string line;
            for (int c = 0; c < b.Model().columnCount(); ++c) {
                if (c) line += '|';
                line += FromQ(b.Model().data(b.Model().index(r, c)).toString());
            }
            out.push_back(line);
        }
        return out;
    };
    // SQLite's own list of tables serves as the reference, less its internal ones. The catalogue
    // is checked against it by name, not just by number.
    b.Run("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' ORDER BY name");
    const auto tables = texts();
    ASSERT_EQ(tables.size(), 5u);
    // A procedure's result, with its return status after the rows.
    b.Run("exec sp_tables");
    ASSERT_EQ(b.Model().headerData(2, Qt::Horizontal).toString(), "TABLE_NAME");
    std::vector<std::string> names;
    // "demo|dbo|" is 4 + 1 + 3 + 1 = 9 characters, so the name starts at index 9 and runs up to
    // "|TABLE|"; its length is that position less 9.
    for (const auto& line : texts()) names.push_back(line.substr(9, line.find("|TABLE|") - 9)); // after "demo|dbo|"
    EXPECT_EQ(names, tables);

    b.Run("SELECT name FROM pragma_table_info('orders')");
    const auto columns = texts();
    b.Run("SELECT COLUMN_NAME, DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'orders' ORDER BY "
          "ORDINAL_POSITION");
    const auto shown = texts();
    ASSERT_EQ(shown.size(), columns.size());
    // In the column order of the orders table; a column added or moved there needs the same change
    // here. The size check above does not cover this array.
    const char* types[] = {"int", "int", "datetime", "datetime2", "time", "decimal", "nchar", "nvarchar"};
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], columns[i] + "|" + types[i]);
}

TEST(DbGrid, CopyAllThatCannotFetchEverythingCopiesNothing)
{
    TdsTestServer::Options o;
    o.extraArgs = {"--fail-after-rows", "200"};
    TdsTestServer server(o);
    Bound b(server);
    b.Run(kThousands);
    // A known text is put there first, so that an untouched clipboard can be told from one that
    // was cleared.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    b.grid.CopyAllRows();
    EXPECT_EQ(Clipboard(), "before"); // no part of the rows passes for all of them
    const auto texts = b.dialogs->MessageTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "Unexpected EOF from the server.");
    // The failure must not leave a busy cursor behind: the cursor has to be the default one on
    // this path too.
    EXPECT_EQ(ScreenCursor(), TCursor::Default);
}
