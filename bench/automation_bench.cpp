// Spreadsheet export speed, on a home of the benchmark's own (so that it
// meets no office of the user's); headless, or with windows when there is a
// display (xvfb-run gives one):
//  - from the click to the first cell in the sheet: the first export of a
//    run (starting the office, on a new profile and on one that exists),
//    the second export of the same run, and the first export of a run that
//    joins an office already running;
//  - 10,000 rows x 7 columns put cell by cell through "Excel.Application"
//    (header with one call per cell, two calls per data cell, as the export
//    makes them), against the same values written into a new document with
//    one data-array call, in the same office: in turns, the first of each
//    cold and the medians of the next three warm (goal: warm per-cell /
//    data-array <= 1.5).
//
// Usage: automation_bench [rows]
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>
#include <filesystem>
#include <thread>

#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>

#include "office_client.h"
#include "platform/automation/automation.h"
#include "platform/automation/calc_application.h"
#include "platform/automation/cell_text.h"
#include "platform/automation/office_process.h"
#include "platform/exceptions.h"

using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY_THROW;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kColumns = 7;
const char* const kNames[kColumns] = {"id", "name", "price", "created", "note", "qty", "total"};

// Value texts as a query's result gives them: integers, names, decimals,
// dates, and text that looks like a formula.
std::string ValueText(int record, int column)
{
    switch (column) {
    case 0: return std::to_string(record);
    case 1: return "Customer " + std::to_string(record * 7 % 1000);
    case 2: return std::to_string(record % 500) + "." + std::to_string(10 + record % 90);
    case 3: return "2024-" + std::to_string(1 + record % 12) + "-" + std::to_string(1 + record % 28);
    case 4: return record % 3 ? '=' + std::to_string(record) + "+1" : "";
    case 5: return std::to_string(record % 100);
    default: return std::to_string(record * 3) + "." + std::to_string(record % 10) + "5";
    }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The same values in one data-array call, into a new document of an office
// that nobody else is connected to.
double OneDataArrayCall(const OfficeInfo& office, int rows)
{
    UnoBridge bridge;
    auto desktop = css::frame::Desktop::create(
        bridge.Resolve("uno:pipe,name=" + office.pipeName + ";urp;StarOffice.ComponentContext"));
    Sequence<css::beans::PropertyValue> props(1);
    props.getArray()[0].Name = "Hidden";
    props.getArray()[0].Value <<= !OfficeCanShowWindows(FindSoffice());
    Reference<css::sheet::XSpreadsheetDocument> doc(
        desktop->loadComponentFromURL("private:factory/scalc", "_blank", 0, props), UNO_QUERY_THROW);
    Reference<css::container::XIndexAccess> sheets(doc->getSheets(), UNO_QUERY_THROW);
    Reference<css::sheet::XSpreadsheet> sheet(sheets->getByIndex(0), UNO_QUERY_THROW);

    const auto start = Clock::now();
    Sequence<Sequence<Any>> data(rows + 1);
    for (int r = 0; r <= rows; ++r) {
        data.getArray()[r].realloc(kColumns);
        auto* cells = data.getArray()[r].getArray();
        for (int c = 0; c < kColumns; ++c) {
            const std::string text = r == 0 ? kNames[c] : ValueText(r, c);
            if (auto n = PlainNumber(text))
                cells[c] <<= *n;
            else
                cells[c] <<= ToOUString(text);
        }
    }
    Reference<css::sheet::XCellRangeData>(sheet->getCellRangeByPosition(0, 0, kColumns - 1, rows), UNO_QUERY_THROW)
        ->setDataArray(data);
    return Seconds(Clock::now() - start);
}

// One export as the window makes it, a second one of the run: the
// application object and a new workbook, then the time of the cells and
// of the release that sends the last of them.
double PerCellExport(int rows)
{
    Variant xl = CreateOleObject("Excel.Application");
    xl.Put("Visible", true);
    Variant wb = xl.CallGet("WorkBooks");
    wb.Call("Add");
    const auto t0 = Clock::now();
    for (std::int32_t i = 1; i <= kColumns; ++i) xl.Put("Cells", {1, i}, kNames[i - 1]);
    for (std::int32_t r = 2; r <= rows + 1; ++r) {
        for (std::int32_t i = 1; i <= kColumns; ++i) {
            Variant cell = xl.Get("Cells", {ByRef(r), i});
            cell.Put("value", ValueText(r - 1, i - 1));
        }
    }
    xl = Variant();
    wb = Variant();
    return Seconds(Clock::now() - t0);
}

// An export up to its first cell: the application object, a workbook, the
// field names and the first record, sent (as at the release) and read back.
double ClickToFirstCell()
{
    const auto t0 = Clock::now();
    Variant xl = CreateOleObject("Excel.Application");
    const OfficeInfo office = *OfficeOf(xl);
    xl.Put("Visible", true);
    xl.CallGet("WorkBooks").Call("Add");
    for (std::int32_t i = 1; i <= kColumns; ++i) xl.Put("Cells", {1, i}, kNames[i - 1]);
    std::int32_t row = 2;
    for (std::int32_t i = 1; i <= kColumns; ++i) xl.Get("Cells", {ByRef(row), i}).Put("value", ValueText(1, i - 1));
    xl = Variant();
    OfficeClient client(office);
    auto doc = client.Spreadsheets().back();
    const double seconds = Seconds(Clock::now() - t0);
    if (ReadCell(doc, 2, 1).text != "1") throw EOleException("the first cell did not arrive");
    CloseDocument(doc);
    return seconds;
}

// Ends an office that stays after its run (one with windows stays for the
// user), as a user does, so that the next case starts without one.
void EndOfficeLeftRunning()
{
    const std::string profile = UserProfileDir();
    if (OfficeProcessesOn(profile).empty()) return;
    OfficeClient office(OfficeInfo{-1, OfficePipeName(profile), profile, false, false});
    for (const auto& doc : office.Spreadsheets()) CloseDocument(doc);
    office.TerminateOffice();
    OfficeGoneFrom(profile);
}

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::string home =
        (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) + "/velmora-bench-XXXXXX";
    if (!::mkdtemp(home.data())) return 1;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    // With a display the office shows its windows, as for a user there.
    std::printf("office %s\n", OfficeCanShowWindows(FindSoffice()) ? "with windows" : "headless");
    int rc = 0;
    try {
        {
            AutomationSession run;
            const double fresh = ClickToFirstCell();
            const double second = ClickToFirstCell();
            std::printf("click to first cell, first export, new profile      %8.3f s\n", fresh);
            std::printf("click to first cell, second export of the run       %8.3f s\n", second);
        }
        EndOfficeLeftRunning();
        {
            AutomationSession run;
            const double existing = ClickToFirstCell();
            std::printf("click to first cell, first export, existing profile %8.3f s\n", existing);
        }
        EndOfficeLeftRunning();
        {
            // The user's office runs already; the run joins it.
            const std::string profile = UserProfileDir();
            if (std::system("soffice --headless --norestore --nologo >/dev/null 2>&1 &") != 0)
                throw EOleException("soffice did not start");
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            while (OfficeProcessesOn(profile).size() < 2 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(std::chrono::seconds(5)); // let it settle
            AutomationSession run;
            const double joined = ClickToFirstCell();
            std::printf("click to first cell, first export, joining          %8.3f s\n", joined);
        }
        EndOfficeLeftRunning();

        AutomationSession run;
        auto t0 = Clock::now();
        Variant first = CreateOleObject("Excel.Application");
        const OfficeInfo office = *OfficeOf(first);
        first = Variant();
        std::printf("office start                %8.3f s\n", Seconds(Clock::now() - t0));
        std::vector<double> perCell, baseline;
        for (int i = 0; i < 4; ++i) {
            perCell.push_back(PerCellExport(rows));
            baseline.push_back(OneDataArrayCall(office, rows));
        }
        const double cells = double(rows + 1) * kColumns;
        std::printf("cold: per-cell export %8.3f s, one data-array call %8.3f s (%d cells)\n", perCell[0], baseline[0],
                    int(cells));
        perCell.erase(perCell.begin());
        baseline.erase(baseline.begin());
        std::sort(perCell.begin(), perCell.end());
        std::sort(baseline.begin(), baseline.end());
        std::printf("warm, medians of 3: per-cell export %8.3f s (%10.0f cells/s), one data-array call %8.3f s\n",
                    perCell[1], cells / perCell[1], baseline[1]);
        std::printf("ratio per-cell / data-array, warm %8.2f (goal <= 1.5)\n", perCell[1] / baseline[1]);
        EndOfficeLeftRunning();
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s.\n", e.ClassName().c_str(), e.Message().c_str());
        rc = 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return rc;
}
