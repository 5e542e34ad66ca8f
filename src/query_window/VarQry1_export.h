#pragma once
// The steps both exports share: the empty-result check, the end of a
// successful export, and the clean-up after a failure.
#include <functional>
#include <string>

#include "data_module/DataMod.h"
#include "platform/dialogs.h"
#include "platform/exceptions.h"
#include "platform/db/valuetext.h"
#include "platform/screen.h"

// SaveDialog2's "CSV (*.csv)" choice.
inline constexpr int kCsvFilter = 2;

// The header line: the field names, the separator after every name but the
// last (a name quoted where the format quotes).
inline std::string HeaderLine(TQuery& q, TLineFormat format = kSemicolonLines)
{
    std::string line;
    const int fields = q.FieldCount();
    for (int i = 0; i < fields; ++i) {
        const std::string& name = q.Fields(i).FieldName();
        const std::size_t at = line.size();
        line.resize(at + QuotedRoom(name.size(), format));
        char* const begin = line.data() + at;
        name.copy(begin, name.size());
        line.resize(static_cast<std::size_t>(QuoteInPlace(begin, begin + name.size(), format) - line.data()));
        if (i < fields - 1) line += format.separator;
    }
    return line;
}

// True (after its message) when there is nothing to export.
inline bool NoDataSetToExport(TQuery& q)
{
    if (!q.IsEmpty()) return false;
    SetScreenCursor(TCursor::Default);
    ShowMessage("There is no open data set !", "Error", MsgIcon::Error);
    return true;
}

inline void ExportFinished(TQuery& q)
{
    DM1->dsVarSel.SetDataSet(&q);
    SetScreenCursor(TCursor::Default);
    ShowMessage("The export is finished !", "Velmora", MsgIcon::Information);
}

// Reports the failure, then attaches the grid again and runs closeUp under
// one guard that drops whatever else goes wrong.
inline void ExportFailed(const Exception& e, TQuery& q, const std::function<void()>& closeUp = {})
{
    SetScreenCursor(TCursor::Default);
    ShowErrorReport(e);
    try {
        if (!DM1->dsVarSel.DataSet()) DM1->dsVarSel.SetDataSet(&q);
        if (closeUp) closeUp();
    } catch (...) {
        // the report has been made; nothing more to say
    }
}
