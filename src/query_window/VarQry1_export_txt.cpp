// Export of the current result to a semicolon-separated text file, or to
// CSV where the user picks that file type.
#include "data_module/DataMod.h"
#include "platform/exceptions.h"
#include "platform/files/textfile.h"
#include "platform/screen.h"
#include "platform/work.h"
#include "query_window/VarQry1.h"
#include "query_window/VarQry1_export.h"

void TfrmQuery::sbExportTxtClick()
{
    TQuery& q = DM1->qryVarSel;
    TextFile file;
    try {
        if (NoDataSetToExport(q)) return;
        if (!ExecuteInFolder(SaveDialog2, QueryFileName())) return;
        const TLineFormat format = SaveDialog2.FilterIndex == kCsvFilter ? kCsvLines : kSemicolonLines;
        SetScreenCursor(TCursor::HourGlass);
        file.Assign(SaveDialog2.FileName);
        file.Rewrite();

        std::string line = HeaderLine(q, format);
        file.WriteLn(line);

        DM1->dsVarSel.SetDataSet(nullptr); // moving through the records tells no one
        // The lines are made and written on the worker, where the rows come
        // in; the window stays alive meanwhile, and a cancel ends the export
        // between two lines.
        {
            TWorkScope work = DM1->DB1.Engine().WorkScope("Exporting to " + SaveDialog2.FileName);
            q.First();
            q.WriteRecords(file, format); // up to the end of the data
            // Closing flushes the whole file to the disk: not on this thread.
            work.RunAside([&file] { file.Close(); });
        }
        ExportFinished(q);
    } catch (const Exception& e) {
        ExportFailed(e, q, [&file] {
            if (file.IsOpen()) file.Close();
        });
    }
}
