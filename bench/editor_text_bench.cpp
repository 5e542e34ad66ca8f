// What a query text costs to come into the editor (Open, New's Ctrl+Z):
// the undoable replace with the colours, beside a plain setPlainText
// without colours (what the editor did before it had them), for a text
// just under the colour limit and for one of megabytes, which comes in
// plain; then the resident memory that ten Opens of a 10.7 MB query file
// leave behind (the undo history holds cleared texts).
// Usage: editor_text_bench [RUNS] (default 3; the median is shown).
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "data_module/DataMod.h"
#include "query_window/VarQry1.h"
#include "query_window/sql_highlighter.h"
#include "support/scripted_dialogs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lines of a script: keywords, a string, a number, a comment with a marker.
std::string Script(std::size_t bytes)
{
    std::string text;
    for (int i = 0; text.size() < bytes; ++i)
        text += "SELECT col" + std::to_string(i) + ", 'text :x', 42 FROM t -- note :p\r\n";
    return text;
}

template <class Op>
double MedianSeconds(int runs, Op op)
{
    std::vector<double> s;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        op();
        s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return Median(s);
}

// The resident set now, in MiB (VmRSS).
double RssMiB()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void TenOpens(TfrmQuery& form, ScriptedDialogs& dialogs)
{
    const std::string path = (std::filesystem::temp_directory_path() / "editor_text_bench.sql").string();
    std::ofstream(path, std::ios::binary) << Script(10'700'000);
    form.bNewQryClick();
    const double before = RssMiB();
    const auto t0 = Clock::now();
    for (int i = 0; i < 10; ++i) {
        dialogs.AnswerFile(path);
        form.bOpenQryClick();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("ten Opens of a 10.7 MB file: %.0f MiB resident before, %.0f MiB after, %.2f s each\n", before,
                RssMiB(), seconds / 10);
    std::filesystem::remove(path);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    PrintBuildType();
    ScopedScriptedDialogs dialogs;
    TDM1 dm;
    DM1 = &dm;
    {
        TfrmQuery form;
        frmQuery = &form;
        TSqlHighlighter* colours = form.memVarSel->document()->findChild<TSqlHighlighter*>();
        for (const std::size_t bytes : {std::size_t{2'000'000}, std::size_t{16'000'000}}) {
            const std::string text = Script(bytes);
            const double now = MedianSeconds(runs, [&] {
                form.bNewQryClick();
                form.SetEditorText(text);
            });
            form.bNewQryClick();
            colours->setDocument(nullptr);
            const QString q = QString::fromStdString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            const double plain = MedianSeconds(runs, [&] {
                form.memVarSel->clear();
                form.memVarSel->setPlainText(q);
            });
            form.memVarSel->clear();
            colours->setDocument(form.memVarSel->document());
            std::printf("%zu bytes: %.2f s into the editor (%s), %.2f s by setPlainText without colours\n", text.size(),
                        now, text.size() <= (2u << 20) ? "coloured" : "plain", plain);
        }
        TenOpens(form, *dialogs);
        frmQuery = nullptr;
    }
    DM1 = nullptr;
    return 0;
}
