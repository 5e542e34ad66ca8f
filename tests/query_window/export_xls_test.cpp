// Spreadsheet export through the window into a real headless LibreOffice,
// read back over a UNO connection of the test's own.
#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTabBar>

#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>

#include "export_fixture.h"
#include "platform/files/file_test_support.h"
#include "office_client.h"
#include "office_tests.h"
#include "platform/automation/office_process.h"
#include "platform/qt_text.h"
#include "platform/work.h"

namespace fs = std::filesystem;
using css::uno::Reference;
using css::uno::UNO_QUERY_THROW;
using Doc = Reference<css::sheet::XSpreadsheetDocument>;

namespace {

// Texts of a block of the first sheet, one string per row with the cells
// joined by '|'; a number shows as '#' and its value.
std::vector<std::string> SheetRows(const Doc& doc, int rows, int columns)
{
    // The sheet container is asked for its index interface because the first sheet is wanted
    // whatever its name is. UNO_QUERY_THROW raises an exception when an interface is missing, so
    // the references below need no null check.
    Reference<css::container::XIndexAccess> sheets(doc->getSheets(), UNO_QUERY_THROW);
    Reference<css::sheet::XSpreadsheet> sheet(sheets->getByIndex(0), UNO_QUERY_THROW);
    // The order is left, top, right, bottom, counted from zero with both ends included, so columns
    // come before rows: 4 rows of 4 columns are (0, 0, 3, 3).
    Reference<css::sheet::XCellRangeData> range(sheet->getCellRangeByPosition(0, 0, columns - 1, rows - 1),
                                                UNO_QUERY_THROW);
    std::vector<std::string> out;
    // One call brings the whole block over the connection. Asking cell by cell would cost a round
    // trip each, which matters for the test that reads 8002 rows.
    for (const auto& row : range->getDataArray()) {
        std::string line;
        for (sal_Int32 i = 0; i < row.getLength(); ++i) {
            if (i > 0) line += '|';
            rtl::OUString s;
            double d = 0;
            // The number is tried first; a text cell fails that extraction and falls to the string
            // branch. An empty cell arrives as an empty text and adds nothing, so a blank row of
            // four cells reads "|||". The cast drops fractions: 1500.5 would show as "#1500".
            if ((row[i] >>= d))
                line += '#' + std::to_string(static_cast<long long>(d));
            else if ((row[i] >>= s))
                line += ToUtf8(s);
        }
        out.push_back(line);
    }
    return out;
}

// An soffice first on $PATH that starts the real one only once the test lets
// it: the office's start is under way and held there, however fast the
// machine. Let go at the end, so that a start left behind goes on.
class HeldOfficeStart {
public:
    HeldOfficeStart()
        : dir_(OfficeTestRun::Home() + "/held-office"), real_(FindSoffice()), path_(std::getenv("PATH")),
          onPath_("PATH", dir_ + ":" + path_)
    {
        fs::create_directories(dir_);
        const std::string script = dir_ + "/soffice";
        std::ofstream(script) << "#!/bin/sh\n"
                              << ": > '" << dir_ << "/begun'\n"
                              << "while [ ! -e '" << dir_ << "/go' ]; do sleep 0.05; done\n"
                              << "exec '" << real_ << "' \"$@\"\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    ~HeldOfficeStart() { LetGo(); }
    HeldOfficeStart(const HeldOfficeStart&) = delete;
    HeldOfficeStart& operator=(const HeldOfficeStart&) = delete;
    // The export ran soffice, which now waits.
    bool Begun() const { return fs::exists(dir_ + "/begun"); }
    void LetGo() const { std::ofstream(dir_ + "/go").flush(); }

private:
    std::string dir_;
    std::string real_;
    std::string path_;
    ScopedEnv onPath_;
};

// The export's office runs on the test's profile; its documents are closed
// when the test ends.
class SpreadsheetExport : public ExportTest {
protected:
    void TearDown() override
    {
        // Tests that start no office, or kill it, end here too, so a failed connection must not
        // count as a test failure.
        try {
            for (const auto& d : Office().Spreadsheets()) CloseDocument(d);
        } catch (const css::uno::Exception&) {
            // no office, or it has gone
        }
        // The connection is dropped only after the loop above has used it to close the documents.
        client_.reset();
        SetScreenCursor(TCursor::Default);
        ExportTest::TearDown();
    }

    static OfficeInfo ProfileOffice()
    {
        // The pipe name is derived from the profile directory, so the test's client reaches the
        // office that serves that same profile.
        const std::string profile = UserProfileDir();
        return OfficeInfo{-1, OfficePipeName(profile), profile, true, false};
    }
    OfficeClient& Office()
    {
        // The client is built on first use and then kept. The profile is read at that moment, so a
        // test with a FreshProfile must create it before its first call to Office().
        if (!client_) client_.emplace(ProfileOffice());
        return *client_;
    }
    // The export's one document.
    Doc ExportedDocument()
    {
        auto docs = Office().Spreadsheets();
        // EXPECT is used because ASSERT cannot return from a function with a result. With any
        // other count the caller gets an empty reference, which it has to test with is() before
        // reading cells.
        EXPECT_EQ(docs.size(), 1u);
        return docs.size() == 1 ? docs.front() : Doc();
    }

private:
    std::optional<OfficeClient> client_;
};

TEST_F(SpreadsheetExport, NamesAndRecordsFillTheFirstRowsOfANewUnsavedDocument)
{
    ConnectToDemo("select id, name, city from customers where id in (1, 3) order by id");
    MoveWatch watch;
    DM1->qryVarSel.AddObserver(&watch);
    std::vector<std::pair<TCursor, bool>> atMessage; // cursor and binding while the message is up
    // The handler runs while the message is up, so it records whether the cursor and the grid were
    // restored before the message rather than after it. The single expected pair also shows that
    // one message came.
    dialogs->onShow = [&](const ScriptedDialogs::Shown&) { atMessage.emplace_back(ScreenCursor(), GridBound()); };
    form().sbExportClick();
    // The watch is a local object, so it is unregistered before it goes out of scope.
    DM1->qryVarSel.RemoveObserver(&watch);

    const auto* m = OnlyMessage();
    ASSERT_NE(m, nullptr) << Shown();
    EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"The export is finished !"});
    EXPECT_EQ(m->text, "The export is finished !");
    EXPECT_EQ(m->caption, "Velmora");
    EXPECT_EQ(m->icon, MsgIcon::Information);
    EXPECT_EQ(atMessage, (std::vector<std::pair<TCursor, bool>>{{TCursor::Default, true}}));
    EXPECT_GE(watch.moves, 1);
    EXPECT_TRUE(watch.alwaysHourGlass);
    EXPECT_TRUE(watch.alwaysDetached);
    // RecNo counts from zero: with two records, 1 is the last one. The export leaves the query at
    // its end, and the grid's current row agrees.
    EXPECT_EQ(DM1->qryVarSel.RecNo(), 1);
    EXPECT_TRUE(DM1->qryVarSel.Eof());
    EXPECT_EQ(form().dbgVarSel->currentIndex().row(), 1);

    // The office runs on with the document, which nobody saved.
    Doc doc = ExportedDocument();
    ASSERT_TRUE(doc.is());
    EXPECT_TRUE(IsUnsaved(doc));
    // Names and two records fill three rows of three columns. The block read is one row and one
    // column larger, to show that nothing was written beyond them.
    EXPECT_EQ(SheetRows(doc, 4, 4), (std::vector<std::string>{
                                        "id|name|city|",
                                        "#1|José Müller|Zürich|",
                                        "#3|Smith; Jones & Co|London|",
                                        "|||",
                                    }));
}

TEST_F(SpreadsheetExport, TheResultOnShowIsTheOneExported)
{
    ConnectToDemo("select id from customers where id < 3 order by id\r\n"
                  "select name, city from customers where id in (1, 3) order by id");
    form().findChild<QTabBar*>(QStringLiteral("tabResults"))->setCurrentIndex(1);
    form().sbExportClick();
    EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"The export is finished !"});
    Doc doc = ExportedDocument();
    ASSERT_TRUE(doc.is());
    EXPECT_EQ(SheetRows(doc, 4, 3), (std::vector<std::string>{
                                        "name|city|",
                                        "José Müller|Zürich|",
                                        "Smith; Jones & Co|London|",
                                        "||",
                                    }));
}

TEST_F(SpreadsheetExport, ValuesArriveAsNumbersDatesOrTextsNeverAsFormulas)
{
    // The phone starts with '+' and the constant with '=', both of which a spreadsheet could take
    // for the start of a formula if they were entered as typed input.
    ConnectToDemo(
        "select id, phone, name, '=1+1' as f, credit_limit, born from customers where id in (2, 4) order by id");
    form().sbExportClick();
    EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"The export is finished !"});
    Doc doc = ExportedDocument();
    ASSERT_TRUE(doc.is());
    using K = CellContent;
    // ReadCell counts rows and columns from 1 and row 1 holds the names, so row 2 is customer 2
    // and row 3 is customer 4. A date is a number of days since 1899-12-30: 05/09/1945 is 16566.
    struct Case {
        int row, column;
        CellContent expected;
    } cases[] = {
        {2, 2, {K::Text, "+7 495 123-45-67", 0}},
        {2, 3, {K::Text, "Иван Петров", 0}},
        {2, 4, {K::Text, "=1+1", 0}},
        {2, 5, {K::Number, "1500.5", 1500.5}},
        {3, 2, {K::Empty, "", 0}}, // a null
        {3, 3, {K::Text, "Αλέξανδρος Παπαδόπουλος", 0}},
        {2, 6, {K::Number, "05/09/1945", 16566}}, // a date, shown as the grid shows it
        {3, 6, {K::Number, "01/19/2039", 50789}},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadCell(doc, c.row, c.column), c.expected) << c.row << "," << c.column;
}

// A decimal(38, s) reaches the user with every digit the statement wrote,
// however many a double would keep: in the grid, the row copied, the text
// file and the sheet (as text where a number cell would lose digits).
TEST_F(SpreadsheetExport, EveryDigitOfADecimalReachesGridClipboardAndBothExports)
{
    std::setlocale(LC_ALL, "C.UTF-8"); // "." as the decimal separator
    const struct {
        const char* type;
        const char* literal; // as the statement writes it
        const char* shown;   // what the user gets
        bool number;         // the sheet holds it as a number
    } cases[] = {
        {"decimal(38,10)", "1234567890123456789012345678.0123456789", "1234567890123456789012345678.0123456789", false},
        {"decimal(38,10)", "-1234567890123456789012345678.0123456789", "-1234567890123456789012345678.0123456789",
         false},
        {"numeric(38,0)", "99999999999999999999999999999999999999", "99999999999999999999999999999999999999", false},
        {"numeric(38,0)", "-12345678901234567890123456789012345678", "-12345678901234567890123456789012345678", false},
        {"decimal(38,38)", "0.12345678901234567890123456789012345678", "0.12345678901234567890123456789012345678",
         false},
        {"decimal(38,37)", "-9.9999999999999999999999999999999999999", "-9.9999999999999999999999999999999999999",
         false},
        {"decimal(38,10)", "1234567890123456789.0123456700", "1234567890123456789.01234567", false},
        {"decimal(38,10)", "-0.0000000001", "-0.0000000001", true},
        {"decimal(38,10)", "0", "0", true},
        {"decimal(38,0)", "0", "0", true},
    };
    std::string columns, values, line, tabs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string sep = i == 0 ? "" : ", ";
        columns += sep + "c" + std::to_string(i) + " " + cases[i].type;
        values += sep + cases[i].literal;
        line += (i == 0 ? "" : ";") + std::string(cases[i].shown);
        tabs += (i == 0 ? "" : "\t") + std::string(cases[i].shown);
    }
    ConnectToDemo("CREATE TABLE #exact (" + columns + ")\nINSERT INTO #exact VALUES (" + values +
                  ")\nSELECT * FROM #exact");
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(GridText(0, static_cast<int>(i)), cases[i].shown);

    QGuiApplication::clipboard()->clear();
    form().dbgVarSel->CopyRow(false);
    EXPECT_EQ(FromQ(QGuiApplication::clipboard()->text()), tabs);

    const std::string dir = ::testing::TempDir() + "/velmora-exact-" + std::to_string(::getpid());
    fs::create_directories(dir);
    dialogs->AnswerFile(dir + "/exact.txt");
    form().sbExportTxtClick();
    std::string header;
    for (std::size_t i = 0; i < std::size(cases); ++i) header += (i == 0 ? "c" : ";c") + std::to_string(i);
    EXPECT_EQ(ReadBytes(dir + "/exact.txt"), header + "\r\n" + line + "\r\n");
    fs::remove_all(dir);

    form().sbExportClick();
    EXPECT_EQ(dialogs->MessageTexts(), (std::vector<std::string>(2, "The export is finished !")));
    Doc doc = ExportedDocument();
    ASSERT_TRUE(doc.is());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const CellContent cell = ReadCell(doc, 2, static_cast<int>(i) + 1);
        EXPECT_EQ(cell.kind, cases[i].number ? CellContent::Number : CellContent::Text) << cases[i].literal;
        // A number cell shows as the sheet's own format has it ("-1E-10").
        if (cases[i].number)
            EXPECT_EQ(cell.number, std::strtod(cases[i].literal, nullptr)) << cases[i].literal;
        else
            EXPECT_EQ(cell.text, cases[i].shown) << cases[i].literal;
    }
}

TEST_F(SpreadsheetExport, TheOfficesStartShowsTheProgressWindowAndCanBeCancelled)
{
    FreshProfile fresh; // no office runs on it: the export starts one
    HeldOfficeStart held;
    ConnectToDemo("select id, name from customers order by id");
    // Cancelled while the office starts, once the progress window is up:
    // reported, nothing else shown. The start is held until later, so the
    // export comes back by the cancel's grace, never by the start.
    dialogs->cancelWorkWhen = [&](const TWork&) { return held.Begun() && !dialogs->shown.empty(); };
    form().sbExportClick();
    dialogs->cancelWorkWhen = nullptr;
    ASSERT_FALSE(dialogs->shown.empty());
    EXPECT_EQ(dialogs->shown.front().kind, ScriptedDialogs::Shown::Kind::Progress);
    EXPECT_EQ(dialogs->shown.front().text, "Starting the spreadsheet office");
    EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"EOperationCancelled: The operation was cancelled."});
    EXPECT_EQ(ScreenCursor(), TCursor::Default);
    EXPECT_TRUE(GridBound());
    EXPECT_TRUE(OfficeProcessesOn(fresh.Dir()).empty()); // still held

    // The next export meets the office the cancelled start brought up.
    held.LetGo();
    dialogs->Clear();
    form().sbExportClick();
    EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"The export is finished !"});
    EXPECT_EQ(ExportedDocument().is(), true);
}

TEST_F(SpreadsheetExport, TwoExportsGiveTwoDocumentsInOneOfficeEachFilledFromRowOne)
{
    ConnectToDemo("select top 1 name from customers order by id");
    form().sbExportClick();
    // Taken after the first export, when its office is running; the same list after the second one
    // means that no process was added or replaced.
    const auto offices = OfficeProcessesOn(UserProfileDir());
    Run("select top 2 id from customers order by id desc");
    form().sbExportClick();
    EXPECT_EQ(dialogs->MessageTexts(), (std::vector<std::string>{"The export is finished !"}));
    EXPECT_EQ(OfficeProcessesOn(UserProfileDir()), offices); // no second start

    // A set, so the order in which the office lists its documents does not matter. Two equal
    // sheets would collapse into one entry and fail the comparison. Three rows are read so that
    // the blank under the single name shows too.
    std::set<std::vector<std::string>> sheets;
    for (const auto& d : Office().Spreadsheets()) sheets.insert(SheetRows(d, 3, 1));
    EXPECT_EQ(sheets, (std::set<std::vector<std::string>>{{"name", "José Müller", ""}, {"id", "#6", "#5"}}));
}

TEST_F(SpreadsheetExport, WithoutAnOfficeTheFailureIsReportedAndTheGridComesBack)
{
    // On a profile with a running office the export could connect without starting anything, and
    // the changed PATH would have no effect.
    FreshProfile profile;
    ConnectToDemo("select id, name from customers order by id");
    DM1->qryVarSel.MoveTo(3);
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string path = std::getenv("PATH");
    const std::string empty = ::testing::TempDir() + "/velmora-no-office";
    fs::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
    form().sbExportClick();
    ::setenv("PATH", path.c_str(), 1);

    ExpectOnlyError("EOleSysError: Invalid class string.");
    EXPECT_TRUE(GridBound());
    EXPECT_EQ(Grid().rowCount(), 6);
    EXPECT_EQ(GridText(3, 0), "4");
    EXPECT_TRUE(OfficeProcessesOn(profile.Dir()).empty());
}

TEST_F(SpreadsheetExport, WithoutRowsOnlyTheMessageShowsAndNoOfficeStarts)
{
    FreshProfile profile;
    // The first pass has no connection at all, the second an open result with no records, as no
    // customer has id 0. Both must end in the same message.
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "a result without rows" : "no statement run");
        if (connected) ConnectToDemo("select * from customers where id = 0");
        SetScreenCursor(TCursor::HourGlass);
        form().sbExportClick();
        ExpectOnlyError("There is no open data set !");
        // The list holds progress windows as well as messages, so a size of 1 also rules out that
        // a start was attempted on screen.
        EXPECT_EQ(dialogs->shown.size(), 1u);
        EXPECT_TRUE(OfficeProcessesOn(profile.Dir()).empty());
        dialogs->Clear();
    }
}

TEST_F(SpreadsheetExport, AFullSheetEndsWithAReportOfTheRecordsWritten)
{
    // 1,050,000 records: the sheet's 1,048,576 rows take the names and 1,048,575.
    ConnectToDemo("select n from numbers union all select n from numbers where n <= 50000");
    form().sbExportClick();
    ExpectOnlyError("EOleException: The sheet is full: its 1048576 rows hold the field names and the first "
                    "1048575 records; the records after them were not exported.");
    EXPECT_TRUE(GridBound());
    Doc doc = ExportedDocument();
    ASSERT_TRUE(doc.is());
    // Row 1 is the name, so record r stands in row r + 1. Row 1000001 holds 1000000, the last of
    // the first select; row 1048576 holds record 1048575, which is 1048575 - 1000000 = 48575 in
    // the second.
    EXPECT_EQ(ReadCell(doc, 1, 1).text, "n");
    EXPECT_EQ(ReadCell(doc, 2, 1).number, 1);
    EXPECT_EQ(ReadCell(doc, 1000001, 1).number, 1000000);
    EXPECT_EQ(ReadCell(doc, 1048576, 1).number, 48575);
}

// Ends the export's office when the query reaches a record.
struct OfficeKiller : TDataSetObserver {
    // The counter is raised before it is compared, so the default of 0 never matches and a killer
    // without a target does nothing.
    int at = 0, moves = 0;
    void DataSetChanged() override {}
    void RecordChanged() override
    {
        // Equality rather than "at least" makes the crash happen once, however many moves follow.
        if (++moves == at) CrashOffice(UserProfileDir());
    }
};

TEST_F(SpreadsheetExport, AnOfficeThatDiesMidwayIsReportedAndTheGridComesBack)
{
    ConnectToDemo("select top 5000 n, label from numbers order by n");
    OfficeKiller killer;
    killer.at = 1000;
    DM1->qryVarSel.AddObserver(&killer);
    form().sbExportClick();
    DM1->qryVarSel.RemoveObserver(&killer);

    // Without this the test could pass on an export that ended before the office was killed.
    ASSERT_GE(killer.moves, killer.at);
    const auto texts = dialogs->MessageTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with("EOleException: ")) << texts[0];
    EXPECT_EQ(ScreenCursor(), TCursor::Default);
    EXPECT_TRUE(GridBound());
    EXPECT_GT(Grid().rowCount(), 0);
    // With 5000 records counted from zero, 4999 would mean that the export had run to the last
    // one.
    EXPECT_LT(DM1->qryVarSel.RecNo(), 4999); // it stopped there
}

TEST_F(SpreadsheetExport, ADatabaseFailureMidwayKeepsTheCellsSent)
{
    // The helper returns how many records had been fetched when the connection broke; the expected
    // sheet is built from that count.
    const int fetched = ExportUntilTheConnectionDrops([&] { form().sbExportClick(); });
    Doc doc = ExportedDocument();
    ASSERT_TRUE(doc.is());
    std::vector<std::string> expected{"n|label"};
    for (int n = 1; n <= fetched; ++n) expected.push_back('#' + std::to_string(n) + "|Number " + std::to_string(n));
    // The row after the last record must be blank. With 3 records fetched, 5 rows are read: the
    // names, three records and this one.
    expected.push_back("|");
    EXPECT_EQ(SheetRows(doc, fetched + 2, 2), expected);
}

// Rows many times the row cache's memory budget, most of them from the
// temporary file, arrive as they would from memory.
class SpreadsheetExportPastTheBudget : public SpreadsheetExport {
protected:
    // 128 << 10 is 131072 bytes. It is set in the constructor, which runs before SetUp and the
    // test body, so it is in place before any query opens.
    SpreadsheetExportPastTheBudget() { rowCacheBudget = 128 << 10; }
};

TEST_F(SpreadsheetExportPastTheBudget, EveryRowArrivesAndTheGridShowsTheLast)
{
    constexpr int kRows = 8000; // some 200 KB in the row cache
    // The process id keeps test runs that share a temporary folder apart.
    const std::string folder = ::testing::TempDir() + "velmora-xls-tmp-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    ScopedEnv tmpdir("TMPDIR", folder);
    ConnectToDemo("select n, label from numbers where n <= 8000 order by n");
    form().sbExportClick();
    EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"The export is finished !"});
    EXPECT_TRUE(GridBound());
    EXPECT_EQ(Grid().rowCount(), kRows);
    EXPECT_EQ(GridText(kRows - 1, 1), "Number 8000");

    Doc doc = ExportedDocument();
    ASSERT_TRUE(doc.is());
    std::vector<std::string> expected = {"n|label"};
    for (int n = 1; n <= kRows; ++n) {
        std::string row = "#"; // appended: GCC 12 warns wrongly (-Wrestrict) on "#" + ... at -O3
        row += std::to_string(n) + "|Number " + std::to_string(n);
        expected.push_back(row);
    }
    expected.push_back("|");
    // Compared inside EXPECT_TRUE, so a mismatch does not print two lists of 8002 rows.
    EXPECT_TRUE(SheetRows(doc, kRows + 2, 2) == expected);
    std::error_code ec; // the office may still hold files of its own there
    std::filesystem::remove_all(folder, ec);
}

} // namespace
