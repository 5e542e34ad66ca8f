#pragma once
// The program's data module and main window, connected to a test server the
// way a user connects, for the benchmarks that run the window's handlers.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <QComboBox>

#include "data_module/DataMod.h"
#include "platform/default_handler.h"
#include "platform/exceptions.h"
#include "support/scripted_dialogs.h"
#include "query_window/VarQry1.h"
#include "support/tds_server.h"

class BenchWindow {
public:
    // server as the window takes it ("127.0.0.1,PORT").
    BenchWindow(const std::string& server, std::size_t rowCacheBudget = kRowCacheMemoryBudget)
        : dm_(std::make_unique<TDM1>(rowCacheBudget))
    {
        DM1 = dm_.get();
        form_ = std::make_unique<TfrmQuery>();
        frmQuery = form_.get();
        form_->cbSrvName->setEditText(QString::fromStdString(server));
        form_->cbDBName->setEditText(QStringLiteral("demo"));
        dialogs->AnswerLogin({{"velmora", "Secret-1"}});
        form_->bConnectClick();
        if (!DM1->DB1.Connected()) throw std::runtime_error("could not connect");
    }
    ~BenchWindow()
    {
        frmQuery = nullptr;
        form_.reset();
        DM1 = nullptr;
        dm_.reset();
    }
    BenchWindow(const BenchWindow&) = delete;
    BenchWindow& operator=(const BenchWindow&) = delete;

    TfrmQuery& form() { return *form_; }
    ScopedScriptedDialogs dialogs;

private:
    std::unique_ptr<TDM1> dm_;
    std::unique_ptr<TfrmQuery> form_;
};

// Runs body; a failure is printed and gives exit status 1.
template <class F>
int ReportingFailures(F body)
{
    try {
        return body();
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}

// A benchmark's main() over the window connected to the demo database of a
// test server of its own: body(window) runs under the program's application
// object, offscreen unless a platform is named, in the environment's locale
// (it may let go of the window first); a failure gives exit status 1.
template <class F>
int WithDemoWindow(int argc, char** argv, F body)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::setlocale(LC_ALL, "");
    TApplication app(argc, argv);
    return ReportingFailures([&] {
        TdsTestServer::Options options;
        options.demo = true;
        TdsTestServer server(options);
        auto window = std::make_unique<BenchWindow>(server.ServerName());
        return body(window);
    });
}
