// Exports every table of the demo database, and a few computed results,
// through the window's handlers into a folder: two builds' folders compared
// byte for byte show whether a change kept every value text.
//
// Usage: export_all_tables FOLDER
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>

#include "bench_window.h"
#include "platform/default_handler.h"
#include "support/tds_server.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: export_all_tables FOLDER\n");
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::setlocale(LC_ALL, "");
    TApplication app(argc, argv);
    const std::string folder = argv[1];
    const std::vector<std::pair<std::string, std::string>> statements = {
        {"customers", "select * from customers"},
        {"products", "select * from products"},
        {"orders", "select * from orders"},
        {"order_lines", "select * from order_lines"},
        {"numbers", "select * from numbers"},
        {"numbers_computed", "select n, n * 1.0 / 7, n * 1e-9, n * 1e13 + 0.5, -n, label from numbers"},
    };
    return ReportingFailures([&] {
        TdsTestServer::Options options;
        options.demo = true;
        TdsTestServer server(options);
        BenchWindow window(server.ServerName());
        for (const auto& [name, sql] : statements) {
            window.form().SetEditorText(sql);
            window.dialogs->Clear();
            window.dialogs->AnswerFile(folder + "/" + name + ".txt");
            window.form().bExQueryClick();
            window.form().sbExportTxtClick();
            const auto texts = window.dialogs->MessageTexts();
            std::printf("%s: %s\n", name.c_str(), texts.empty() ? "(no message)" : texts.back().c_str());
        }
        return 0;
    });
}
