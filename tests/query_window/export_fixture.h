#pragma once
// The window connected to a test server with a result on show: what both
// exports start from.
#include <string>

#include <QAbstractItemModel>
#include <QComboBox>

#include "platform/widgets/dbgrid.h"
#include "support/tds_server.h"
#include "support/window_fixture.h"

class ExportTest : public WindowTest {
protected:
    // Connects the window to database on server and runs sql; afterwards the
    // result is open and nothing has been shown yet.
    void ShowResult(const TdsTestServer& server, const std::string& database, const std::string& sql)
    {
        form().cbSrvName->setEditText(QString::fromStdString(server.ServerName()));
        form().cbDBName->setEditText(QString::fromStdString(database));
        dialogs->AnswerLogin({{"velmora", "Secret-1"}});
        form().bConnectClick();
        ASSERT_TRUE(DM1->DB1.Connected()) << Shown();
        Run(sql);
    }
    void Run(const std::string& sql)
    {
        form().SetEditorText(sql);
        form().bExQueryClick();
        ASSERT_TRUE(DM1->qryVarSel.Active()) << Shown();
        dialogs->Clear();
    }

    QAbstractItemModel& Grid() { return *form().dbgVarSel->model(); }
    // The grid's text at a row and column.
    std::string GridText(int row, int column)
    {
        return Grid().data(Grid().index(row, column)).toString().toStdString();
    }
    bool GridBound() { return DM1->dsVarSel.DataSet() == &DM1->qryVarSel; }

    // The messages shown so far, for failure output.
    std::string Shown()
    {
        std::string out;
        for (const auto& t : dialogs->MessageTexts()) out += "[" + t + "]";
        return out;
    }
};
