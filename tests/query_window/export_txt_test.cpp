// Text export through the window, against the test server's demo database.
#include <algorithm>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QTabBar>

#include <sys/stat.h>
#include <unistd.h>

#include "export_fixture.h"
#include "platform/files/textfile.h"
#include "platform/screen.h"
#include "platform/files/file_test_support.h"
#include "query_window/status_line.h"
#include "platform/work.h"

namespace fs = std::filesystem;
using Kind = ScriptedDialogs::Shown::Kind;

namespace {

constexpr const char* kCancelledKept =
    "EOperationCancelled: The operation was cancelled; the rows fetched so far are kept.";

std::string Lines(std::initializer_list<std::string> lines)
{
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

class TextExport : public ExportTest {
protected:
    void SetUp() override
    {
        // The expected texts are those of this locale.
        std::setlocale(LC_ALL, "C.UTF-8");
        ExportTest::SetUp();
        dir_ = fs::path(::testing::TempDir()) / ("velmora-export-txt-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    void TearDown() override
    {
        fs::remove_all(dir_);
        SetScreenCursor(TCursor::Default);
        ExportTest::TearDown();
    }

    std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
    // Runs the export with the dialog answering path.
    void ExportTo(const std::string& path)
    {
        dialogs->AnswerFile(path);
        form().sbExportTxtClick();
    }
    fs::path dir_;
};

TEST_F(TextExport, WritesHeaderAndRecordsAsTheyComeWithNothingEscaped)
{
    struct Case {
        const char* what;
        const char* sql;
        std::string file;
    } cases[] = {
        {"one field, two records", "select top 2 id from customers order by id", Lines({"id", "1", "2"})},
        {"a ';' in a value, a null at the end", "select id, name, city from customers where id in (3, 6) order by id",
         Lines({"id;name;city", "3;Smith; Jones & Co;London", "6;Nobody;"})},
        {"a null in the middle", "select id, phone, name from customers where id in (4, 6) order by id",
         Lines({"id;phone;name", "4;;Αλέξανδρος Παπαδόπουλος", "6;;Nobody"})},
        {"line breaks in a value", "select notes, id from customers where id in (2, 3) order by id",
         Lines({"notes;id", "Первая строка\r\nВторая строка;2", "Line one\nLine two\nLine three;3"})},
        {"a name with ';' and blanks", "select id as [a;b], ' x ' as [ y ] from customers where id = 1",
         Lines({"a;b; y ", "1; x "})},
    };
    ConnectToDemo("select 1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Run(c.sql);
        ExportTo(PathOf("out.txt"));
        EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"The export is finished !"});
        EXPECT_EQ(ReadBytes(PathOf("out.txt")), c.file);
    }
}

// The second file type: RFC 4180, whatever the value holds.
TEST_F(TextExport, TheCsvFileTypeQuotesWhatNeedsIt)
{
    struct Case {
        const char* what;
        const char* sql;
        std::string file;
    } cases[] = {
        {"a ',' and a quote in values, a ';' left as it is, a null",
         "select id, 'a,b' as x, 'say \"hi\"' as y, name, city from customers where id in (3, 6) order by id",
         Lines({"id,x,y,name,city", "3,\"a,b\",\"say \"\"hi\"\"\",Smith; Jones & Co,London",
                "6,\"a,b\",\"say \"\"hi\"\"\",Nobody,"})},
        {"line breaks in a value", "select notes, id from customers where id in (2, 3) order by id",
         Lines({"notes,id", "\"Первая строка\r\nВторая строка\",2", "\"Line one\nLine two\nLine three\",3"})},
        {"names that need quotes", "select id as [a,b], id as [c\"d], id as [ e ] from customers where id = 1",
         Lines({"\"a,b\",\"c\"\"d\", e ", "1,1,1"})},
    };
    ConnectToDemo("select 1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Run(c.sql);
        // A name typed without extension takes the file type's.
        dialogs->AnswerFile(PathOf("out"), 2);
        form().sbExportTxtClick();
        EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"The export is finished !"});
        EXPECT_EQ(ReadBytes(PathOf("out.csv")), c.file);
        EXPECT_FALSE(fs::exists(PathOf("out.txt")));
    }
    // Back to the first file type: the lines are those of the ';' format.
    Run("select id, 'a,b' as x from customers where id = 3");
    dialogs->AnswerFile(PathOf("back"), 1);
    form().sbExportTxtClick();
    EXPECT_EQ(ReadBytes(PathOf("back.txt")), Lines({"id;x", "3;a,b"}));
}

TEST_F(TextExport, TheResultOnShowIsTheOneExported)
{
    ConnectToDemo("select id from customers where id < 3 order by id\r\n"
                  "select name, city from customers where id in (1, 3) order by id");
    auto& tabs = *form().findChild<QTabBar*>(QStringLiteral("tabResults"));
    tabs.setCurrentIndex(1);
    ExportTo(PathOf("second.txt"));
    EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"The export is finished !"});
    EXPECT_EQ(ReadBytes(PathOf("second.txt")), Lines({"name;city", "José Müller;Zürich", "Smith; Jones & Co;London"}));
    EXPECT_EQ(tabs.currentIndex(), 1);
    dialogs->Clear();
    tabs.setCurrentIndex(0);
    ExportTo(PathOf("first.txt"));
    EXPECT_EQ(ReadBytes(PathOf("first.txt")), Lines({"id", "1", "2"}));

    // A later result still being read: the export reads it to its end, and
    // the result behind it comes when its tab is chosen.
    Run("select id from customers where id = 1\r\nselect n from numbers where n <= 3000 order by n\r\n"
        "select 7 as seven");
    ASSERT_EQ(tabs.count(), 2);
    tabs.setCurrentIndex(1);
    ExportTo(PathOf("long.txt"));
    std::string numbers = Lines({"n"});
    for (int n = 1; n <= 3000; ++n) numbers += std::to_string(n) + "\r\n";
    EXPECT_EQ(ReadBytes(PathOf("long.txt")), numbers);
    ASSERT_EQ(tabs.count(), 3);
    tabs.setCurrentIndex(2);
    EXPECT_EQ(GridText(0, 0), "7");
    EXPECT_EQ(DM1->qryVarSel.FetchState(), TFetchState::Complete);
}

TEST_F(TextExport, EveryColumnTypeOfTheDemoDatabaseByteForByte)
{
    const std::pair<const char*, const char*> tables[] = {
        {"customers", "select * from customers order by id"},
        {"products", "select * from products order by id"},
        {"orders", "select * from orders order by id"},
        {"order_lines", "select * from order_lines order by order_id, line_no"},
    };
    ConnectToDemo("select 1");
    for (const auto& [table, sql] : tables) {
        SCOPED_TRACE(table);
        Run(sql);
        const std::string path = PathOf(std::string(table) + ".txt");
        ExportTo(path);
        EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"The export is finished !"});
        const std::string expected = ReadBytes(std::string(EXPORT_EXPECTED_DIR "/") + table + ".txt");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(ReadBytes(path), expected);
    }
}

TEST_F(TextExport, RunsDetachedUnderTheHourglassAndEndsOnTheLastRecord)
{
    ConnectToDemo("select id, name from customers order by id");
    DM1->qryVarSel.MoveTo(2);
    MoveWatch watch;
    DM1->qryVarSel.AddObserver(&watch);
    std::vector<std::pair<TCursor, bool>> atMessage; // cursor and binding while each message is up
    dialogs->onShow = [&](const ScriptedDialogs::Shown&) { atMessage.emplace_back(ScreenCursor(), GridBound()); };
    ExportTo(PathOf("customers"));
    DM1->qryVarSel.RemoveObserver(&watch);

    ASSERT_EQ(dialogs->shown.size(), 2u);
    const auto& dlg = dialogs->shown[0];
    EXPECT_EQ(dlg.kind, Kind::FileDialog);
    EXPECT_EQ(dlg.dialogName, "SaveDialog2");
    EXPECT_EQ(dlg.filter, "Text Files (*.txt)|*.txt|CSV (*.csv)|*.csv|All Files (*.*)|*.*");
    EXPECT_EQ(dlg.filterIndex, 1);
    EXPECT_EQ(dlg.defaultExt, "txt");
    EXPECT_EQ(dlg.options, TFileDialog::ofOverwritePrompt | TFileDialog::ofEnableSizing);
    const auto& done = dialogs->shown[1];
    EXPECT_EQ(done.text, "The export is finished !");
    EXPECT_EQ(done.caption, "Velmora");
    EXPECT_EQ(done.icon, MsgIcon::Information);
    EXPECT_EQ(atMessage, (std::vector<std::pair<TCursor, bool>>{{TCursor::Default, true}}));

    // The dialog added the default extension; all six records went out.
    EXPECT_TRUE(ReadBytes(PathOf("customers.txt")).starts_with("id;name\r\n1;José"));
    EXPECT_GE(watch.moves, 2); // to the first record, and on to the last (the lines are made on the worker)
    EXPECT_TRUE(watch.alwaysHourGlass);
    EXPECT_TRUE(watch.alwaysDetached);

    EXPECT_TRUE(GridBound());
    EXPECT_EQ(DM1->qryVarSel.RecNo(), 5);
    EXPECT_TRUE(DM1->qryVarSel.Eof());
    EXPECT_EQ(Grid().rowCount(), 6);
    EXPECT_EQ(form().dbgVarSel->currentIndex().row(), 5);
    EXPECT_EQ(GridText(5, 1), "Nobody");
}

TEST_F(TextExport, TheSecondExportOffersTheFirstFileAndReplacesIt)
{
    ConnectToDemo("select id, name from customers order by id");
    const std::string path = PathOf("first.txt");
    ExportTo(path);
    Run("select top 1 id from customers order by id");
    dialogs->AnswerFile(std::nullopt); // not yet: cancelled
    form().sbExportTxtClick();
    dialogs->AnswerFile(path);
    form().sbExportTxtClick();
    ASSERT_EQ(dialogs->shown.size(), 3u);
    EXPECT_EQ(dialogs->shown[0].offeredFile, path);
    EXPECT_EQ(dialogs->shown[1].offeredFile, path);
    EXPECT_EQ(ReadBytes(path), Lines({"id", "1"}));
}

TEST_F(TextExport, CancellingChangesNothing)
{
    ConnectToDemo("select id, name from customers order by id");
    DM1->qryVarSel.MoveTo(2);
    SetScreenCursor(TCursor::HourGlass); // whatever it is, it stays
    MoveWatch watch;
    DM1->qryVarSel.AddObserver(&watch);
    dialogs->AnswerFile(std::nullopt);
    form().sbExportTxtClick();
    DM1->qryVarSel.RemoveObserver(&watch);

    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].kind, Kind::FileDialog);
    EXPECT_EQ(ScreenCursor(), TCursor::HourGlass);
    EXPECT_EQ(watch.moves, 0);
    EXPECT_EQ(DM1->qryVarSel.RecNo(), 2);
    EXPECT_TRUE(GridBound());
    EXPECT_EQ(form().dbgVarSel->currentIndex().row(), 2);
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TextExport, WithoutRowsOnlyTheMessageShows)
{
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "a result without rows" : "no statement run");
        if (connected) ConnectToDemo("select * from customers where id = 0");
        SetScreenCursor(TCursor::HourGlass);
        dialogs->AnswerFile(PathOf("never.txt"));
        form().sbExportTxtClick();
        ExpectOnlyError("There is no open data set !");
        EXPECT_EQ(dialogs->shown.size(), 1u); // no file dialog
        EXPECT_TRUE(fs::is_empty(dir_));
        dialogs->Clear();
    }
}

// Each target the export cannot write gets its report, keeps what it held
// byte for byte, and the grid keeps its rows. A FIFO is refused at once:
// opening it to write would wait for a reader for good.
TEST_F(TextExport, TargetsThatCannotBeWrittenAreReported)
{
    SmallDisk disk(PathOf("disk"));
    if (!disk.Mounted()) GTEST_SKIP() << disk.SkipReason();
    ConnectToDemo("select id, name from customers order by id");
    // Names with an extension, so that the dialog takes them as they are.
    fs::create_directory(dir_ / "folder.txt");
    ASSERT_EQ(::mkfifo(PathOf("fifo.txt").c_str(), 0644), 0);
    fs::create_symlink("/dev/null", dir_ / "device.txt");
    const std::string old = "the export of last week\r\n";
    WriteBytes(disk.Path("old.txt"), old);
    ASSERT_TRUE(disk.Fill());
    struct Case {
        const char* what;
        std::string path;
        const char* report;
        std::function<bool()> prepare = [] { return true; };
    } cases[] = {
        {"a directory", PathOf("folder.txt"), "EInOutError: File access denied."},
        {"a FIFO", PathOf("fifo.txt"), "EInOutError: File access denied."},
        {"a device", PathOf("device.txt"), "EInOutError: File access denied."},
        {"a full disk, old file", disk.Path("old.txt"), "EInOutError: Disk full."},
        {"a full disk, new file", disk.Path("new.txt"), "EInOutError: Disk full."},
        {"a read-only disk, old file", disk.Path("old.txt"), "EInOutError: File access denied.",
         [&] { return disk.ReadOnly(); }},
        {"a read-only disk, new file", disk.Path("new.txt"), "EInOutError: File access denied."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.prepare());
        ExportTo(c.path);
        ExpectOnlyError(c.report);
        EXPECT_TRUE(GridBound());
        EXPECT_EQ(Grid().rowCount(), 6);
        EXPECT_EQ(GridText(0, 1), "José Müller");
        EXPECT_EQ(ReadBytes(disk.Path("old.txt")), old);
        EXPECT_EQ(disk.Files(), std::vector<std::string>{"old.txt"});
        dialogs->Clear();
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "folder.txt"));
    EXPECT_TRUE(fs::is_fifo(PathOf("fifo.txt")));
}

// A disk that fills midway through a long result: the report, no file left,
// and the grid still fetches the rows the export did not reach.
TEST_F(TextExport, ADiskFullMidwayLeavesTheRestOfTheRowsToTheGrid)
{
    SmallDisk disk(PathOf("disk"));
    if (!disk.Mounted()) GTEST_SKIP() << disk.SkipReason();
    ConnectToDemo("select n, label from numbers order by n");
    ExportTo(disk.Path("numbers.txt"));
    ExpectOnlyError("EInOutError: Disk full.");
    EXPECT_EQ(disk.Files(), std::vector<std::string>{});
    TQuery& q = DM1->qryVarSel;
    q.Last();
    EXPECT_EQ(q.Fields(0).AsString(), "1000000");
    EXPECT_EQ(q.FetchedRows(), 1'000'000);
}

TEST_F(TextExport, AReadOnlyFileIsReportedAndStaysAsItWas)
{
    ConnectToDemo("select id, name from customers order by id");
    const std::string path = PathOf("readonly.txt");
    WriteBytes(path, "keep me\r\n");
    ::chmod(path.c_str(), 0444);
    // Root writes read-only files, so the export runs as the user nobody.
    const std::string outcome = RunAsNobody([&] {
        ExportTo(path);
        std::string out;
        for (const auto& t : dialogs->MessageTexts()) out += t + "|";
        out += ScreenCursor() == TCursor::Default ? "default cursor|" : "hourglass|";
        out += GridBound() ? "bound|" : "detached|";
        out += std::to_string(DM1->qryVarSel.RecNo());
        return out;
    });
    EXPECT_EQ(outcome, "EInOutError: File access denied.|default cursor|bound|0");
    EXPECT_EQ(ReadBytes(path), "keep me\r\n");
}

// A server that speaks only TDS 8.0 strict: the million rows of numbers
// arrive whole through the tunnel.
TEST_F(TextExport, AStrictServerGivesEveryRowOfAMillion)
{
    TdsTestServer::Options o;
    o.demo = true;
    o.extraArgs = {"--strict"};
    TdsTestServer server(o);
    ShowResult(server, "demo", "select n, label from numbers order by n");
    const std::string path = PathOf("strict.txt");
    ExportTo(path);
    EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"The export is finished !"});
    const std::string text = ReadBytes(path);
    std::string expected = "n;label\r\n";
    expected.reserve(text.size());
    for (int n = 1; n <= 1'000'000; ++n) expected += std::to_string(n) + ";Number " + std::to_string(n) + "\r\n";
    EXPECT_TRUE(text == expected) << text.size() << " bytes, expected " << expected.size();
    EXPECT_TRUE(server.LogText().find(", strict") != std::string::npos) << server.LogText();
}

TEST_F(TextExport, AConnectionLostMidwayIsReportedAndKeepsTheLinesWritten)
{
    const std::string path = PathOf("dropped.txt");
    const int fetched = ExportUntilTheConnectionDrops([&] {
        dialogs->AnswerFile(path);
        form().sbExportTxtClick();
    });
    // Every record that came is in the file, in order, and nothing else.
    std::string expected = "n;label\r\n";
    for (int n = 1; n <= fetched; ++n) expected += std::to_string(n) + ";Number " + std::to_string(n) + "\r\n";
    EXPECT_EQ(ReadBytes(path), expected);
}

// The lines of the rows "n;Number n" from first to last, with the header.
std::string NumberLines(long long last)
{
    std::string out = "n;label\r\n";
    for (long long n = 1; n <= last; ++n) out += std::to_string(n) + ";Number " + std::to_string(n) + "\r\n";
    return out;
}

// A server that fails or goes silent part-way through a block: the file and
// the grid hold exactly the rows it sent whole (its log says how many), in
// order, and the status line says the result did not reach its end.
TEST_F(TextExport, AResultCutShortKeepsInFileAndGridEveryRowTheServerSentWhole)
{
    // Past the first block (128) and two full ones (1024), inside the next.
    const std::string rows = "2500";
    const std::string lost = "EDBEngineError: ";
    // A failure in the navigator's click is shown as the program shows any
    // it did not catch: its message alone.
    const std::string unansweredText = "The operation was cancelled; the server did not answer, so the connection "
                                       "was closed; the rows fetched so far are kept.";
    const std::string unanswered = "EOperationCancelled: " + unansweredText;
    const std::vector<std::string> silent = {"--stall-after-rows", rows, "--stall-on", "numbers"};
    const struct {
        const char* name;
        std::vector<std::string> server;
        const char* how;    // as the server logs the result's end
        std::string report; // its start
        const char* status;
        bool connected; // the window's look afterwards
        bool byLast;    // the navigator's Last reads the rows, not the export
    } cases[] = {
        {"drop", {"--fail-after-rows", rows}, "drop", lost, " (cut short)", false, false},
        {"reset", {"--fail-after-rows", rows, "--fail-how", "reset"}, "reset", lost, " (cut short)", false, false},
        {"bad packet",
         {"--fail-after-rows", rows, "--fail-how", "bad-packet"},
         "bad-packet",
         lost,
         " (cut short)",
         false,
         false},
        {"bad length",
         {"--fail-after-rows", rows, "--fail-how", "bad-length"},
         "bad-length",
         lost,
         " (cut short)",
         false,
         false},
        {"silence, then a cancel the server answers",
         {"--stall-after-rows", rows, "--stall-on", "numbers", "--stall-answers-cancel"},
         "stall",
         kCancelledKept,
         " (cancelled)",
         true,
         false},
        {"silence, then a cancel the server does not answer", silent, "stall", unanswered, " (cut short)", false,
         false},
        {"Last, silence, then a cancel the server does not answer", silent, "stall", unansweredText, " (cut short)",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs->Clear();
        TdsTestServer::Options o;
        o.demo = true;
        o.extraArgs = c.server;
        TdsTestServer server(o);
        if (form().bConnect->text() != QLatin1String("Connect")) form().bConnectClick(); // the last case's
        ShowResult(server, "demo", "select n, label from numbers order by n");
        // The cancel comes once the server has gone silent, the blocks before
        // the one the silence cuts are in, and the progress window would say
        // "No data from the server for 1 s": the fetch of that block is then
        // waiting in the driver, not about to start (a cancel before it
        // would leave its rows unasked for).
        constexpr long long kBlocksBefore = 128 + 2 * 1024;
        dialogs->cancelWorkWhen = [&](const TWork& w) {
            return w.Rows() >= kBlocksBefore && server.RowsSentWhole("stall") >= 0 &&
                   TWork::Clock::now() - w.LastData() >= std::chrono::seconds(1);
        };
        const std::string path = PathOf("cut.txt");
        if (c.byLast)
            form().dbnVarSel->Button(3)->click();
        else
            ExportTo(path);
        dialogs->cancelWorkWhen = nullptr;

        const long long sent = server.RowsSentWhole(c.how);
        ASSERT_EQ(sent, std::stoll(rows)) << server.LogText();
        const auto texts = dialogs->MessageTexts();
        ASSERT_EQ(texts.size(), 1u) << Shown();
        EXPECT_TRUE(texts[0].starts_with(c.report)) << texts[0];
        if (!c.byLast) {
            EXPECT_TRUE(ReadBytes(path) == NumberLines(sent)) << ReadBytes(path).size() << " bytes";
        }
        EXPECT_EQ(form().statusLine->Rows()->text().toStdString(), std::to_string(sent) + " rows" + c.status);
        EXPECT_EQ(form().bConnect->text() == QLatin1String("Disconnect"), c.connected);
        EXPECT_EQ(form().bExQuery->isEnabled(), c.connected);
        ASSERT_EQ(Grid().rowCount(), sent);
        for (int row = 0; row < sent; ++row) {
            const std::string n = std::to_string(row + 1);
            ASSERT_EQ(GridText(row, 0) + ";" + GridText(row, 1), n + ";Number " + n);
        }
        // The navigator still moves through every row that came.
        form().dbnVarSel->Button(0)->click();
        EXPECT_EQ(DM1->qryVarSel.Fields(0).AsString(), "1");
        form().dbnVarSel->Button(3)->click();
        EXPECT_EQ(DM1->qryVarSel.Fields(0).AsString(), std::to_string(sent));
        EXPECT_EQ(form().dbgVarSel->currentIndex().row(), sent - 1);
        EXPECT_EQ(dialogs->MessageTexts().size(), 1u) << Shown();
        // Rows kept without their connection export as any others.
        if (c.connected) continue;
        dialogs->Clear();
        const std::string again = PathOf("again.txt");
        ExportTo(again);
        EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"The export is finished !"});
        EXPECT_TRUE(ReadBytes(again) == NumberLines(sent)) << ReadBytes(again).size() << " bytes";
    }
}

// The whole export runs as one call of the worker: a cancel stops it between
// two lines, soon, and the server's answer keeps the connection. The server
// goes silent after 200,000 rows, so the export still runs when the cancel
// comes, once the first thousand lines are written.
TEST_F(TextExport, ACancelEndsTheExportSoonAfterAWholeLine)
{
    TdsTestServer::Options o;
    o.demo = true;
    o.extraArgs = {"--stall-after-rows", "200000", "--stall-on", "from numbers", "--stall-answers-cancel"};
    TdsTestServer server(o);
    ShowResult(server, "demo", "select n, label from numbers order by n");
    const std::string path = PathOf("cancelled.txt");
    dialogs->cancelWorkWhen = [](const TWork& work) { return work.Rows() >= 1000; };
    ExportTo(path);
    dialogs->cancelWorkWhen = nullptr;

    EXPECT_EQ(dialogs->MessageTexts(),
              std::vector<std::string>{
                  "EOperationCancelled: The operation was cancelled; the rows fetched so far are kept."});
    const std::string text = ReadBytes(path);
    std::string whole = "n;label\r\n";
    for (int n = 1; whole.size() < text.size(); ++n)
        whole += std::to_string(n) + ";Number " + std::to_string(n) + "\r\n";
    EXPECT_EQ(text, whole.substr(0, text.size())); // a run of whole lines, in order
    EXPECT_TRUE(text.ends_with("\r\n"));
    const auto lines = std::count(text.begin(), text.end(), '\n');
    EXPECT_GT(lines, 1000);        // the lines written before the cancel stay
    EXPECT_LE(lines, 1 + 200'000); // no more than the server sent
    EXPECT_TRUE(GridBound());
    EXPECT_EQ(Grid().rowCount(), DM1->qryVarSel.FetchedRows());
    EXPECT_TRUE(DM1->DB1.Connected());
    Run("select count(*) from customers"); // the connection goes on
    EXPECT_EQ(DM1->qryVarSel.Fields(0).AsString(), "6");
}

// A result many times the row cache's memory budget: the rows past it are
// in the temporary file, and the export, the grid and moving through the
// records give what they give in memory.
class TextExportPastTheBudget : public TextExport {
protected:
    TextExportPastTheBudget() { rowCacheBudget = 128 << 10; }
};

TEST_F(TextExportPastTheBudget, ExportsNavigatesAndShowsTheRowsAsInMemory)
{
    constexpr int kRows = 30000; // some 1.5 MB of rows, twelve times the budget
    const std::string folder = PathOf("tmp");
    fs::create_directories(folder);
    ScopedEnv tmpdir("TMPDIR", folder);
    struct Case {
        const char* sql; // rows of variable size, and of fixed size only
        std::string (*line)(int n);
    } cases[] = {
        {"select n, square, label, half from numbers where n <= 30000 order by n",
         [](int n) {
             return std::to_string(n) + ";" + std::to_string(std::int64_t{n} * n) + ";Number " + std::to_string(n) +
                    ";" + std::to_string(n / 2) + (n % 2 ? ".5" : "");
         }},
        {"select n, square, even from numbers where n <= 30000 order by n",
         [](int n) {
             return std::to_string(n) + ";" + std::to_string(std::int64_t{n} * n) + (n % 2 ? ";False" : ";True");
         }},
    };
    ConnectToDemo("select 1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        Run(c.sql);
        const std::string path = PathOf("big.txt");
        ExportTo(path);
        EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"The export is finished !"});
        const std::string text = ReadBytes(path);
        std::string expected = text.substr(0, text.find("\r\n") + 2);
        for (int n = 1; n <= kRows; ++n) expected += c.line(n) + "\r\n";
        EXPECT_TRUE(text == expected) << text.size() << " bytes, expected " << expected.size();
        EXPECT_TRUE(fs::is_empty(folder)); // the file has no name there

        TQuery& q = DM1->qryVarSel;
        EXPECT_TRUE(GridBound());
        EXPECT_EQ(q.RecNo(), kRows - 1);
        EXPECT_EQ(Grid().rowCount(), kRows);
        EXPECT_EQ(form().dbgVarSel->currentIndex().row(), kRows - 1);
        EXPECT_EQ(GridText(kRows - 1, 0), std::to_string(kRows));
        q.First();
        EXPECT_EQ(GridText(0, 0), "1");
        EXPECT_EQ(q.Fields(0).AsString(), "1");
        q.MoveTo(kRows / 2);
        q.Prior();
        EXPECT_EQ(q.Fields(1).AsString(), std::to_string(std::int64_t{kRows / 2} * (kRows / 2)));
        q.Last();
        EXPECT_EQ(q.Fields(0).AsString(), std::to_string(kRows));
        dialogs->Clear();
    }
}

TEST_F(TextExportPastTheBudget, AFullTempFolderIsReportedAndKeepsTheLinesWritten)
{
    ScopedTmpfs full(ScopedTmpfs::State::Full);
    if (!full.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ScopedEnv tmpdir("TMPDIR", full.Dir());
    ConnectToDemo("select n, label from numbers where n <= 30000 order by n");
    const std::string path = PathOf("cut.txt");
    ExportTo(path);
    EXPECT_EQ(dialogs->MessageTexts(),
              std::vector<std::string>{"EDBEngineError: The rows of the result do not fit into the temporary folder " +
                                       full.Dir() + ": No space left on device."});
    EXPECT_EQ(ScreenCursor(), TCursor::Default);
    EXPECT_TRUE(GridBound());
    // The rows that the memory took are on show; the file has them in
    // order up to the record the export had reached, and nothing else.
    const int kept = DM1->qryVarSel.FetchedRows();
    EXPECT_GT(kept, 1000);
    EXPECT_LT(kept, 30000);
    const std::string text = ReadBytes(path);
    const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) - 1;
    EXPECT_GT(lines, kept - 1024); // at most the block that the file refused
    EXPECT_LE(lines, kept);
    std::string expected = "n;label\r\n";
    for (int n = 1; n <= lines; ++n) expected += std::to_string(n) + ";Number " + std::to_string(n) + "\r\n";
    EXPECT_TRUE(text == expected) << text.size() << " bytes, expected " << expected.size();
    EXPECT_EQ(Grid().rowCount(), kept);
    EXPECT_EQ(GridText(kept - 1, 1), "Number " + std::to_string(kept));
}

} // namespace
