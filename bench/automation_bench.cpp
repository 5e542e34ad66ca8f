// Spreadsheet export speed: 10,000 rows x 5 columns put cell by cell through
// "Excel.Application" (header with one call per cell, two calls per data
// cell, as the export makes them), against the same values written into a
// new document with one data-array call. Each side gets a freshly started
// office of its own, so that neither profits from the other's warm-up.
//
// Usage: automation_bench [rows]
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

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
#include "platform/exceptions.h"

using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY_THROW;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kColumns = 5;
const char* const kNames[kColumns] = {"id", "name", "price", "created", "note"};

// Value texts as a query's result gives them: integers, names, decimals,
// dates, and text that looks like a formula.
std::string ValueText(int record, int column)
{
    switch (column) {
    case 0: return std::to_string(record);
    case 1: return "Customer " + std::to_string(record * 7 % 1000);
    case 2: return std::to_string(record % 500) + "." + std::to_string(10 + record % 90);
    case 3: return "2024-" + std::to_string(1 + record % 12) + "-" + std::to_string(1 + record % 28);
    default: return record % 3 ? '=' + std::to_string(record) + "+1" : "";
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
    props.getArray()[0].Value <<= true;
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

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    ::setenv("VELMORA_OFFICE_ENDS_WITH_PID", std::to_string(::getpid()).c_str(), 1);
    const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
    try {
        auto t0 = Clock::now();
        Variant xl = CreateOleObject("Excel.Application");
        const OfficeInfo office = *OfficeOf(xl);
        xl.Put("Visible", true);
        Variant wb = xl.CallGet("WorkBooks");
        wb.Call("Add");
        const double startup = Seconds(Clock::now() - t0);

        t0 = Clock::now();
        for (std::int32_t i = 1; i <= kColumns; ++i)
            xl.Put("Cells", {1, i}, kNames[i - 1]);
        for (std::int32_t r = 2; r <= rows + 1; ++r) {
            for (std::int32_t i = 1; i <= kColumns; ++i) {
                Variant cell = xl.Get("Cells", {ByRef(r), i});
                cell.Put("value", ValueText(r - 1, i - 1));
            }
        }
        const double puts = Seconds(Clock::now() - t0);
        xl = Variant();
        wb = Variant();
        const double perCell = Seconds(Clock::now() - t0);

        EndOffice(office);

        // An office started the same way, left alone by its application object.
        Variant other = CreateOleObject("Excel.Application");
        const OfficeInfo otherOffice = *OfficeOf(other);
        other = Variant();
        const double baseline = OneDataArrayCall(otherOffice, rows);
        EndOffice(otherOffice);

        const double cells = double(rows + 1) * kColumns;
        std::printf("office start + Add          %8.3f s\n", startup);
        std::printf("per-cell export, %d cells  %8.3f s (%.3f s in the calls, rest at release)  %10.0f cells/s\n",
                    int(cells), perCell, puts, cells / perCell);
        std::printf("one data-array call         %8.3f s  %10.0f cells/s\n", baseline, cells / baseline);
        std::printf("ratio per-cell / data-array %8.2f\n", perCell / baseline);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s.\n", e.ClassName().c_str(), e.Message().c_str());
        return 1;
    }
    return 0;
}
