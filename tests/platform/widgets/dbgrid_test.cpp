// The grid and the navigator bound through a data source, on real results.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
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
    EXPECT_EQ(grid.palette().color(QPalette::Inactive, QPalette::Highlight),
              grid.palette().color(QPalette::Active, QPalette::Highlight));
    EXPECT_EQ(grid.selectionBehavior(), QAbstractItemView::SelectItems); // cells, and rows by their indicator
    EXPECT_EQ(grid.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_TRUE(grid.showGrid());
    EXPECT_TRUE(grid.tabKeyNavigation());
    const char* hints[] = {"First record", "Previous record", "Next record", "Last record"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(nav.Button(i)->toolTip(), hints[i]);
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
    std::unique_ptr<QMenu> menu(b.grid.MakeContextMenu(nullptr));
    for (const char* text : {"Copy", "Copy row", "Copy row with headers", "Copy all rows with headers"}) {
        ASSERT_NE(MenuAction(*menu, text), nullptr) << text;
        EXPECT_FALSE(MenuAction(*menu, text)->isEnabled()) << text; // nothing open
    }
    b.Run(kAwkward);
    menu.reset(b.grid.MakeContextMenu(nullptr));
    EXPECT_TRUE(MenuAction(*menu, "Copy all rows with headers")->isEnabled());
    EXPECT_EQ(MenuAction(*menu, "Copy")->shortcut(), QKeySequence(QKeySequence::Copy));

    // Ctrl+C on the record the query moved to (selected whole): its cells;
    // NULL empty; a tab or line break, or a quote at the start, quoted with
    // inner quotes doubled.
    const struct {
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
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(&b.grid, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(Clipboard(), r.text);
    }
    b.q.MoveTo(1);
    menu.reset(b.grid.MakeContextMenu(nullptr));
    MenuAction(*menu, "Copy row with headers")->trigger();
    EXPECT_EQ(Clipboard(), "n\ttext\r\n2\t");
    MenuAction(*menu, "Copy all rows with headers")->trigger();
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
    b.Run("SELECT 1 AS a_title_longer_than_its_values, 'a value longer than its title' AS v, NULL AS n, '' AS e "
          "UNION ALL SELECT 2, 'x', 'not null', '' UNION ALL SELECT 3, NULL, NULL, ''");
    QHeaderView* header = b.grid.horizontalHeader();
    const QFontMetrics fm(b.grid.font());
    EXPECT_GE(header->sectionSize(0), QFontMetrics(header->font()).horizontalAdvance("a_title_longer_than_its_values"));
    EXPECT_GE(header->sectionSize(1), fm.horizontalAdvance("a value longer than its title"));
    EXPECT_LT(header->sectionSize(1), fm.horizontalAdvance("a value longer than its title") + 40);
    // Widths the user gave stay when the grid comes back after an export.
    header->resizeSection(1, 50);
    b.ds.SetDataSet(nullptr);
    b.ds.SetDataSet(&b.q);
    EXPECT_EQ(header->sectionSize(1), 50);
    // NULL beside an empty string: both show no text, only NULL is tinted.
    const auto cell = [&](int row, int col) { return b.Model().index(row, col); };
    EXPECT_EQ(b.Model().data(cell(0, 2)).toString(), "");
    EXPECT_EQ(b.Model().data(cell(0, 3)).toString(), "");
    EXPECT_TRUE(b.Model().data(cell(0, 2), Qt::BackgroundRole).isValid());
    EXPECT_FALSE(b.Model().data(cell(0, 3), Qt::BackgroundRole).isValid());
    EXPECT_FALSE(b.Model().data(cell(1, 2), Qt::BackgroundRole).isValid());

    // Ctrl+A: Ctrl+C copies every row; a Shift+click range, the row commands
    // take its rows; a click on one cell, Ctrl+C takes that cell.
    b.grid.setFocus();
    QTest::keyClick(&b.grid, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&b.grid, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(Clipboard(), "1\ta value longer than its title\t\t\r\n2\tx\tnot null\t\r\n3\t\t\t");
    const auto click = [&](int row, Qt::KeyboardModifiers mods) {
        QTest::mouseClick(b.grid.viewport(), Qt::LeftButton, mods, b.grid.visualRect(cell(row, 0)).center());
    };
    click(1, Qt::NoModifier);
    click(2, Qt::ShiftModifier);
    EXPECT_EQ(b.q.RecNo(), 2);
    b.grid.CopyRow(true);
    EXPECT_EQ(Clipboard(), "a_title_longer_than_its_values\tv\tn\te\r\n2\tx\tnot null\t\r\n3\t\t\t");
    click(0, Qt::NoModifier);
    QTest::keyClick(&b.grid, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(Clipboard(), "1");
    b.grid.CopyRow(false);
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

namespace {

// The texts of every row on show, a line each, '|' between cells.
std::vector<std::string> ShownRows(QAbstractItemModel& m)
{
    std::vector<std::string> out;
    for (int r = 0; r < m.rowCount(); ++r) {
        std::string line;
        for (int c = 0; c < m.columnCount(); ++c) line += (c ? "|" : "") + FromQ(m.data(m.index(r, c)).toString());
        out.push_back(line);
    }
    return out;
}

// What the server sends for sql, every row fetched, as the grid shows it.
std::vector<std::string> ServerRows(Bound& b, const std::string& sql)
{
    b.Run(sql);
    b.q.FetchAll();
    return ShownRows(b.Model());
}

TdsTestServer::Options Demo()
{
    TdsTestServer::Options o;
    o.demo = true;
    return o;
}

} // namespace

// A click on a title: the fetched rows in the order the server's ORDER BY
// gives (ties in the result's order), then the other way, then as the
// result came; a column of every kind, NULL among them.
TEST(DbGrid, ATitleClickSortsAsTheServerOrders)
{
    TdsTestServer server(Demo());
    Bound b(server, "demo");
    // Signs, sizes and ties that the demo's tables have too few of.
    b.q.SetSQL("CREATE TABLE signs (id INT, d DECIMAL(12,4), f FLOAT, t NVARCHAR(20), at DATETIME); "
               "INSERT INTO signs VALUES (1, -1.5, -0.5, 'b', '2001-02-03 04:05:06'), "
               "(2, -1.55, 2.5, 'B', '1999-12-31 23:59:59'), (3, -12.25, -3.75, 'a', NULL), "
               "(4, 0, 1E20, NULL, '2001-02-03 04:05:07'), (5, NULL, -1E-20, 'ab', '2001-02-03 04:05:06'), "
               "(6, 100.0001, 0, 'b', '1900-01-01'), (7, -1.5, 2.5, 'Ä', '2100-06-30 12:00:00'), "
               "(8, 99.9999, NULL, '', '2001-02-02 23:59:59'), (9, -1.4, -0.25, 'a', '1753-01-01')");
    try {
        b.q.Open();
    } catch (const ENoResultSet&) {}
    // clang-format off
    const struct { const char* table; const char* column; } cases[] = {
        {"signs", "d"}, {"signs", "f"}, {"signs", "t"}, {"signs", "at"},
        {"products", "price"}, {"products", "weight_kg"}, {"products", "weight_lb"}, {"products", "in_stock"},
        {"products", "category"}, {"products", "barcode"}, {"products", "margin"}, {"products", "unit_price_small"},
        {"products", "added"}, {"products", "sku"}, {"products", "name"}, {"customers", "born"},
        {"customers", "member_since"}, {"customers", "vip"}, {"customers", "credit_limit"}, {"customers", "city"},
        {"orders", "ordered_at"}, {"orders", "total"}, {"orders", "status"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + c.column);
        const std::string base = std::string("SELECT id, ") + c.column + " FROM " + c.table;
        const auto ascending = ServerRows(b, base + " ORDER BY " + c.column + ", id");
        const auto descending = ServerRows(b, base + " ORDER BY " + c.column + " DESC, id");
        const auto asSent = ServerRows(b, base + " ORDER BY id");
        ASSERT_GT(asSent.size(), 2u);
        QHeaderView* header = b.grid.horizontalHeader();
        const QPoint title(header->sectionViewportPosition(1) + header->sectionSize(1) / 2, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, title);
        EXPECT_EQ(ShownRows(b.Model()), ascending);
        EXPECT_EQ(header->sortIndicatorSection(), 1);
        EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, title);
        EXPECT_EQ(ShownRows(b.Model()), descending);
        EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, title);
        EXPECT_EQ(ShownRows(b.Model()), asSent);
        EXPECT_EQ(header->sortIndicatorSection(), -1);
        EXPECT_FALSE(b.grid.Sorting());
    }
}

// Not every row fetched: the rest comes first; equal values keep the
// result's order; the navigator, the current record and the copy of all
// rows keep to the result as it came.
TEST(DbGrid, ASortFetchesTheRestAndTheNavigatorKeepsTheResultsOrder)
{
    TdsTestServer server(Demo());
    Bound b(server, "demo");
    const std::string base = "SELECT n, even, label FROM numbers WHERE n <= 3000";
    const auto wanted = ServerRows(b, base + " ORDER BY even DESC, n");
    b.Run(base + " ORDER BY n");
    ASSERT_LT(b.q.FetchedRows(), 3000);
    b.grid.SortBy(1);
    b.grid.SortBy(1);
    EXPECT_EQ(b.q.FetchedRows(), 3000);
    EXPECT_EQ(ShownRows(b.Model()), wanted);
    // The rows the sort fetched widen the columns, once it is over.
    QApplication::processEvents();
    EXPECT_GE(b.grid.horizontalHeader()->sectionSize(2),
              QFontMetrics(b.grid.font()).horizontalAdvance(QStringLiteral("Number 3000")) + 8);
    // The first record of the result, wherever it shows now.
    b.q.First();
    EXPECT_EQ(b.q.Fields(0).AsString(), "1");
    const int shownAt = b.GridRow();
    EXPECT_EQ(FromQ(b.Model().data(b.Model().index(shownAt, 0)).toString()), "1");
    EXPECT_TRUE(b.Indicator(shownAt));
    b.nav.Button(2)->click(); // Next: the result's second record
    EXPECT_EQ(b.q.Fields(0).AsString(), "2");
    EXPECT_EQ(FromQ(b.Model().data(b.Model().index(b.GridRow(), 0)).toString()), "2");
    // A click on a row of the view makes its record current.
    const QRect cell = b.grid.visualRect(b.Model().index(0, 0));
    QTest::mouseClick(b.grid.viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_EQ(b.q.Fields(0).AsString(), wanted[0].substr(0, wanted[0].find('|')));
    b.grid.CopyAllRows();
    const std::string all = FromQ(QGuiApplication::clipboard()->text());
    EXPECT_TRUE(all.starts_with("n\teven\tlabel\r\n1\t")) << all.substr(0, 40);
    // Detached for an export's walk and back: still sorted, as its title says.
    b.ds.SetDataSet(nullptr);
    for (b.q.First(); !b.q.Eof(); b.q.Next()) {}
    b.ds.SetDataSet(&b.q);
    EXPECT_EQ(ShownRows(b.Model()), wanted);
    EXPECT_EQ(b.grid.horizontalHeader()->sortIndicatorSection(), 1);
    // A new result of the same query comes in its own order.
    b.Run(base + " ORDER BY n");
    EXPECT_EQ(FromQ(b.Model().data(b.Model().index(0, 0)).toString()), "1");
    EXPECT_EQ(b.grid.horizontalHeader()->sortIndicatorSection(), -1);
}

// The filter keeps the rows one of whose texts holds the text, in any
// letter case, beyond ASCII too; with a sort, in its order; empty, all.
TEST(DbGrid, TheFilterKeepsTheRowsHoldingItsTextInAnyCase)
{
    TdsTestServer server(Demo());
    Bound b(server, "demo");
    const std::string base = "SELECT id, name, city, born, credit_limit FROM customers";
    // clang-format off
    const struct { const char* filter; const char* where; } cases[] = {
        {"LONDON", "city = 'London'"},
        {"zür", "city = 'Zürich'"},
        {"МОСКВА", "city = 'Москва'"},      // Cyrillic in the other case
        {"ΑΘΉΝΑ", "city = 'Αθήνα'"},        // Greek, with its accent
        {"o", "name LIKE '%o%' OR city LIKE '%o%'"},
        {"1500", "id = 2"},                 // a number's text, as the grid shows it
        {"no such text", "0"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const auto wanted = ServerRows(b, base + " WHERE " + c.where + " ORDER BY id");
        const auto all = ServerRows(b, base + " ORDER BY id");
        b.grid.SetFilter(c.filter);
        EXPECT_EQ(ShownRows(b.Model()), wanted);
        b.grid.SetFilter("");
        EXPECT_EQ(ShownRows(b.Model()), all);
    }
    // With a sort: the sorted rows that hold it.
    const auto wanted = ServerRows(b, base + " WHERE name LIKE '%o%' OR city LIKE '%o%' ORDER BY name DESC, id");
    b.Run(base + " ORDER BY id");
    b.grid.SetFilter("O");
    b.grid.SortBy(1);
    b.grid.SortBy(1);
    EXPECT_EQ(ShownRows(b.Model()), wanted);
    // A new result shows all its rows, in its own order.
    const auto fresh = ServerRows(b, base + " ORDER BY id DESC");
    EXPECT_EQ(fresh.size(), 6u);
    EXPECT_EQ(b.grid.Filter(), "");
    EXPECT_FALSE(b.grid.Sorting());
}

// A cancel while the rest is fetched: the rows that came stay, the view
// keeps the result's order, the report says so.
TEST(DbGrid, ACancelledSortLeavesTheViewAsItWas)
{
    TdsTestServer::Options o;
    o.extraArgs = {"--stall-after-rows", "600", "--stall-answers-cancel"};
    TdsTestServer server(o);
    Bound b(server);
    b.Run(kThousands);
    b.dialogs->cancelWorkWhen = [&server](const TWork&) {
        return server.LogText().find(" STALL ") != std::string::npos;
    };
    b.grid.SortBy(1);
    b.dialogs->cancelWorkWhen = nullptr;
    EXPECT_FALSE(b.grid.Sorting());
    EXPECT_EQ(b.grid.horizontalHeader()->sortIndicatorSection(), -1);
    EXPECT_EQ(b.q.FetchState(), TFetchState::CutByCancel);
    EXPECT_EQ(b.Model().rowCount(), b.q.FetchedRows());
    EXPECT_EQ(FromQ(b.Model().data(b.Model().index(0, 0)).toString()), "1");
    ASSERT_FALSE(b.dialogs->MessageTexts().empty());
    EXPECT_EQ(b.dialogs->MessageTexts().back(), "The operation was cancelled; the rows fetched so far are kept.");
}

// Ctrl+C takes the selected cells: a line per row, the selection's
// columns in each, a cell left out there empty.
TEST(DbGrid, CtrlCCopiesTheSelectedCells)
{
    TdsTestServer server;
    Bound b(server);
    b.Run("SELECT 1 AS a, 'x' AS b, 'y' AS c UNION ALL SELECT 2, 'p' || char(9) || 'q', NULL "
          "UNION ALL SELECT 3, 'z', 'w'");
    const auto click = [&](int row, int col, Qt::KeyboardModifiers mods) {
        QTest::mouseClick(b.grid.viewport(), Qt::LeftButton, mods,
                          b.grid.visualRect(b.Model().index(row, col)).center());
    };
    const auto copied = [&] {
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(&b.grid, Qt::Key_C, Qt::ControlModifier);
        return Clipboard();
    };
    click(1, 1, Qt::NoModifier);
    EXPECT_EQ(copied(), "\"p\tq\"");
    click(2, 2, Qt::ShiftModifier);
    EXPECT_EQ(copied(), "\"p\tq\"\t\r\nz\tw");
    click(0, 0, Qt::NoModifier);
    click(2, 2, Qt::ControlModifier);
    EXPECT_EQ(copied(), "1\t\r\n\tw");
    // The indicator column selects the row; Shift+Down adds the next row whole.
    QTest::mouseClick(b.grid.verticalHeader()->viewport(), Qt::LeftButton, {},
                      QPoint(5, b.grid.rowViewportPosition(0) + 3));
    QTest::keyClick(&b.grid, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(copied(), "1\tx\ty\r\n2\t\"p\tq\"\t");
}

// The columns fit the first rows at first; once every row is fetched
// (Last) they widen to the widest of all; a double click on a title's edge
// fits it to every fetched row, past the fitted width.
TEST(DbGrid, ColumnsRefitOnceEveryRowIsFetched)
{
    TdsTestServer server(Demo());
    Bound b(server, "demo");
    const std::string wide(80, 'W');
    const auto last = ServerRows(b, "SELECT n, square, label FROM numbers WHERE n = 20000");
    b.Run("SELECT n, square, CASE WHEN n = 19999 THEN '" + wide +
          "' ELSE 'x' END AS wide FROM numbers "
          "WHERE n <= 20000 ORDER BY n");
    QHeaderView* header = b.grid.horizontalHeader();
    const QFontMetrics fm(b.grid.font());
    const QString square = ToQ(last[0].substr(last[0].find('|') + 1, last[0].rfind('|') - last[0].find('|') - 1));
    ASSERT_LT(header->sectionSize(1), fm.horizontalAdvance(square)); // fitted to the first rows
    b.nav.Button(3)->click();
    QApplication::processEvents(); // the refit comes once Last is back
    EXPECT_GE(header->sectionSize(0), fm.horizontalAdvance(QStringLiteral("20000")));
    EXPECT_GE(header->sectionSize(1), fm.horizontalAdvance(square));
    EXPECT_EQ(header->sectionSize(2), TDBGrid::kFittedColumnWidth);
    const QPoint edge(header->sectionViewportPosition(2) + header->sectionSize(2) - 1, header->height() / 2);
    QTest::mouseDClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, edge);
    EXPECT_GE(header->sectionSize(2), fm.horizontalAdvance(ToQ(wide)));
    EXPECT_LE(header->sectionSize(2), fm.horizontalAdvance(ToQ(wide)) + 24);
}

// The box under the grid: Enter applies its text and it says how many rows
// are left; Esc empties it and every row comes back.
TEST(DbGrid, TheFilterBoxAppliesOnEnterAndEscEmptiesIt)
{
    TdsTestServer server(Demo());
    Bound b(server, "demo");
    TDBGridFilter box(&b.grid);
    box.show();
    const std::string base = "SELECT id, name, city FROM customers";
    const auto wanted = ServerRows(b, base + " WHERE city = 'London' ORDER BY id");
    const auto all = ServerRows(b, base + " ORDER BY id");
    box.Edit()->setFocus();
    QTest::keyClicks(box.Edit(), "lOnDoN");
    QTest::keyClick(box.Edit(), Qt::Key_Return);
    EXPECT_EQ(ShownRows(b.Model()), wanted);
    EXPECT_EQ(box.Count()->text().toStdString(), "1 of 6 rows");
    QTest::keyClick(box.Edit(), Qt::Key_Escape);
    EXPECT_EQ(box.Edit()->text(), "");
    EXPECT_EQ(ShownRows(b.Model()), all);
    EXPECT_EQ(box.Count()->text(), "");
}
