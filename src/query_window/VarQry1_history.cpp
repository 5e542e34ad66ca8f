// What was run: kept after each Execute, shown with Ctrl+Shift+H.
#include <QDateTime>
#include <QLabel>

#include "data_module/DataMod.h"
#include "platform/qt_text.h"
#include "query_window/VarQry1.h"
#include "query_window/history_window.h"
#include "query_window/run_history.h"
#include "query_window/status_line.h"

// Adds one run, successful or failed, to a history that whichever method needs it first creates
// and both then share. The row text is copied from the status line as it stands, so bExQueryClick
// calls StatementRan before this.
void TfrmQuery::RecordRun(const std::string& sql, std::chrono::steady_clock::time_point started, bool failed)
{
    // Empty when the run failed before the query took its text, for example while closing the
    // previous result.
    if (sql.empty()) return;
    if (!history_) history_ = std::make_unique<TRunHistory>(TRunHistory::DefaultPath());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const TDatabase::Login& who = DM1->DB1.ConnectedAs();
    history_->Add({FromQ(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))), ms.count(),
                   FromQ(statusLine->Rows()->text()), who.server, who.database, sql, failed});
}

void TfrmQuery::ShowHistory()
{
    if (!history_) history_ = std::make_unique<TRunHistory>(TRunHistory::DefaultPath());
    THistoryWindow window(*history_, this);
    // A chosen statement goes into the editor but is not run; that still takes Execute.
    connect(&window, &THistoryWindow::StatementChosen, this, [this](const QString& sql) {
        memVarSel->ReplaceAllUndoably(sql); // Ctrl+Z gives the text back
        memVarSel->setFocus();
    });
    // Returns once the window is closed, so the local window outlives its use.
    window.exec();
}
