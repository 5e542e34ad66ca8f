// Export of the current result into a new spreadsheet, driven cell by cell
// through automation.
#include <cstdint>

#include "data_module/DataMod.h"
#include "platform/automation/automation.h"
#include "platform/exceptions.h"
#include "platform/screen.h"
#include "query_window/VarQry1.h"

void TfrmQuery::sbExportClick()
{
    TQuery& q = DM1->qryVarSel;
    // Released after the final message, on every path, in reverse order.
    Variant xlApp, workBooks, cell;
    try {
        if (q.IsEmpty()) {
            SetScreenCursor(TCursor::Default);
            ShowMessage("There is no open data set !", "Error", MsgIcon::Error);
            return;
        }
        SetScreenCursor(TCursor::HourGlass);
        DM1->dsVarSel.SetDataSet(nullptr);
        xlApp = CreateOleObject("Excel.Application");
        xlApp.Put("Visible", true);
        workBooks = xlApp.CallGet("WorkBooks");
        workBooks.Call("Add");

        std::int32_t row = 2;
        q.First();
        const int fields = q.FieldCount();
        for (std::int32_t i = 1; i <= fields; ++i) xlApp.Put("Cells", {std::int32_t{1}, i}, q.Fields(i - 1).FieldName());
        while (!q.Eof()) {
            for (std::int32_t i = 1; i <= fields; ++i) {
                const std::string text = q.Fields(i - 1).AsString();
                cell = xlApp.Get("Cells", {ByRef(row), i});
                cell.Put("value", text);
            }
            q.Next();
            ++row;
        }
        DM1->dsVarSel.SetDataSet(&q);
        SetScreenCursor(TCursor::Default);
        ShowMessage("The export is finished !", "Velmora", MsgIcon::Information);
    } catch (const Exception& e) {
        SetScreenCursor(TCursor::Default);
        ShowErrorReport(e);
        try {
            if (!DM1->dsVarSel.DataSet()) DM1->dsVarSel.SetDataSet(&q);
        } catch (...) {
            // the report has been made; nothing more to say
        }
    }
    cell = Variant();
    workBooks = Variant();
    xlApp = Variant();
}
