#pragma once
// For the benchmarks: the main window connected to the demo database of a
// test server on loopback, through the scripted login prompt.
#include <memory>
#include <stdexcept>
#include <string>

#include <QComboBox>

#include "data_module/DataMod.h"
#include "platform/scripted_dialogs.h"
#include "query_window/VarQry1.h"
#include "support/tds_server.h"

struct BenchWindow {
    TdsTestServer server{DemoServer()};
    std::unique_ptr<TDM1> dm = std::make_unique<TDM1>();
    std::unique_ptr<TfrmQuery> form;

    // sql goes into the editor.
    BenchWindow(ScriptedDialogs& dialogs, const char* sql)
    {
        DM1 = dm.get();
        form = std::make_unique<TfrmQuery>();
        frmQuery = form.get();
        form->cbSrvName->setEditText(QString::fromStdString(server.ServerName()));
        form->cbDBName->setEditText(QStringLiteral("demo"));
        dialogs.AnswerLogin({{"velmora", "Secret-1"}});
        form->bConnectClick();
        if (!DM1->DB1.Connected()) throw std::runtime_error("could not connect");
        form->SetEditorText(sql);
    }
    ~BenchWindow()
    {
        frmQuery = nullptr;
        form.reset();
        DM1 = nullptr;
        dm.reset();
    }
    BenchWindow(const BenchWindow&) = delete;
    BenchWindow& operator=(const BenchWindow&) = delete;

    static TdsTestServer::Options DemoServer()
    {
        TdsTestServer::Options options;
        options.demo = true;
        return options;
    }
};
