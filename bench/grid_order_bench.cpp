// The grid's sort, filter and fit over the 1,000,000 rows of the demo's
// `numbers` (seven columns), every row fetched first (Last, after which the
// columns widen to every row: timed too): how long each takes, and that
// the window answers meanwhile: a 50 ms timer of the interface thread asks
// the grid for a repaint at each tick, and the repaints that came are
// counted with the timer's worst delay (goal: at most 100 ms).
//
// Usage: grid_order_bench [runs]   (default 3)
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QEvent>

#include "data_module/DataMod.h"
#include "platform/default_handler.h"
#include "platform/widgets/dbgrid.h"
#include "query_window/VarQry1.h"
#include "bench_common.h"
#include "bench_liveliness.h"
#include "bench_window.h"
#include "support/tds_server.h"

namespace {

using bench::Clock;
using bench::Seconds;

constexpr const char* kSql = "select n, square, label, half, amount, even, day from numbers";
constexpr int kRows = 1'000'000;

// Counts the paints of a widget.
class PaintCount : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

struct Step {
    const char* what;
    std::function<void(TDBGrid&)> run;
    std::function<int(TDBGrid&)> shown; // rows on show afterwards, to check the step did its work
};

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    return WithDemoWindow(argc, argv, [&](std::unique_ptr<BenchWindow>& window) {
        TfrmQuery& form = window->form();
        form.SetEditorText(kSql);
        form.show();
        auto scripted = SetDialogs(std::make_unique<bench::BenchDialogs>());
        form.bExQueryClick();
        DM1->qryVarSel.Last();
        if (DM1->qryVarSel.FetchedRows() != kRows) throw std::runtime_error("Last: not every row came");
        const auto refit = Clock::now();
        QApplication::processEvents(); // the columns widen to every row once Last is back
        std::printf("columns widened to all rows after Last: %.3f s\n", Seconds(Clock::now() - refit));
        TDBGrid& grid = *form.dbgVarSel;
        PaintCount paints;
        grid.viewport()->installEventFilter(&paints);
        bench::TimerProbe probe;
        probe.onTick = [&grid] { grid.viewport()->update(); };
        auto rows = [](TDBGrid& g) { return g.model()->rowCount(); };
        const std::vector<Step> steps = {
            {"sort n descending (int)", [](TDBGrid& g) { g.SortBy(0), g.SortBy(0); }, rows},
            {"sort label ascending (text)", [](TDBGrid& g) { g.SortBy(2); }, rows},
            {"sort amount ascending (float)", [](TDBGrid& g) { g.SortBy(4); }, rows},
            {"filter \"number 12345\"", [](TDBGrid& g) { g.SetFilter("number 12345"); }, rows},
            {"filter \"99\" (many rows)", [](TDBGrid& g) { g.SetFilter("99"); }, rows},
            {"fit column label to all rows", [](TDBGrid& g) { g.FitColumnToAllRows(2); }, rows},
        };
        std::vector<std::vector<double>> times(steps.size()), delays(steps.size());
        for (int i = 0; i < runs; ++i) {
            grid.SetFilter("");
            while (grid.Sorting()) grid.SortBy(grid.Sorting()->column); // back to the result's order
            for (std::size_t s = 0; s < steps.size(); ++s) {
                paints.paints = 0;
                probe.Start();
                const auto t0 = Clock::now();
                steps[s].run(grid);
                times[s].push_back(Seconds(Clock::now() - t0));
                delays[s].push_back(probe.Stop());
                std::printf("run %d: %-32s %.3f s, worst timer delay %.1f ms, %d ticks, %d repaints, %d rows shown\n",
                            i + 1, steps[s].what, times[s].back(), delays[s].back() * 1e3, probe.Ticks(), paints.paints,
                            steps[s].shown(grid));
            }
        }
        for (std::size_t s = 0; s < steps.size(); ++s)
            std::printf("median %-32s %.3f s, worst timer delay %.1f ms (goal <= 100 ms)\n", steps[s].what,
                        Median(times[s]), *std::max_element(delays[s].begin(), delays[s].end()) * 1e3);
        SetDialogs(std::move(scripted));
        window.reset();
        return 0;
    });
}
