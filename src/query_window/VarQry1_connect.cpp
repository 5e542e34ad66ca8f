// Connecting, disconnecting and running the SQL text.
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <chrono>
#include <QPlainTextEdit>
#include <QPushButton>

#include "data_module/DataMod.h"
#include "name_lists/IniFunc.h"
#include "platform/exceptions.h"
#include "platform/qt_text.h"
#include "platform/text.h"
#include "query_window/VarQry1.h"
#include "query_window/status_line.h"

namespace {

// Appends a name that is not yet in the list and reloads the list.
void RememberName(const char* listFile, QComboBox* combo)
{
    const std::string name = FromQ(combo->currentText());
    // Only a name new to the list reaches the file; the combo is then filled from that file again,
    // so the two hold the same names.
    if (!ComboHasItem(name, combo)) {
        AppendListLine(listFile, name);
        LoadComboList(listFile, combo);
    }
}

} // namespace

void TfrmQuery::NotConnectedLook()
{
    bConnect->setText(QStringLiteral("Connect"));
    bExQuery->setEnabled(false);
    cbSrvName->setEnabled(true);
    cbDBName->setEnabled(true);
    statusLine->ShowConnection(nullptr);
    ++namesAsked_; // names still on their way are of the connection that went
    memVarSel->SetCatalog(std::nullopt);
}

namespace {

TSqlCatalog ToSqlCatalog(const TDatabase::Catalog& catalog)
{
    TSqlCatalog tables;
    tables.reserve(static_cast<qsizetype>(catalog.size()));
    for (const TDatabase::CatalogTable& t : catalog) {
        TSqlCatalogTable table{ToQ(t.name), t.view, {}};
        table.columns.reserve(static_cast<qsizetype>(t.columns.size()));
        for (const std::string& c : t.columns) table.columns.append(ToQ(c));
        tables.append(std::move(table));
    }
    return tables;
}

} // namespace

void TfrmQuery::OfferNamesOfDatabase()
{
    if (!DM1->DB1.Connected() || memVarSel->HasCatalog()) return;
    // The names come on the worker; the editor takes them on this thread,
    // if the window is still there and still waits for this read. Slow or
    // failing, the read ends without a word: there is simply no list.
    QPointer<TfrmQuery> self = this;
    const unsigned asked = namesAsked_ + 1;
    const bool started = DM1->DB1.ReadNamesInBackground([self, asked](std::optional<TDatabase::Catalog> names) {
        std::optional<TSqlCatalog> catalog;
        if (names) catalog = ToSqlCatalog(*names);
        QMetaObject::invokeMethod(
            qApp,
            [self, asked, catalog = std::move(catalog)]() mutable {
                if (self && self->namesAsked_ == asked) self->memVarSel->SetCatalog(std::move(catalog));
            },
            Qt::QueuedConnection);
    });
    if (started) namesAsked_ = asked; // else the read under way brings them
}

void TfrmQuery::bConnectClick()
{
    try {
        ResetQuery();
        bExQuery->setEnabled(false);
        if (bConnect->text() != QLatin1String("Connect")) {
            DM1->DB1.SetConnected(false);
            NotConnectedLook();
            return;
        }
        if (DM1->DB1.Connected()) DM1->DB1.SetConnected(false);
        const std::string server = FromQ(cbSrvName->currentText());
        const std::string database = FromQ(cbDBName->currentText());
        if (!DM1->CreateServerAlias(server, database)) return;
        DM1->DB1.SetDatabaseName(database);
        DM1->qryVarSel.SetDatabaseName(database);
        DM1->DB1.SetConnected(true);
        if (DM1->DB1.Connected()) {
            bConnect->setText(QStringLiteral("Disconnect"));
            bExQuery->setEnabled(true);
            cbSrvName->setEnabled(false);
            cbDBName->setEnabled(false);
            statusLine->ShowConnection(&DM1->DB1);
            RememberName("servers.ini", cbSrvName);
            RememberName("dbnames.ini", cbDBName);
        }
    } catch (const Exception& e) {
        ShowErrorReport(e);
        NotConnectedLook();
    }
}

void TfrmQuery::bExQueryClick()
{
    if (memVarSel->toPlainText().isEmpty()) {
        ShowMessage("The query is not defined!", "Error", MsgIcon::Error);
        memVarSel->setFocus();
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    const TextToRun run = RunText();
    std::string ran; // once it is the query's
    try {
        if (!DM1->DB1.Connected()) return;
        auto& q = DM1->qryVarSel;
        if (q.Active()) q.Close();
        q.SetSQL(EachLineEndsInCrLf(run.sql));
        ran = q.SQL();
        if (!q.Prepared()) q.Prepare();
        q.Open();
        statusLine->StatementRan(std::chrono::steady_clock::now() - started);
        RecordRun(ran, started, false);
        if (!DM1->dsVarSel.DataSet()) DM1->dsVarSel.SetDataSet(&q);
    } catch (const Exception& e) {
        // What the statement did and said shows before the report.
        statusLine->StatementRan(std::chrono::steady_clock::now() - started);
        RecordRun(ran, started, true);
        MarkErrorLine(e, run.firstLine);
        ShowErrorReport(e);
    }
}
