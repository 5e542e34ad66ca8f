// "Excel.Application" against a real headless LibreOffice on a profile of the
// test's own: what the program puts must arrive in the office's document,
// read back over a UNO connection of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The tests drive an "Excel.Application" object by named calls (Get, Put, Call) and compare the
// result with what the office's document holds. Puts may wait in a buffer, so a test first
// releases its references or calls FinishServerWork, and only then reads back through an
// OfficeClient. The CalcSheet fixture does this around one workbook; the plain tests handle their
// own application objects, documents and crashes. The tests near the end cover a program that ends
// or crashes with its office running, and offices that cannot be started. The declaration here
// lets the spawned helper program get this process's environment.
extern char** environ;

#include <QCoreApplication>

#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>

#include "office_client.h"
#include "office_tests.h"
#include "platform/automation/automation.h"
#include "platform/automation/calc_application.h"
#include "platform/automation/office_process.h"
#include "platform/db/valuetext.h"
#include "platform/exceptions.h"

using css::uno::Reference;
using css::uno::UNO_QUERY_THROW;
using Doc = Reference<css::sheet::XSpreadsheetDocument>;

namespace {

// Returns the "WorkBooks" object, not the workbook that Add made: the result of Add is dropped. A
// later Call("Add") on the returned value therefore asks for one more workbook.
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
    Reference<css::container::XIndexAccess> sheets(doc->getSheets(), UNO_QUERY_THROW);
    Reference<css::sheet::XSpreadsheet> sheet(sheets->getByIndex(0), UNO_QUERY_THROW);
    // UNO counts from 0 and takes the column before the row, while the arguments count from 1 with
    // the row first. Rows 1 to 5 and columns 1 to 4 become (0, 0, 3, 4).
    Reference<css::sheet::XCellRangeData> range(sheet->getCellRangeByPosition(left - 1, top - 1, right - 1, bottom - 1),
                                                UNO_QUERY_THROW);
    std::vector<std::vector<std::string>> out;
    for (const auto& row : range->getDataArray()) {
        auto& line = out.emplace_back();
        for (const auto& cell : row) {
            rtl::OUString s;
            double d = 0;
            // Each cell comes as an Any, and the extraction succeeds only if the held type fits. A
            // cell with the text 42 gives "42" and one with the number 42 gives "#42.000000", so a
            // comparison also notices the wrong type.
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

// Sets an environment variable for the length of a scope. The destructor puts the old value back,
// also when an assertion leaves the scope early.
class EnvOverride {
public:
    EnvOverride(const char* name, const std::string& value) : name_(name)
    {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid after the variable changes.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvOverride()
    {
        // A variable that was unset is removed again instead of being left as an empty string; the
        // optional keeps these two cases apart.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

// Turns the outcome of a call into text, so that a table of cases can compare it. Only
// EOleException is caught; an exception of another type passes through and fails the test.
template <class F>
std::string OleExceptionMessage(F&& call)
{
    try {
        call();
    } catch (const EOleException& e) {
        return e.Message();
    }
    // A marker rather than an empty string, so that a failure with an empty message still differs
    // from success.
    return "(no failure)";
}

// An application object with a new workbook; the documents the test made
// are closed when it ends.
class CalcSheet : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: the office and the workbook both
    // need xl, so it has to stay first. GoogleTest builds a new fixture for each test, so every
    // test starts with its own application object and workbook.
    Variant xl = CreateOleObject("Excel.Application");
    OfficeInfo office = OfficeOf(xl).value();
    Variant wb = AddWorkbook(xl);

    // The office's one spreadsheet document, over a connection of the test's own.
    Doc Document()
    {
        // The connection is made at the first read and then kept. OnlySpreadsheet throws unless
        // exactly one document is open, so a document left over from an earlier test would show up
        // here.
        if (!client_) client_.emplace(office);
        return client_->OnlySpreadsheet();
    }
    // Releases the program's references first; their last cells are sent then.
    Doc Released()
    {
        xl = Variant();
        wb = Variant();
        // Both references have to be cleared before this call, and the document is read only after
        // it. A test that holds a cell object of its own drops that first, as
        // RefusedCallsFailWithTheServersMessage does.
        ReleasesDone();
        return Document();
    }
    // Clears the references again for tests that never called Released or left early through a
    // failed assertion. The office can serve later tests too, so the documents must be closed, or
    // the next OnlySpreadsheet would find more than one.
    void TearDown() override
    {
        xl = Variant();
        wb = Variant();
        try {
            OfficeClient client(office);
            for (const auto& doc : client.Spreadsheets()) CloseDocument(doc);
        } catch (const css::uno::Exception&) {
            // the office has gone: nothing to close
        }
    }

private:
    std::optional<OfficeClient> client_;
};

TEST_F(CalcSheet, FillsTheNewDocumentsFirstSheetAndLeavesItOpenAndUnsaved)
{
    // Headless without a display, on the user's profile, started for us.
    EXPECT_TRUE(office.headless);
    EXPECT_TRUE(office.started);
    // The expected path is built from XDG_CONFIG_HOME, which must be set by now, since a
    // std::string cannot be made from a null pointer.
    EXPECT_EQ(office.profileDir, std::string(std::getenv("XDG_CONFIG_HOME")) + "/libreoffice/4");
    EXPECT_TRUE(std::filesystem::is_directory(office.profileDir + "/user"));
    // A refused Put would throw and fail the test, so this also checks that "Visible" is accepted
    // by an office without a display.
    xl.Put("Visible", true);
    // clang-format off
    const char* names[] = {"id", "name", "note"};
    // clang-format on
    for (std::int32_t i = 1; i <= 3; ++i) xl.Put("Cells", {1, i}, names[i - 1]);
    const char* records[2][3] = {{"1", "Anna", ""}, {"2", "Boris", "x"}};
    for (std::int32_t r = 2; r <= 3; ++r) {
        for (std::int32_t i = 1; i <= 3; ++i) {
            // The row goes in by reference and the column by value, so both ways of passing an
            // index are used in one call.
            Variant cell = xl.Get("Cells", {ByRef(r), i});
            cell.Put("value", records[r - 2][i - 1]);
        }
    }
    Doc doc = Released();
    // A process group has the process id of its leader, so the group id can be used to ask whether
    // the office outlived the released references.
    EXPECT_TRUE(ProcessRuns(office.processGroup));
    EXPECT_TRUE(IsUnsaved(doc));
    // Reads one row and one column more than were written, to show that nothing landed outside the
    // 3 by 3 block. The record texts "1" and "2" arrive as numbers, and the empty note leaves its
    // cell empty.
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
    // The expected content holds the kind, the text shown and the number, which is 0 for text and
    // empty cells. Dates are day numbers with the time as a fraction: 13:30:15 is 48615 of 86400
    // seconds, about 0.5627, and 02/29/2024 is day 45351, so both together give about 45351.5627.
    struct Case {
        Variant value;
        CellContent expected;
    };
    const std::string longText(40000, 'w');
    const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80";
    // clang-format off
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
        // Dates and times as the grid shows them become values shown alike.
        {"04/12/1961", {K::Number, "04/12/1961", 22383}},
        {"02/29/2024 13:30:15", {K::Number, "02/29/2024 13:30:15", 45351 + (13 * 3600 + 30 * 60 + 15) / 86400.0}},
        {"13:30:15", {K::Number, "13:30:15", (13 * 3600 + 30 * 60 + 15) / 86400.0}},
        {"10/15/1582", {K::Number, "10/15/1582", -115858}},
        {"01/01/0001", {K::Text, "01/01/0001", 0}},
        {"02/30/2023", {K::Text, "02/30/2023", 0}},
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
    // clang-format on
    // Column 1 through the application's Cells, column 2 through a cell's value.
    std::int32_t row = 1;
    // Case number i, counted from 0, goes to row i + 1 in both columns. The reading loop below
    // counts rows in the same way, so the two must stay in step.
    for (const auto& c : cases) {
        xl.Put("Cells", {row, 1}, c.value);
        xl.Get("Cells", {ByRef(row), 2}).Put("Value", c.value);
        ++row;
    }
    // After the loop, row is one past the last case. The invalid bytes get this row to themselves
    // because the text read back differs from the text put.
    xl.Put("Cells", {row, 1}, "\xC0\xFFok");
    xl.Get("Cells", {row, 2}).Put("value", "\xC0\xFFok");

    Doc doc = Released();
    row = 1;
    for (const auto& c : cases) {
        for (int column : {1, 2}) {
            CellContent got = ReadCell(doc, row, column);
            EXPECT_EQ(got.kind, c.expected.kind) << "row " << row << " column " << column;
            EXPECT_EQ(got.text, c.expected.text) << "row " << row << " column " << column;
            // The comparison allows a few units in the last place, since times are fractions of a
            // day that may be rounded differently on their way through the office.
            EXPECT_DOUBLE_EQ(got.number, c.expected.number) << "row " << row;
        }
        ++row;
    }
    // Bytes that are not UTF-8 arrive as replacement characters.
    for (int column : {1, 2}) {
        CellContent got = ReadCell(doc, row, column);
        EXPECT_EQ(got.kind, K::Text);
        // Only the first replacement character and the readable tail are checked, so the test does
        // not fix how many replacement characters the two bad bytes become.
        EXPECT_TRUE(got.text.starts_with("\xEF\xBF\xBD") && got.text.ends_with("ok")) << got.text;
    }
}

TEST_F(CalcSheet, WritesOnlyTheCellsPutAndTheLastValueOfEach)
{
    // Cells inside the area of later puts that those puts leave alone.
    xl.Put("Cells", {2, 2}, "keep");
    xl.Put("Cells", {5, 2}, "keep");
    // Without this the "keep" cells could still wait in the buffer together with the later puts.
    // The test would then not show that a later block spares cells already in the document.
    FinishServerWork(xl); // sends them

    for (std::int32_t r = 1; r <= 3; ++r) {
        for (std::int32_t c = 1; c <= 3; ++c) {
            // Leaves out row 2, column 2, so the 3 by 3 area has a hole exactly where "keep"
            // stands.
            if (r != 2 || c != 2) xl.Put("Cells", {r, c}, "r" + std::to_string(r) + "c" + std::to_string(c));
        }
    }
    xl.Put("Cells", {1, 1}, "first");
    xl.Put("Cells", {5, 3}, "right"); // out of order, with a gap
    xl.Put("Cells", {5, 1}, "left");
    // The third value for this cell, after "r1c1" and "first". It comes after puts to row 5, so
    // going back to an earlier row must still replace the value.
    xl.Put("Cells", {1, 1}, "last");
    // Many rows, so that blocks are sent while the rows go on.
    const std::int32_t bulkTop = 10, bulkRows = 3000;
    for (std::int32_t r = bulkTop; r < bulkTop + bulkRows; ++r) {
        // The text names its own cell: row 10, column 1 holds "v101". Columns stay below 10, so no
        // two cells share a text and a value in the wrong place is noticed.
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
    // The last row asked for is one past the bulk rows, so the result has 3001 lines and
    // bulk[3000] must be empty.
    auto bulk = ReadTexts(doc, bulkTop, 1, bulkTop + bulkRows, 5);
    int wrong = 0;
    for (std::int32_t r = 0; r < bulkRows; ++r) {
        // Counts the wrong cells instead of expecting each one, so that a shifted block gives one
        // failure and not up to 15000.
        for (std::int32_t c = 1; c <= 5; ++c) wrong += bulk[r][c - 1] != 'v' + std::to_string((bulkTop + r) * 10 + c);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(bulk[bulkRows], std::vector<std::string>(5, ""));
}

TEST_F(CalcSheet, FinishedWorkShowsEveryDateTimeToTheSecondAndNumbersInFull)
{
    // Date-times with seconds spread over a century, as the grid writes them:
    // the sheet must show each one alike, to the second.
    const ValueFormat format = ValueFormat::FromLocale();
    constexpr std::int32_t kRows = 1000, kColumns = 4;
    std::vector<std::string> texts;
    // The remainders give years 1950 to 2038, days up to 28, which every month has, and seconds
    // from 1 to 59, so none is zero. For i = 100 the result is 17 May 1961, 04:40:03.
    for (int i = 0; i < kRows * kColumns; ++i)
        texts.push_back(
            DateTimeText({1950 + i % 89, 1 + i % 12, 1 + i % 28}, {i % 24, i * 7 % 60, 1 + i * 13 % 59}, format));
    for (std::int32_t r = 0; r < kRows; ++r) {
        for (std::int32_t c = 0; c < kColumns; ++c) {
            std::int32_t row = r + 1;
            xl.Get("Cells", {ByRef(row), c + 1}).Put("value", texts[static_cast<std::size_t>(r * kColumns + c)]);
        }
    }
    // A plain number in a column of its own, long enough to be shown shortened or as "###" if the
    // column stayed too narrow.
    xl.Put("Cells", {1, kColumns + 1}, "999999999.99");
    FinishServerWork(xl);

    // Everything is in while the references are still held.
    Doc doc = Document();
    int wrong = 0;
    std::string firstWrong;
    for (std::int32_t r = 0; r < kRows; ++r) {
        for (std::int32_t c = 0; c < kColumns; ++c) {
            const CellContent got = ReadCell(doc, r + 1, c + 1);
            const std::string& want = texts[static_cast<std::size_t>(r * kColumns + c)];
            // Both conditions are needed: a date-time stored as text would show the same
            // characters without being a value.
            if (got.kind == CellContent::Number && got.text == want) continue;
            // Keeps only the first mismatch as an example for the message, while wrong goes on
            // counting.
            if (wrong++ == 0) firstWrong = want + " shown as " + got.text;
        }
    }
    EXPECT_EQ(wrong, 0) << firstWrong;
    // The columns fit their contents: no "###", no "1E+09".
    EXPECT_EQ(ReadCell(doc, 1, kColumns + 1).text, "999999999.99");
    EXPECT_EQ(ReadCell(doc, 1, 1).text, texts[0]);
}

// A Put may succeed while its cell is only buffered, so a dead office is first noticed when the
// cells are sent. FinishServerWork has to report that, or the caller would take an incomplete
// sheet for a finished one.
TEST(CalcApplication, FinishedWorkReportsALastBlockThatCouldNotBeSent)
{
    Variant xl = CreateOleObject("Excel.Application");
    const OfficeInfo office = OfficeOf(xl).value();
    Variant wb = AddWorkbook(xl);
    xl.Put("Cells", {1, 1}, "buffered, never sent");
    // The crash comes after the Put and before anything asks for the cells to be sent, so
    // FinishServerWork is the call that meets the dead office.
    CrashOffice(office.profileDir);
    EXPECT_NE(OleExceptionMessage([&] { FinishServerWork(xl); }), "(no failure)");
}

TEST(CalcApplication, TwoApplicationsShareTheOfficeAndGiveTwoDocumentsEachFilledFromRowOne)
{
    Variant first = CreateOleObject("Excel.Application");
    Variant second = CreateOleObject("Excel.Application");
    const OfficeInfo office = OfficeOf(first).value();
    EXPECT_EQ(OfficeOf(second).value().processGroup, office.processGroup); // no second start
    // Creating the application object makes no workbook, so a Put before the first Add has no
    // sheet to go to.
    EXPECT_EQ(OleExceptionMessage([&] { first.Put("Cells", {1, 1}, "x"); }), "There is no active sheet");
    AddWorkbook(first);
    AddWorkbook(second);
    first.Put("Cells", {1, 1}, "one");
    second.Put("Cells", {1, 1}, "two");
    first = Variant();
    second = Variant();
    ReleasesDone();

    OfficeClient client(office);
    // A multiset, because the order of the documents does not matter but repeats do: two documents
    // that both hold "one" would not match.
    std::multiset<std::string> texts;
    for (const auto& doc : client.Spreadsheets()) {
        texts.insert(ReadCell(doc, 1, 1).text);
        // There is no fixture here to clean up, so the test closes its documents itself.
        CloseDocument(doc);
    }
    EXPECT_EQ(texts, (std::multiset<std::string>{"one", "two"}));
    EXPECT_EQ(OfficeProcessesOn(office.profileDir).size(), 2u); // oosplash and soffice.bin
}

TEST(CalcApplication, JoinsTheOfficeAlreadyRunningOnTheProfileAndLeavesItRunning)
{
    // The user's office, started as the desktop starts it, on a profile of
    // this test's own.
    FreshProfile fresh;
    const std::string profile = UserProfileDir();
    // Stops before an office is started or crashed if the profile in use is not the one made for
    // this test.
    ASSERT_EQ(profile, fresh.Dir());
    // Its own pipe tells when it is up (a new profile has it start twice);
    // pipe names are the user's, so this one names the test.
    const std::string usersPipe = "velmora_test_user_" + std::to_string(::getpid());
    // The command ends in "&", so system returns once the shell has started the office. A result
    // of 0 does not mean that the office is ready.
    ASSERT_EQ(std::system(("soffice --headless --norestore --nologo '--accept=pipe,name=" + usersPipe +
                           ";urp;' >/dev/null 2>&1 &")
                              .c_str()),
              0);
    // Whatever happens below, it ends with the test.
    struct EndsWithTheTest {
        // A local object, so its destructor also runs when an ASSERT below returns early. Removing
        // the pipe file does no harm if the office has already taken it along.
        std::string profile, pipe;
        ~EndsWithTheTest()
        {
            CrashOffice(profile);
            std::filesystem::remove(OfficePipeFile(pipe));
        }
    } users_end{profile, usersPipe};
    OfficeClient users_office(OfficeInfo{-1, usersPipe, profile, true, false}, std::chrono::seconds(60));
    // Taken only once the connection stands. While a new profile has the office start twice, an
    // earlier list could name processes that are gone by the comparison below.
    const auto users = OfficeProcessesOn(profile);
    ASSERT_FALSE(users.empty());

    Variant xl = CreateOleObject("Excel.Application");
    const OfficeInfo office = OfficeOf(xl).value();
    EXPECT_FALSE(office.started);
    AddWorkbook(xl);
    xl.Put("Cells", {1, 1}, "joined");
    xl = Variant();
    ReleasesDone();
    EXPECT_EQ(OfficeProcessesOn(profile), users); // no office beside it

    OfficeClient client(office);
    Doc doc = client.OnlySpreadsheet();
    EXPECT_EQ(ReadCell(doc, 1, 1).text, "joined");
    CloseDocument(doc);
    // The user ends their office, which takes its pipes along.
    client.TerminateOffice();
    EXPECT_TRUE(OfficeGoneFrom(profile));
    EXPECT_FALSE(std::filesystem::exists(OfficePipeFile(office.pipeName)));
    EXPECT_FALSE(std::filesystem::exists(OfficeInstancePipeFile(profile)));
}

TEST_F(CalcSheet, RefusedCallsFailWithTheServersMessage)
{
    Variant cell = xl.Get("Cells", {1, 1});
    // 1 << 30 is 1073741824: it still fits a 32-bit integer but lies far beyond the sheet. The
    // refusal is therefore about the range and not about the type.
    const std::int32_t big = 1 << 30;
    // clang-format off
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
        {"The sheet is full: it has 1048576 rows", [&] { xl.Put("Cells", {1048577, 1}, "x"); }},
        {"The sheet is full: it has 1048576 rows", [&] { xl.Get("Cells", {big, 1}); }},
        {"Member not found.", [&] { xl.Put("WorkBooks", 1); }},
        {"Member not found.", [&] { cell.Get("value"); }},
    };
    // clang-format on
    for (const auto& [message, call] : cases) EXPECT_EQ(OleExceptionMessage(call), message);
    // Names are matched without regard to case, the last row takes a
    // value, and the sheet still works.
    xl.Put("CELLS", {2, 2}, "ok");
    // Row 1048576 is the last one and row 1048577 in the table above is refused, so the two
    // together fix the limit from both sides.
    xl.Put("Cells", {1048576, 1}, "last");
    // The cell object is a reference of its own, which Released does not know about, so it has to
    // be dropped first.
    cell = Variant();
    Doc doc = Released();
    // The refused puts aimed at places such as row 1, column 2, so the empty first row shows that
    // none of them left a value behind.
    EXPECT_EQ(ReadTexts(doc, 1, 1, 2, 2), (std::vector<std::vector<std::string>>{{"", ""}, {"", "ok"}}));
    EXPECT_EQ(ReadCell(doc, 1048576, 1).text, "last");
}

TEST(CalcApplication, AnOfficeKilledMidwayGivesFailuresNotAHangAndTheNextStartsAnew)
{
    // Up to 4998 rows of 5 cells, far more than the test expects to stay buffered, so a send must
    // happen and fail during the loop. The exception ends the loop at the first failure.
    auto putRows = [](const Variant& xl) {
        for (std::int32_t r = 2; r < 5000; ++r) {
            for (std::int32_t c = 1; c <= 5; ++c) xl.Get("Cells", {ByRef(r), c}).Put("value", "x");
        }
    };
    pid_t killed = -1;
    // In the first round a direct call meets the dead office first; in the second the failure has
    // to come out of a Put that sends buffered cells.
    for (bool callAtOnce : {true, false}) {
        Variant xl = CreateOleObject("Excel.Application");
        const OfficeInfo office = OfficeOf(xl).value();
        EXPECT_NE(office.processGroup, killed); // a new one after the crash
        Variant wb = AddWorkbook(xl);
        xl.Put("Cells", {1, 1}, "before");
        CrashOffice(office.profileDir);
        killed = office.processGroup;

        // Right after the kill, or once buffered cells have to go out.
        if (callAtOnce) {
            EXPECT_NE(OleExceptionMessage([&] { wb.Call("Add"); }), "(no failure)");
        }
        const std::string message = OleExceptionMessage([&] { putRows(xl); });
        EXPECT_NE(message, "(no failure)") << callAtOnce;
        EXPECT_FALSE(message.empty());
        // Once the office is lost the old objects keep failing; they do not quietly move over to a
        // new office.
        EXPECT_NE(OleExceptionMessage([&] { wb.Call("Add"); }), "(no failure)");
        xl = Variant(); // must neither hang nor throw
        wb = Variant();
    }
    // The run goes on with a new office.
    Variant xl = CreateOleObject("Excel.Application");
    const OfficeInfo office = OfficeOf(xl).value();
    AddWorkbook(xl);
    xl.Put("Cells", {1, 1}, "again");
    xl = Variant();
    ReleasesDone();
    OfficeClient client(office);
    Doc doc = client.OnlySpreadsheet();
    EXPECT_EQ(ReadCell(doc, 1, 1).text, "again");
    CloseDocument(doc);
}

// ---- the end of a program that started an office without windows ----

// Entries of /tmp that belong to the office of a profile: its pipes.
std::vector<std::string> OfficeLeftoversInTmp(const std::string& profile)
{
    const std::string pipe = std::filesystem::path(OfficePipeFile(OfficePipeName(profile))).filename();
    const std::string ipc = std::filesystem::path(OfficeInstancePipeFile(profile)).filename();
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        const std::string name = entry.path().filename();
        // Whole names are compared, so pipes that offices of other profiles have in /tmp are not
        // counted.
        if (name == pipe || name == ipc) found.push_back(name);
    }
    return found;
}

TEST(CalcEnd, AnOfficeStartedWithoutWindowsEndsWithTheProgramAndLeavesNothingBehind)
{
    for (const char* how : {"end", "crash"}) {
        SCOPED_TRACE(how);
        FreshProfile fresh;
        // posix_spawn wants a list of non-const pointers that ends with a null pointer, hence the
        // casts. The second entry tells the helper program how to finish.
        std::vector<char*> argv{const_cast<char*>(OFFICE_USER_PATH), const_cast<char*>(how), nullptr};
        pid_t child = -1;
        ASSERT_EQ(::posix_spawn(&child, OFFICE_USER_PATH, nullptr, nullptr, argv.data(), environ), 0);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // With WNOHANG, waitpid returns 0 as long as the child runs, so the loop can watch the
        // deadline instead of blocking for good on a child that hangs.
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                FAIL() << "the program did not end";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Even the "crash" run has to leave through an exit code, which is 3. A death by signal
        // would fail here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), std::string(how) == "end" ? 0 : 3);

        // The user's profile was used and stays; the office, its pipes and
        // its lock are gone.
        EXPECT_TRUE(OfficeGoneFrom(fresh.Dir())) << ::testing::PrintToString(OfficeProcessesOn(fresh.Dir()));
        EXPECT_TRUE(std::filesystem::is_directory(fresh.Dir() + "/user"));
        EXPECT_FALSE(std::filesystem::exists(fresh.Dir() + "/.lock"));
        EXPECT_EQ(OfficeLeftoversInTmp(fresh.Dir()), std::vector<std::string>{});
    }
}

// ---- when there is no office to start ----

TEST(CalcStart, NoOfficeOnThePathIsAnInvalidClassString)
{
    const std::string dir = OfficeTestRun::Home() + "/path";
    std::filesystem::create_directories(dir + "/empty");
    std::filesystem::create_directories(dir + "/plain");
    std::ofstream(dir + "/plain/soffice") << "not a program\n";
    std::filesystem::create_directories(dir + "/folder/soffice");
    // Four ways to have no office: an empty folder, a file without the right to execute, a folder
    // with the program's name, and an empty PATH. Each must give the same message.
    for (const std::string& path : {dir + "/empty", dir + "/plain", dir + "/folder", std::string()}) {
        EnvOverride env("PATH", path);
        try {
            CreateOleObject("Excel.Application");
            FAIL() << path;
        } catch (const EOleSysError& e) {
            EXPECT_EQ(e.Message(), "Invalid class string") << path;
        }
    }
}

TEST(CalcStart, AnOfficeThatEndsOrNeverListensFailsInBoundedTime)
{
    const std::string dir = OfficeTestRun::Home() + "/fake";
    std::filesystem::create_directories(dir);
    const std::string script = dir + "/silent-office";
    const std::string pidFile = dir + "/silent-office.pid";
    // The shell writes its own process id and then exec puts sleep in its place under the same id,
    // so the file names the process that has to be ended later. The temporary stream closes at the
    // end of the statement, before the script is run.
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << pidFile << "'\nexec sleep 600\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    using std::chrono::seconds;
    struct Case {
        std::string soffice;
        std::chrono::milliseconds timeout;
    };
    // /bin/false ends at once but has a timeout of 600 seconds, so staying under the 60 second
    // limit below shows that its end is noticed without waiting. The script never listens, so
    // there the timeout of 1 second has to act.
    for (const Case& c : {Case{"/bin/false", seconds(600)}, Case{script, seconds(1)}}) {
        const auto start = std::chrono::steady_clock::now();
        try {
            CreateCalcApplication(CalcOptions{c.soffice, c.timeout});
            FAIL() << c.soffice;
        } catch (const EOleSysError& e) {
            EXPECT_EQ(e.Message(), "Server execution failed") << c.soffice;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(60)) << c.soffice;
    }
    // The office that never came up has been ended.
    pid_t silent = 0;
    // The id stays 0 if the script never wrote its file, and the assertion below then stops the
    // test before that 0 is used as a process id.
    std::ifstream(pidFile) >> silent;
    ASSERT_GT(silent, 0);
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    // Polls for at most 10 seconds, since the process may need a moment to disappear after
    // CreateCalcApplication has thrown.
    while (ProcessRuns(silent) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ProcessRuns(silent));
}

} // namespace
