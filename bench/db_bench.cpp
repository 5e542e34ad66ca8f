// Query benchmark against the demo database of the TDS test server:
//  - time from Execute to the first rows on show, for 100 rows and for the
//    1,000,000 rows of `numbers` (goal: ratio at most 1.5);
//  - peak memory after moving to the last record of `numbers`, against the
//    size of the result as text (goal: at most twice that, plus the baseline).
// Each memory figure is taken in a fresh child process, since the peak only
// ever grows.
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>

#include "platform/db/db.h"
#include "bench_common.h"
#include "platform/exceptions.h"
#include "support/scripted_dialogs.h"
#include "platform/widgets/dbgrid.h"
#include "support/test_db_session.h"
#include "support/tds_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Session : TestDbSession {
    explicit Session(const std::string& server)
    {
        Connect(server, "demo", As("velmora", "Secret-1"));
        ds.SetDataSet(&q);
    }
    // What the Execute button does, up to the grid holding the first rows.
    double ExecuteMs(const char* sql, TDBGrid& grid)
    {
        const auto t0 = Clock::now();
        q.SetSQL(sql);
        q.Prepare();
        q.Open();
        const QModelIndex first = grid.model()->index(0, 0);
        (void)grid.model()->data(first);
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
};

// The export's text: every value, ';' between them, CR LF after each row.
std::size_t TextBytes(TQuery& q)
{
    std::size_t n = 0;
    for (int r = 0; r < q.FetchedRows(); ++r) {
        for (int c = 0; c < q.FieldCount(); ++c) n += q.CellText(r, c).size() + 1;
        n += 1; // the last ';' stands for CR, plus LF
    }
    return n;
}

int MemoryChild(const std::string& server, bool withGrid)
{
    Session s(server);
    TDBGrid grid;
    if (withGrid) {
        grid.SetDataSource(&s.ds);
        grid.resize(700, 300);
        grid.show();
        QApplication::processEvents();
    }
    const double baseline = PeakRssMiB();
    s.q.SetSQL("SELECT * FROM numbers");
    s.q.Open();
    const auto t0 = Clock::now();
    s.q.Last();
    QApplication::processEvents();
    const double lastMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double peak = PeakRssMiB();
    const double text = static_cast<double>(TextBytes(s.q)) / (1024.0 * 1024.0);
    std::printf("%s;%d;%.1f;%.1f;%.1f;%.0f\n", withGrid ? "grid" : "engine", s.q.RecNo() + 1, baseline, peak, text,
                lastMs);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    try {
        if (argc == 4 && std::string(argv[1]) == "--memory")
            return MemoryChild(argv[2], std::string(argv[3]) == "grid");

        TdsTestServer::Options options;
        options.demo = true;
        TdsTestServer server(options);

        std::vector<double> small, medium, large, closeLarge;
        {
            Session s(server.ServerName());
            TDBGrid grid;
            grid.SetDataSource(&s.ds);
            grid.resize(700, 300);
            grid.show();
            QApplication::processEvents();
            for (int i = 0; i < 3; ++i) { // warm up both
                s.ExecuteMs("SELECT TOP 100 * FROM numbers", grid);
                s.ExecuteMs("SELECT * FROM numbers", grid);
            }
            for (int i = 0; i < 15; ++i) {
                small.push_back(s.ExecuteMs("SELECT TOP 100 * FROM numbers", grid));
                s.q.Close();
                medium.push_back(s.ExecuteMs("SELECT TOP 2000 * FROM numbers", grid));
                s.q.Close();
                large.push_back(s.ExecuteMs("SELECT * FROM numbers", grid));
                const auto t0 = Clock::now();
                s.q.Close(); // cancels the rest of the result
                closeLarge.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        }
        const double a = Median(small), b = Median(large);
        std::printf("Execute to first rows (median of %zu): 100 rows %.2f ms; 1,000,000 rows %.2f ms; ratio %.2f "
                    "(goal <= 1.5)\n",
                    small.size(), a, b, b / a);
        // A result of 2,000 rows, a little over one full batch of the test
        // server's packets, shows how much of the difference is its batching.
        std::printf("Execute to first rows, 2,000 rows: %.2f ms\n", Median(medium));
        std::printf("Closing numbers after its first rows (cancel): %.2f ms\n", Median(closeLarge));

        for (const char* mode : {"engine", "grid"}) {
            if (!RunSelfAsChild(argv[0], {"--memory", server.ServerName(), mode})) return 1;
        }
        std::printf("(memory lines: mode;rows;baseline MiB;peak MiB;result as text MiB;Last() ms; "
                    "goal: peak - baseline <= 2 x text)\n");
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message().c_str());
        return 1;
    }
    return 0;
}
