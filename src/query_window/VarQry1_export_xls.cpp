// Export of the current result into a new spreadsheet, driven cell by cell
// through automation.
#include <cstdint>

#include "data_module/DataMod.h"
#include "platform/automation/automation.h"
#include "platform/exceptions.h"
#include "platform/screen.h"
#include "platform/work.h"
#include "query_window/VarQry1.h"
#include "query_window/VarQry1_export.h"

void TfrmQuery::sbExportClick()
{
    TQuery& q = DM1->qryVarSel;
    // Released after the final message, on every path, in reverse order.
    Variant xlApp, workBooks, cell;
    try {
        if (NoDataSetToExport(q)) return;
        SetScreenCursor(TCursor::HourGlass);
        DM1->dsVarSel.SetDataSet(nullptr);
        xlApp = CreateOleObject("Excel.Application");
        xlApp.Put("Visible", true);
        workBooks = xlApp.CallGet("WorkBooks");
        workBooks.Call("Add");

        std::int32_t row = 2;
        {
            TWorkScope work(DM1->DB1.Engine().CurrentWork(), "Exporting to the spreadsheet");
            q.First();
            const int fields = q.FieldCount();
            for (std::int32_t i = 1; i <= fields; ++i) xlApp.Put("Cells", {std::int32_t{1}, i}, q.Fields(i - 1).FieldName());
            while (!q.Eof()) {
                for (std::int32_t i = 1; i <= fields; ++i) {
                    const std::string text = q.Fields(i - 1).AsString();
                    cell = xlApp.Get("Cells", {ByRef(row), i});
                    cell.Put("value", text);
                }
                work.Work().SetRows(row - 1); // records sent
                work.Poll();
                q.Next();
                ++row;
            }
        }
        ExportFinished(q);
    } catch (const Exception& e) {
        ExportFailed(e, q);
    }
    cell = Variant();
    workBooks = Variant();
    xlApp = Variant();
}
