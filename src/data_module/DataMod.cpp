/*
 * Ties a session, connection, query and data source together through shared names. The constructor
 * gives the query and DB1 the same database name and points DB1 at AliasName; CreateServerAlias
 * later fills that alias with a server and database. Teardown runs backwards: the data source lets
 * go of the query, then the query closes, then the connection.
 */
#include "data_module/DataMod.h"

#include <vector>

#include "platform/dialogs.h"
#include "platform/exceptions.h"

TDM1* DM1 = nullptr;

TDM1::TDM1(std::size_t rowCacheBudget)
    : Session1(engine_), DB1(engine_), qryVarSel(engine_, "qryVarSel", rowCacheBudget)
{
    Session1.SessionName = "MainSession";
    Session1.PrivateDir = "C:\\";
    DB1.SetDatabaseName("VelmoraDB");
    DB1.SessionName = "Default";
    qryVarSel.SetDatabaseName("VelmoraDB");
    dsVarSel.SetDataSet(&qryVarSel);
    dsVarSel.AutoEdit = false;
    DM1Create();
}

TDM1::~TDM1()
{
    dsVarSel.SetDataSet(nullptr);
    // An exception leaving a destructor ends the program, so failures stop here.
    try {
        qryVarSel.Close();
        DB1.Close();
    } catch (const Exception&) {
        // going away: nothing left to tell
    }
}

void TDM1::DM1Create() { DB1.SetAliasName(AliasName); }

bool TDM1::CreateServerAlias(const std::string& ServerName, const std::string& DatabaseName)
{
    if (ServerName.empty()) {
        ShowMessage("Server not defined !", "Error", MsgIcon::Error);
        return false;
    }
    if (DatabaseName.empty()) {
        ShowMessage("DataBase not defined !", "Error", MsgIcon::Error);
        return false;
    }
    try {
        // An alias from an earlier call is removed first, so calling again switches to the new
        // server and database.
        if (Session1.IsAlias(AliasName)) Session1.DeleteAlias(AliasName);
        std::vector<std::string> params{
            "SERVER NAME=" + ServerName,          "DATABASE NAME=" + DatabaseName, "LANGDRIVER=Pdox ANSI Cyrillic",
            "SQLPASSTHRU MODE=SHARED AUTOCOMMIT", "OPEN MODE=READ/WRITE",
        };
        Session1.AddAlias(AliasName, "MSSQL", std::move(params));
        if (Session1.Active()) Session1.SetActive(false);
        return true;
    } catch (const Exception& e) {
        ShowErrorReport(e);
        return false;
    }
}
