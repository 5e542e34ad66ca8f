// "Copy all rows with headers" from the grid against the demo's `numbers`,
// its rows fetched first: the time from the menu command to the text on the
// clipboard, and the peak memory the copy adds, for 100,000 and 1,000,000
// rows. Each size runs in a fresh child process, since the peak only ever
// grows.
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>

#include "bench_common.h"
#include "platform/exceptions.h"
#include "platform/widgets/dbgrid.h"
#include "support/test_db_session.h"
#include "support/tds_server.h"

namespace {

using Clock = std::chrono::steady_clock;

int Child(const std::string& server, const std::string& rows)
{
    TestDbSession s;
    s.Connect(server, "demo", As("velmora", "Secret-1"));
    s.ds.SetDataSet(&s.q);
    TDBGrid grid;
    grid.SetDataSource(&s.ds);
    grid.resize(700, 300);
    grid.show();
    s.q.SetSQL("SELECT TOP " + rows + " * FROM numbers");
    s.q.Open();
    QApplication::processEvents();
    // The rows first, so that the peak below is the copy's own, not the row cache's.
    const auto f0 = Clock::now();
    s.q.FetchAll();
    const double fetchMs = std::chrono::duration<double, std::milli>(Clock::now() - f0).count();
    QApplication::processEvents();
    const double baseline = PeakRssMiB();
    const auto t0 = Clock::now();
    grid.CopyAllRows();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double peak = PeakRssMiB() - baseline; // before reading the text back, which converts it
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    const double mib =
        static_cast<double>(data ? data->data(QStringLiteral("text/plain")).size() : 0) / (1024.0 * 1024.0);
    std::printf("%s rows (fetched first, %.0f ms): %.0f ms to the clipboard; %.1f MiB of text; peak %.1f MiB (%.2fx "
                "the text) over %.1f MiB before (goal: peak <= 1.5x the text)\n",
                rows.c_str(), fetchMs, ms, mib, peak, mib > 0 ? peak / mib : 0.0, baseline);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    try {
        if (argc == 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);
        PrintBuildType();
        TdsTestServer::Options options;
        options.demo = true;
        TdsTestServer server(options);
        for (const char* rows : {"100000", "1000000"}) {
            if (!RunSelfAsChild(argv[0], {"--child", server.ServerName(), rows})) return 1;
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message().c_str());
        return 1;
    }
    return 0;
}
