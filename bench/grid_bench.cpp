// Grid repaint benchmark: one repaint of a full grid whose every cell holds
// a value of 1,000,000 characters, on the TDS test server (goal: under
// 15 ms, and within 1.2 times the same grid of 30-character values, which
// shows what any full grid costs on this machine; the two grids' repaints
// take turns). The long values stay whole in the fields. Only a real
// display says what a user sees: without one (or when a repaint paints
// nothing, as before a window manager has mapped the window) it says that
// it cannot measure and exits 2.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QWindow>

#include "platform/db/db.h"
#include "platform/exceptions.h"
#include "platform/widgets/dbgrid.h"
#include "support/test_db_session.h"
#include "support/tds_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRows = 40, kColumns = 4, kColumnWidth = 200, kRepaints = 41;

// A statement without a result set: the open reports that, nothing else.
void Exec(TestDbSession& s, const std::string& sql)
{
    try {
        s.Run(sql);
    } catch (const ENoResultSet&) {}
}

double ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Figures {
    double median, best, cpuMedian;
};

Figures Of(std::vector<double> wall, std::vector<double> cpu)
{
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], wall.front(), cpu[cpu.size() / 2]};
}

// The figures are not of a repaint.
struct CannotMeasure {
    std::string why;
};

// Counts the paint events that reach a widget.
class PaintCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) ++count;
        return QObject::eventFilter(watched, e);
    }
};

// Waits (up to 10 s) until the window manager has put the window on the screen.
void WaitExposed(QWidget& w)
{
    QElapsedTimer t;
    t.start();
    while (!(w.windowHandle() && w.windowHandle()->isExposed())) {
        if (t.elapsed() > 10000) throw CannotMeasure{"the grid's window never came onto the screen"};
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    QApplication::processEvents();
}

// A full grid of kRows x kColumns cells of one value of characters
// characters (the last a euro sign).
class FullGrid {
public:
    FullGrid(const TdsTestServer& server, std::size_t characters)
    {
        s_.Connect(server.ServerName(), "bench", As("velmora", "Secret-1"));
        s_.ds.SetDataSet(&s_.q);
        // Appended, not "v" + ...: GCC 12 warns wrongly (-Wrestrict) on that form at -O3.
        std::string table = "v";
        table += std::to_string(characters);
        Exec(s_, "CREATE TABLE " + table + " (v ntext)");
        Exec(s_, "INSERT INTO " + table + " VALUES (N'" + std::string(characters - 1, 'x') + "\xE2\x82\xAC')");
        for (int n = 1; n < kRows; n *= 2) Exec(s_, "INSERT INTO " + table + " SELECT v FROM " + table);
        std::string select = "SELECT TOP " + std::to_string(kRows) + " ";
        for (int c = 0; c < kColumns; ++c) select += (c ? ", v AS v" : "v AS v") + std::to_string(c);
        s_.Run(select + " FROM " + table);
        s_.q.Last();
        if (s_.q.FetchedRows() != kRows || s_.q.Fields(kColumns - 1).AsString().size() != characters + 2)
            throw EDatabaseError("the result is not " + std::to_string(kRows) + " rows of whole values");
        grid_.SetDataSource(&s_.ds);
        for (int c = 0; c < kColumns; ++c) grid_.horizontalHeader()->resizeSection(c, kColumnWidth);
        grid_.resize(kColumns * kColumnWidth + 40, kRows * grid_.verticalHeader()->defaultSectionSize() + 40);
        grid_.show();
        WaitExposed(grid_);
        grid_.viewport()->installEventFilter(&painted_);
        const QRect area = grid_.viewport()->rect();
        if (grid_.rowAt(area.bottom()) >= 0 || grid_.columnAt(area.right()) >= 0)
            throw EDatabaseError("the grid is not full");
    }
    // One repaint: its wall time, and the main thread's processor time.
    void Repaint()
    {
        const int before = painted_.count;
        const auto t0 = Clock::now();
        const double c0 = ThreadCpuMs();
        grid_.viewport()->repaint();
        cpu_.push_back(ThreadCpuMs() - c0);
        wall_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (painted_.count == before) throw CannotMeasure{"a repaint painted nothing (the window is not shown)"};
    }
    Figures Result() const { return Of(wall_, cpu_); }

private:
    TestDbSession s_;
    TDBGrid grid_;
    PaintCounter painted_;
    std::vector<double> wall_, cpu_;
};

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::printf("grid_bench: cannot measure real repaints: no display (run it on an X display with a window "
                    "manager, e.g. Xvfb and openbox)\n");
        return 2;
    }
    QApplication app(argc, argv);
    const QString platform = QGuiApplication::platformName();
    if (platform == "offscreen" || platform == "minimal") {
        std::printf("grid_bench: cannot measure real repaints on the %s platform\n", qPrintable(platform));
        return 2;
    }
    std::printf("platform: %s\n", qPrintable(platform));
    try {
        TdsTestServer::Options options;
        options.extraArgs = {"--database", "bench=:memory:"};
        TdsTestServer server(options);
        // Both grids stand; their repaints take turns, so that both meet
        // the machine in the same state.
        const std::size_t sizes[] = {1000000, 30};
        FullGrid longCells(server, sizes[0]), shortCells(server, sizes[1]);
        for (int i = 0; i < kRepaints; ++i) {
            longCells.Repaint();
            shortCells.Repaint();
        }
        const Figures figures[] = {longCells.Result(), shortCells.Result()};
        for (int i = 0; i < 2; ++i)
            std::printf("Repaint of a full grid, %d x %d cells of %zu characters: median %.2f ms, best %.2f ms "
                        "(processor %.2f ms) of %d%s\n",
                        kRows, kColumns, sizes[i], figures[i].median, figures[i].best, figures[i].cpuMedian, kRepaints,
                        i == 0 ? " (goal < 15 ms)" : "");
        std::printf("long / short cells, in turns: median %.2f, processor %.2f (goal <= 1.2)\n",
                    figures[0].median / figures[1].median, figures[0].cpuMedian / figures[1].cpuMedian);
    } catch (const CannotMeasure& e) {
        std::printf("grid_bench: cannot measure real repaints: %s\n", e.why.c_str());
        return 2;
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message().c_str());
        return 1;
    }
    return 0;
}
