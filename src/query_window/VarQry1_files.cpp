// Query text and query files.
#include <QLineEdit>
#include <QPushButton>
#include <QSessionManager>

#include "query_window/VarQry1.h"

void TfrmQuery::memVarSelChange()
{
    if (!edQName->text().isEmpty()) bSaveQry->setEnabled(true);
}

void TfrmQuery::bNewQryClick() {}
void TfrmQuery::bOpenQryClick() {}
void TfrmQuery::bSaveQryClick() {}
void TfrmQuery::bSaveQryAsClick() {}
void TfrmQuery::FormCloseQuery(bool& CanClose) { CanClose = true; }
void TfrmQuery::CommitDataRequest(QSessionManager&) {}
