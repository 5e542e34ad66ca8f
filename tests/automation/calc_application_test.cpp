// "Excel.Application" against a real headless LibreOffice: what the program
// puts must arrive in the office's document, read back over a UNO connection
// of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>

#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>

#include "office_client.h"
#include "office_tests.h"
#include "platform/automation/automation.h"
#include "platform/automation/calc_application.h"
#include "platform/exceptions.h"

using css::uno::Reference;
using css::uno::UNO_QUERY_THROW;
using Doc = Reference<css::sheet::XSpreadsheetDocument>;

namespace {

// Returns the WorkBooks object, not the workbook that Add made, whose result is dropped. Later
// calls on this value, such as another Add, go to that object.
Variant AddWorkbook(const Variant& xl)
{
    Variant wb = xl.CallGet("WorkBooks");
    wb.Call("Add");
    return wb;
}

// Texts of a block of the first sheet in one call; a number reads as "#" and
// its value.
std::vector<std::vector<std::string>> ReadTexts(const Doc& doc, int top, int left, int bottom, int right)
{
    // Takes rows and columns from 1, both ends included, while UNO counts from 0 and wants the
    // column first: 1, 1, 4, 4 becomes positions 0, 0, 3, 3. An interface that is not there throws
    // instead of giving a null reference.
    Reference<css::container::XIndexAccess> sheets(doc->getSheets(), UNO_QUERY_THROW);
    Reference<css::sheet::XSpreadsheet> sheet(sheets->getByIndex(0), UNO_QUERY_THROW);
    Reference<css::sheet::XCellRangeData> range(sheet->getCellRangeByPosition(left - 1, top - 1, right - 1, bottom - 1),
                                                UNO_QUERY_THROW);
    std::vector<std::vector<std::string>> out;
    for (const auto& row : range->getDataArray()) {
        auto& line = out.emplace_back();
        for (const auto& cell : row) {
            rtl::OUString s;
            double d = 0;
            // The extraction succeeds only when the cell holds that type, so a number falls
            // through to the double. std::to_string writes six decimals, which makes 1 read
            // "#1.000000" and keeps it apart from the text "1".
            if (cell >>= s)
                line.push_back(ToUtf8(s));
            else if (cell >>= d)
                line.push_back('#' + std::to_string(d));
            else
                line.push_back("");
        }
    }
    return out;
}

// Sets an environment variable for as long as the object lives. The old value is copied, since
// setenv may invalidate what getenv returned.
class EnvOverride {
public:
    EnvOverride(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvOverride()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name has to outlive the object; a literal does.
    const char* name_;
    // Empty when the variable was not set, so that it is removed at the end and not left behind as
    // an empty text.
    std::optional<std::string> old_;
};

// Catches EOleException alone; any other exception leaves the call and fails the test. "(no
// failure)" stands for a call that went through, so callers can compare one string either way.
template <class F>
std::string OleExceptionMessage(F&& call)
{
    try {
        call();
    } catch (const EOleException& e) {
        return e.Message();
    }
    return "(no failure)";
}

// An application object with a new workbook; its office is ended when the
// test ends, and the document the test read is closed.
class CalcSheet : public ::testing::Test {
protected:
    // The order of these three members matters. The guard needs xl, and it is in place before
    // AddWorkbook runs, so it is destroyed properly even when adding the workbook throws.
    Variant xl = CreateOleObject("Excel.Application");
    OfficeGuard office{xl};
    Variant wb = AddWorkbook(xl);

    // The office's one spreadsheet document, over a connection of the test's own.
    Doc Document()
    {
        client_.emplace(office.Info());
        doc_ = client_->OnlySpreadsheet();
        return doc_;
    }
    // Releases the program's references first.
    Doc Released()
    {
        // Tests that never run the event loop count on this release to send the cells still
        // buffered. A test that holds a cell object of its own has to let go of it first.
        xl = Variant();
        wb = Variant();
        return Document();
    }
    // Runs before the members are destroyed, so the document is closed while the connection and
    // the office are still there. A test that never read the document has nothing to close.
    void TearDown() override
    {
        if (doc_.is())
            CloseDocument(doc_);
    }

private:
    std::optional<OfficeClient> client_;
    // Declared after client_ and so destroyed before it: the reference goes before the connection
    // it came over.
    Doc doc_;
};

TEST_F(CalcSheet, FillsTheNewDocumentsFirstSheetAndLeavesItOpenAndUnsaved)
{
    EXPECT_TRUE(office.Info().headless);
    xl.Put("Visible", true);
    const char* names[] = {"id", "name", "note"};
    for (std::int32_t i = 1; i <= 3; ++i)
        xl.Put("Cells", {1, i}, names[i - 1]);
    const char* records[2][3] = {{"1", "Anna", ""}, {"2", "Boris", "x"}};
    for (std::int32_t r = 2; r <= 3; ++r) {
        for (std::int32_t i = 1; i <= 3; ++i) {
            // The header row went through the application's Cells; these go the other way, through
            // a cell object and its value. The row is passed by reference to the loop's counter.
            Variant cell = xl.Get("Cells", {ByRef(r), i});
            cell.Put("value", records[r - 2][i - 1]);
        }
    }
    Doc doc = Released();
    // The program has let go of everything by now, yet the office must go on running with the
    // document open.
    EXPECT_TRUE(ProcessRuns(office.Info().processGroup));
    EXPECT_TRUE(IsUnsaved(doc));
    // One row and one column more than were filled are read, so a write outside the area would
    // show. The ids were put as texts and must arrive as numbers.
    EXPECT_EQ(ReadTexts(doc, 1, 1, 4, 4), (std::vector<std::vector<std::string>>{
                                              {"id", "name", "note", ""},
                                              {"#1.000000", "Anna", "", ""},
                                              {"#2.000000", "Boris", "x", ""},
                                              {"", "", "", ""},
                                          }));
}

TEST_F(CalcSheet, StoresPlainNumbersAsNumbersAndEverythingElseAsText)
{
    using K = CellContent;
    struct Case {
        Variant value;
        CellContent expected;
    };
    const std::string longText(40000, 'w');
    const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80";
    // For a number, the expected text is how the cell shows it, so "1.5E-5" comes back as
    // "0.000015". Texts and empty cells are expected to have the number 0. The long text has to
    // arrive uncut.
    const Case cases[] = {
        {"42", {K::Number, "42", 42}},
        {"-3.25", {K::Number, "-3.25", -3.25}},
        {"1.5E-5", {K::Number, "0.000015", 1.5e-5}},
        {"007", {K::Text, "007", 0}},
        {"12345678901234567890", {K::Text, "12345678901234567890", 0}},
        {"=1+1", {K::Text, "=1+1", 0}},
        {"=A1", {K::Text, "=A1", 0}},
        {"+1", {K::Text, "+1", 0}},
        {"-A2", {K::Text, "-A2", 0}},
        {"@SUM(A1)", {K::Text, "@SUM(A1)", 0}},
        {"'quoted", {K::Text, "'quoted", 0}},
        {"1/2", {K::Text, "1/2", 0}},
        {"12:30", {K::Text, "12:30", 0}},
        {"TRUE", {K::Text, "TRUE", 0}},
        {" 5", {K::Text, " 5", 0}},
        {"", {K::Empty, "", 0}},
        {Variant(), {K::Empty, "", 0}},
        {7, {K::Number, "7", 7}},
        {cyrillic, {K::Text, cyrillic, 0}},
        {"\xE6\x97\xA5\xE6\x9C\xAC", {K::Text, "\xE6\x97\xA5\xE6\x9C\xAC", 0}},
        {"line1\nline2", {K::Text, "line1\nline2", 0}},
        {longText, {K::Text, longText, 0}},
    };
    // Column 1 through the application's Cells, column 2 through a cell's value.
    std::int32_t row = 1;
    for (const auto& c : cases) {
        xl.Put("Cells", {row, 1}, c.value);
        xl.Get("Cells", {ByRef(row), 2}).Put("Value", c.value);
        ++row;
    }
    xl.Put("Cells", {row, 1}, "\xC0\xFFok");
    xl.Get("Cells", {row, 2}).Put("value", "\xC0\xFFok");

    Doc doc = Released();
    // Starts over so that each case meets the row it was put in. After the 22 cases it stands at
    // 23 again, the row of the bytes that are not UTF-8.
    row = 1;
    for (const auto& c : cases) {
        for (int column : {1, 2}) {
            CellContent got = ReadCell(doc, row, column);
            EXPECT_EQ(got.kind, c.expected.kind) << "row " << row << " column " << column;
            EXPECT_EQ(got.text, c.expected.text) << "row " << row << " column " << column;
            EXPECT_DOUBLE_EQ(got.number, c.expected.number) << "row " << row;
        }
        ++row;
    }
    // Bytes that are not UTF-8 arrive as replacement characters.
    for (int column : {1, 2}) {
        CellContent got = ReadCell(doc, row, column);
        EXPECT_EQ(got.kind, K::Text);
        // Only the first replacement character and the "ok" at the end are checked, so the test
        // does not settle how many characters the two bad bytes become.
        EXPECT_TRUE(got.text.starts_with("\xEF\xBF\xBD") && got.text.ends_with("ok")) << got.text;
    }
}

TEST_F(CalcSheet, WritesOnlyTheCellsPutAndTheLastValueOfEach)
{
    // Cells inside the area of later puts that those puts leave alone.
    xl.Put("Cells", {2, 2}, "keep");
    // Lies between the two cells put into row 5 later, as (2, 2) lies in the middle of the later 3
    // by 3 block. Both have to be in the document already, so that a block sent over them would
    // wipe them.
    xl.Put("Cells", {5, 2}, "keep");
    QCoreApplication::processEvents(); // sends them

    for (std::int32_t r = 1; r <= 3; ++r) {
        for (std::int32_t c = 1; c <= 3; ++c) {
            if (r != 2 || c != 2)
                xl.Put("Cells", {r, c}, "r" + std::to_string(r) + "c" + std::to_string(c));
        }
    }
    // The second of three values for this cell, after "r1c1" and before "last". Puts to other
    // cells come in between, and still only the last one may remain.
    xl.Put("Cells", {1, 1}, "first");
    xl.Put("Cells", {5, 3}, "right"); // out of order, with a gap
    xl.Put("Cells", {5, 1}, "left");
    xl.Put("Cells", {1, 1}, "last");
    // Many rows, so that blocks are sent while the rows go on.
    const std::int32_t bulkTop = 10, bulkRows = 3000;
    // Each cell gets a text of its own, row times 10 plus column: from v101 in row 10 to v30095 in
    // row 3009. A block sent to the wrong place therefore cannot pass unnoticed.
    for (std::int32_t r = bulkTop; r < bulkTop + bulkRows; ++r) {
        for (std::int32_t c = 1; c <= 5; ++c)
            xl.Get("Cells", {ByRef(r), c}).Put("value", 'v' + std::to_string(r * 10 + c));
    }
    Doc doc = Released();
    EXPECT_EQ(ReadTexts(doc, 1, 1, 5, 4), (std::vector<std::vector<std::string>>{
                                              {"last", "r1c2", "r1c3", ""},
                                              {"r2c1", "keep", "r2c3", ""},
                                              {"r3c1", "r3c2", "r3c3", ""},
                                              {"", "", "", ""},
                                              {"left", "keep", "right", ""},
                                          }));
    // The bottom row is included, so this reads rows 10 to 3010, one more than were written.
    auto bulk = ReadTexts(doc, bulkTop, 1, bulkTop + bulkRows, 5);
    int wrong = 0;
    for (std::int32_t r = 0; r < bulkRows; ++r) {
        // Counted and checked once, so that a shifted block gives one failure and not up to 15000.
        for (std::int32_t c = 1; c <= 5; ++c)
            wrong += bulk[r][c - 1] != 'v' + std::to_string((bulkTop + r) * 10 + c);
    }
    EXPECT_EQ(wrong, 0);
    // Index 3000 is sheet row 3010, the one below the last written, and must be blank.
    EXPECT_EQ(bulk[bulkRows], std::vector<std::string>(5, ""));
}

TEST_F(CalcSheet, ShowsWhatWasPutOnceTheEventLoopRuns)
{
    xl.Put("Cells", {1, 1}, "shown");
    // Nothing has been released at this point, so only the event loop can have sent the cell.
    QCoreApplication::processEvents();
    // while the references are still held
    EXPECT_EQ(ReadCell(Document(), 1, 1).text, "shown");
}

TEST(CalcApplication, TwoApplicationsGiveTwoDocumentsEachFilledFromRowOne)
{
    Variant first = CreateOleObject("Excel.Application");
    OfficeGuard firstOffice(first);
    Variant second = CreateOleObject("Excel.Application");
    OfficeGuard secondOffice(second);
    EXPECT_NE(firstOffice.Info().pipeName, secondOffice.Info().pipeName);
    // Has to come before the workbooks are added: without one there is no sheet to put a cell on.
    EXPECT_EQ(OleExceptionMessage([&] { first.Put("Cells", {1, 1}, "x"); }), "There is no active sheet");
    AddWorkbook(first);
    AddWorkbook(second);
    first.Put("Cells", {1, 1}, "one");
    second.Put("Cells", {1, 1}, "two");
    first = Variant();
    second = Variant();

    // Pointers, so that the loop copies neither guard.
    for (auto [office, text] : {std::pair{&firstOffice, "one"}, std::pair{&secondOffice, "two"}}) {
        OfficeClient client(office->Info());
        Doc doc = client.OnlySpreadsheet();
        // Both applications wrote to the same cell, so a mix-up of the two offices would show as
        // the wrong text or as more than one document.
        EXPECT_EQ(ReadCell(doc, 1, 1).text, text);
        CloseDocument(doc);
        client.TerminateOffice();
    }
    // An office that ends takes its temporary profile along, and only that.
    for (const auto* office : {&firstOffice, &secondOffice}) {
        // The profile goes only after the office has ended, at a moment the test cannot know, so
        // it is polled for at most 60 seconds per office.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::filesystem::exists(office->Info().profileDir) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(std::filesystem::exists(office->Info().profileDir));
        // The folder above must survive, which shows that the removal did not reach further up
        // than the profile.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(office->Info().profileDir).parent_path()));
    }
}

TEST_F(CalcSheet, RefusedCallsFailWithTheServersMessage)
{
    Variant cell = xl.Get("Cells", {1, 1});
    const std::int32_t big = 1 << 30;
    // The functions capture by reference, so xl, wb and cell must keep their objects until the
    // loop below is through. "WorkBooks" and "value" are known names used in a way they do not
    // allow, hence "Member not found." and not "Unknown name.".
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"Unknown name.", [&] { xl.Get("Range", {1}); }},
        {"Unknown name.", [&] { cell.Put("Formula", "=1"); }},
        {"Unknown name.", [&] { wb.Call("Open"); }},
        {"Invalid number of parameters.", [&] { xl.Get("Cells", {1}); }},
        {"Invalid number of parameters.", [&] { xl.Put("Cells", {1, 2, 3}, "x"); }},
        {"Invalid number of parameters.", [&] { wb.Call("Add", {1}); }},
        {"Type mismatch.", [&] { xl.Get("Cells", {"1", 1}); }},
        {"Type mismatch.", [&] { cell.Put("value", xl); }},
        {"Invalid index.", [&] { xl.Get("Cells", {0, 1}); }},
        {"Invalid index.", [&] { xl.Put("Cells", {1, big}, "x"); }},
        {"Member not found.", [&] { xl.Put("WorkBooks", 1); }},
        {"Member not found.", [&] { cell.Get("value"); }},
    };
    for (const auto& [message, call] : cases)
        EXPECT_EQ(OleExceptionMessage(call), message);
    // Names are matched without regard to case, and the sheet still works.
    xl.Put("CELLS", {2, 2}, "ok");
    // This cell object is the test's own reference, which Released does not know of.
    cell = Variant();
    // Cell (1, 1) is still empty, so the refused puts left nothing behind.
    EXPECT_EQ(ReadTexts(Released(), 1, 1, 2, 2), (std::vector<std::vector<std::string>>{{"", ""}, {"", "ok"}}));
}

TEST(CalcApplication, AnOfficeKilledMidwayGivesFailuresNotAHang)
{
    // Up to 4998 rows of 5 cells, far more than one put, so that buffered cells have to go out
    // while the loop is still running and the dead office is noticed there.
    auto putRows = [](const Variant& xl) {
        for (std::int32_t r = 2; r < 5000; ++r) {
            for (std::int32_t c = 1; c <= 5; ++c)
                xl.Get("Cells", {ByRef(r), c}).Put("value", "x");
        }
    };
    // The first round calls the office directly after the kill; the second leaves it to the puts
    // to find out. The signal goes to the negative group id, which reaches every process of the
    // office's group and not just one.
    for (bool callAtOnce : {true, false}) {
        Variant xl = CreateOleObject("Excel.Application");
        OfficeGuard office(xl);
        Variant wb = AddWorkbook(xl);
        xl.Put("Cells", {1, 1}, "before");
        ::kill(-office.Info().processGroup, SIGKILL);

        // Right after the kill, or once buffered cells have to go out.
        if (callAtOnce) {
            EXPECT_NE(OleExceptionMessage([&] { wb.Call("Add"); }), "(no failure)");
        }
        const std::string message = OleExceptionMessage([&] { putRows(xl); });
        EXPECT_NE(message, "(no failure)") << callAtOnce;
        EXPECT_FALSE(message.empty());
        // The failure has to last: a call after the one that failed must fail too, not start over
        // or wait.
        EXPECT_NE(OleExceptionMessage([&] { wb.Call("Add"); }), "(no failure)");
        xl = Variant(); // must neither hang nor throw
        wb = Variant();
    }
}

// ---- when there is no office to start ----

TEST(CalcStart, NoInstalledOfficeIsAnInvalidClassString)
{
    const std::string dir = ::testing::TempDir();
    const std::string plainFile = dir + "/velmora-not-executable";
    std::ofstream(plainFile) << "not a program\n";
    // Three ways of having no program: a path that does not exist, a file without the right to
    // execute, and a directory.
    for (const std::string& soffice : {dir + "/velmora-no-such-office", plainFile, dir}) {
        // Made anew in each round, so the old value is back before the next path is set, also when
        // FAIL leaves the test early.
        EnvOverride env("VELMORA_SOFFICE", soffice);
        try {
            CreateOleObject("Excel.Application");
            FAIL() << soffice;
        } catch (const EOleSysError& e) {
            EXPECT_EQ(e.Message(), "Invalid class string") << soffice;
        }
    }
    std::filesystem::remove(plainFile);
}

TEST(CalcStart, AnOfficeThatEndsOrNeverListensFailsInBoundedTime)
{
    // The process id keeps test runs at the same time out of each other's directory, which is
    // checked for being empty at the end.
    const std::string dir = ::testing::TempDir() + "/velmora-start-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    // With the profiles in this directory, whatever a failed start leaves behind can be found
    // there.
    EnvOverride tmp("TMPDIR", dir); // where the offices' profiles go
    const std::string script = dir + "/silent-office";
    const std::string pidFile = dir + "/silent-office.pid";
    // The shell writes its own process id and then becomes sleep through exec, which keeps that
    // id. The number in the file is therefore the process that has to be ended.
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << pidFile << "'\nexec sleep 600\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    using std::chrono::seconds;
    struct Case {
        std::string soffice;
        std::chrono::milliseconds timeout;
        seconds bound; // it must give up well before this
    };
    // /bin/false ends at once, and its timeout of 600 seconds lies far beyond the bound of 60, so
    // the test passes only when the exit is noticed and not waited out. The script runs on without
    // ever listening, so there the timeout of 1 second has to end the wait.
    for (const Case& c : {Case{"/bin/false", seconds(600), seconds(60)}, Case{script, seconds(1), seconds(60)}}) {
        const auto start = std::chrono::steady_clock::now();
        try {
            CreateCalcApplication(CalcOptions{c.soffice, c.timeout});
            FAIL() << c.soffice;
        } catch (const EOleSysError& e) {
            EXPECT_EQ(e.Message(), "Server execution failed") << c.soffice;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.bound) << c.soffice;
    }
    // The office that never came up has been ended, and no profile is left.
    pid_t silent = 0;
    // Stays 0 when the file is missing or holds no number. The assertion then stops the test
    // before 0 is asked about as a process.
    std::ifstream(pidFile) >> silent;
    ASSERT_GT(silent, 0);
    // The script and its pid file are the test's own and have to go first, or the directory could
    // never be found empty.
    std::filesystem::remove(script);
    std::filesystem::remove(pidFile);
    // Ending it and clearing its profile may lag behind on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    // Waits for both, the end of the process and the empty directory. Running out of time is not a
    // failure in itself; the two checks below decide.
    while ((ProcessRuns(silent) || !std::filesystem::is_empty(dir)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ProcessRuns(silent));
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

} // namespace
