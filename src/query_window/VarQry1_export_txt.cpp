// Export of the current result to a semicolon-separated text file.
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
        if (!SaveDialog2.Execute()) return;
        SetScreenCursor(TCursor::HourGlass);
        file.Assign(SaveDialog2.FileName);
        file.Rewrite();

        std::string line = HeaderLine(q);
        file.WriteLn(line);

        DM1->dsVarSel.SetDataSet(nullptr); // moving through the records tells no one
        // The window stays alive meanwhile; a cancel ends the export between lines.
        {
            TWorkScope work = DM1->DB1.Engine().WorkScope("Exporting to " + SaveDialog2.FileName);
            long long written = 0;
            q.First();
            while (!q.Eof()) {
                line.clear();
                q.AppendRecordText(line, ';'); // the texts go straight into the line
                file.WriteLn(line);
                work.Work().SetRows(++written);
                work.Poll();
                q.Next();
            }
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
