// Export of the current result into a new spreadsheet, driven cell by cell
// through automation.
#include <cstdint>
#include <exception>
#include <string>

#include "data_module/DataMod.h"
#include "platform/automation/automation.h"
#include "platform/exceptions.h"
#include "platform/screen.h"
#include "platform/work.h"
#include "query_window/VarQry1.h"
#include "query_window/VarQry1_export.h"

namespace {

// The next record. A fetch that fails part-way keeps the rows that came:
// they are gone through too (into the sheet), and its failure, held in
// failed, is raised once they end.
void NextKeepingRows(TQuery& q, std::exception_ptr& failed)
{
    try {
        q.Next();
    } catch (const Exception&) {
        if (failed || !q.Active()) throw; // a result closed with its connection has none
        failed = std::current_exception();
        q.Next(); // within the rows that came: nothing more is fetched
    }
    if (failed && q.Eof()) std::rethrow_exception(failed);
}

} // namespace

void TfrmQuery::sbExportClick()
{
    TQuery& q = DM1->qryVarSel;
    // Released after the final message, on every path, in reverse order.
    Variant xlApp, workBooks, cell;
    std::int32_t row = 2;
    try {
        if (NoDataSetToExport(q)) return;
        SetScreenCursor(TCursor::HourGlass);
        DM1->dsVarSel.SetDataSet(nullptr);
        {
            // One piece of work from the office's start to the last cell: the
            // window paints meanwhile, and Cancel stops it.
            TWorkScope work = DM1->DB1.Engine().WorkScope("Starting the spreadsheet office");
            AutomationWorkScope automation(work.Work());
            xlApp = CreateOleObject("Excel.Application");
            work.Work().SetActivity("Exporting to the spreadsheet");
            xlApp.Put("Visible", true);
            workBooks = xlApp.CallGet("WorkBooks");
            workBooks.Call("Add");

            q.First();
            const int fields = q.FieldCount();
            for (std::int32_t i = 1; i <= fields; ++i)
                xlApp.Put("Cells", {std::int32_t{1}, i}, q.Fields(i - 1).FieldName());
            std::exception_ptr fetchFailed;
            while (!q.Eof()) {
                for (std::int32_t i = 1; i <= fields; ++i) {
                    const std::string text = q.Fields(i - 1).AsString();
                    cell = xlApp.Get("Cells", {ByRef(row), i});
                    cell.Put("value", text);
                }
                work.Work().SetRows(row - 1); // records sent
                work.Poll();
                NextKeepingRows(q, fetchFailed);
                ++row;
            }
            // "Finished" only once the last cell is in, or its failure reported.
            FinishServerWork(xlApp);
        }
        ExportFinished(q);
    } catch (const ESheetFull& e) {
        // Says what the user has: every row of the sheet filled.
        const std::string rows = std::to_string(e.Rows());
        const std::string written = std::to_string(row - 2);
        ExportFailed(EOleException(Format("The sheet is full: its %s rows hold the field names and the first %s "
                                          "records; the records after them were not exported",
                                          {rows, written})),
                     q);
    } catch (const Exception& e) {
        ExportFailed(e, q);
    }
    cell = Variant();
    workBooks = Variant();
    xlApp = Variant();
}
