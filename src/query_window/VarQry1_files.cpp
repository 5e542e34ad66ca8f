// Query text and query files.
#include <QLineEdit>
#include <QPushButton>
#include <QSessionManager>

#include "platform/dialogs.h"
#include "platform/exceptions.h"
#include "platform/files/last_folder.h"
#include "platform/files/user_dirs.h"
#include "platform/text.h"
#include "query_window/VarQry1.h"
#include "query_window/query_file.h"

namespace {
constexpr std::string_view kSaveQuestion = "Do you want to save the changes you made to query ?";

bool UserSaysYes()
{
    return ShowMessage(kSaveQuestion, "Velmora", MsgIcon::Question, MsgButtons::YesNo) == MsgResult::Yes;
}
} // namespace

void TfrmQuery::memVarSelChange()
{
    // A change after the session's end was announced (and then called off)
    // must be offered for saving again when the window closes.
    sessionEnding_ = false;
    if (!edQName->text().isEmpty()) bSaveQry->setEnabled(true);
}

void TfrmQuery::bNewQryClick()
{
    SetEditorText(""); // the change handler still sees the old name
    SetQueryFileName("");
    ResetQuery();
    bSaveQry->setEnabled(false);
}

bool TfrmQuery::ExecuteInFolder(TFileDialog& dlg, const std::string& queryFile)
{
    const std::string kept = ReadLastFolder(LastFolderPath());
    dlg.InitialDir = queryFile.empty() ? kept : DirOf(queryFile);
    if (!dlg.Execute()) return false;
    if (const std::string folder = DirOf(dlg.FileName); folder != kept) {
        try {
            WriteLastFolder(LastFolderPath(), folder);
        } catch (const Exception&) {
            // Dropped: the file chosen is used all the same, and a settings
            // folder the user may not write would bring a report with every
            // dialog. The next dialog starts where the old file says.
        }
    }
    return true;
}

void TfrmQuery::bOpenQryClick()
{
    // The same start as New, before the dialog: the old text is gone even
    // when the dialog is cancelled. The dialog starts where that text was.
    const std::string current = QueryFileName();
    bNewQryClick();
    if (!ExecuteInFolder(OpenDialog1, current)) return;
    try {
        SetEditorText(ReadQueryFile(OpenDialog1.FileName)); // edQName is empty: the change handler leaves bSaveQry
        SetQueryFileName(OpenDialog1.FileName);
        bSaveQry->setEnabled(false);
    } catch (const Exception& e) {
        ShowErrorReport(e);
    }
}

void TfrmQuery::bSaveQryClick()
{
    if (edQName->text().isEmpty()) return;
    try {
        WriteQueryFile(QueryFileName(), EditorText());
        bSaveQry->setEnabled(false);
    } catch (const Exception& e) {
        ShowErrorReport(e);
    }
}

void TfrmQuery::bSaveQryAsClick()
{
    if (!ExecuteInFolder(SaveDialog1, QueryFileName())) return;
    try {
        WriteQueryFile(SaveDialog1.FileName, EditorText());
        SetQueryFileName(SaveDialog1.FileName);
        bSaveQry->setEnabled(false);
    } catch (const Exception& e) {
        ShowErrorReport(e);
    }
}

void TfrmQuery::FormCloseQuery(bool& CanClose)
{
    // A Yes whose save did not happen (dialog cancelled, save failed) keeps
    // the window and its text; a No closes.
    if (bSaveQry->isEnabled() && !Trimmed(QueryFileName()).empty() && UserSaysYes()) {
        bSaveQryClick();
        CanClose = !bSaveQry->isEnabled();
        if (!CanClose) return;
    }
    if (Trimmed(QueryFileName()).empty() && !Trimmed(EditorText()).empty() && UserSaysYes()) {
        bSaveQryAsClick();
        CanClose = !Trimmed(QueryFileName()).empty();
        return;
    }
    CanClose = true;
}

void TfrmQuery::CommitDataRequest(QSessionManager& manager)
{
    // The session asks before it ends; the windows it closes afterwards must
    // neither ask again nor reset the query. Work still running ends first.
    Dialogs().EndWorkForSessionEnd();
    if (manager.allowsInteraction()) {
        bool canClose = true;
        FormCloseQuery(canClose);
        if (!canClose) {
            // The text the user wanted saved is not: the session may not end.
            manager.cancel();
            return;
        }
        manager.release();
    }
    sessionEnding_ = true;
}
