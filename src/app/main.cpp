// Program entry: the start-up order, then the message loop.
#include <clocale>
#include <memory>

#include <QIcon>

#include "app/version.h"
#include "data_module/DataMod.h"
#include "platform/automation/automation.h"
#include "platform/default_handler.h"
#include "platform/text.h"
#include "query_window/VarQry1.h"

int main(int argc, char** argv)
{
    UseSystemLocale(); // the texts users see follow it
    TApplication app(argc, argv);
    TApplication::setApplicationName(QStringLiteral("Velmora")); // the application title
    TApplication::setApplicationVersion(QString::fromLatin1(version::ProductVersion));
    TApplication::setWindowIcon(QIcon(QStringLiteral(":/velmora.png")));
    // Gone at the end of the run, after the window and the data module.
    AutomationSession automation;

    int rc = 0;
    {
        auto dataModule = std::make_unique<TDM1>();
        DM1 = dataModule.get();
        auto form = std::make_unique<TfrmQuery>();
        frmQuery = form.get();
        form->show();
        rc = TApplication::exec();
        // The window goes first, then the data module, which closes the
        // query and the connection.
        frmQuery = nullptr;
        form.reset();
        DM1 = nullptr;
        dataModule.reset();
    }
    return rc;
}
