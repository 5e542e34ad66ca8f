// The window's liveliness during long work: while the 1,000,000 rows of the
// demo's `numbers` are fetched (the navigator's Last) or exported to a text
// file (the handler), a 50 ms timer of the interface thread must come with at
// most 100 ms of delay. Waiting goes through the Qt seam's own waiting (event
// loop and progress window); only the modal boxes are scripted.
//
// Throughput: the export handler (its loop one call of the worker, the
// interface thread waiting) and the same loop called on the worker thread
// itself, with nothing waiting for it through the seam, take turns; the
// medians are compared.
//
// Usage: responsive_bench [runs [folder]]   (default 3, the temporary folder)
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QTimer>

#include "data_module/DataMod.h"
#include "platform/db/engine_impl.h"
#include "platform/default_handler.h"
#include "platform/exceptions.h"
#include "platform/files/textfile.h"
#include "platform/qt_progress.h"
#include "support/scripted_dialogs.h"
#include "query_window/VarQry1.h"
#include "query_window/VarQry1_export.h"
#include "bench_common.h"
#include "bench_window.h"
#include "bench_liveliness.h"
#include "support/tds_server.h"

namespace {

using bench::BenchDialogs;
using bench::Clock;
using bench::Seconds;
using bench::TimerProbe;
constexpr const char* kSql = "select n, square, label, half, amount, even, day from numbers";
constexpr long kRows = 1'000'000;

void Execute(TfrmQuery& form)
{
    form.bExQueryClick();
    if (!DM1->qryVarSel.Active()) throw std::runtime_error("the statement did not open");
}

// The export handler's loop, as it stands, on whatever thread calls it.
void ExportLoop(TQuery& q, const std::string& path)
{
    TextFile file;
    file.Assign(path);
    file.Rewrite();
    file.WriteLn(HeaderLine(q));
    q.First();
    q.WriteRecords(file, kSemicolonLines);
    file.Close();
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    return WithDemoWindow(argc, argv, [&](std::unique_ptr<BenchWindow>& window) {
        TfrmQuery* form = &window->form();
        form->SetEditorText(kSql);
        form->show();
        // From here on, waits run the window's events as the program's do.
        auto seam = std::make_unique<BenchDialogs>();
        BenchDialogs& dialogs = *seam;
        auto scripted = SetDialogs(std::move(seam));
        TQuery& q = DM1->qryVarSel;
        TWorker& worker = DM1->DB1.Engine().impl().worker;

        const std::filesystem::path folder =
            argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
        const std::string file =
            (folder / ("velmora_responsive_bench_" + std::to_string(::getpid()) + ".txt")).string();
        TimerProbe probe;
        std::vector<double> fetchDelay, exportDelay, threaded, oneThread;
        for (int i = 0; i < runs; ++i) {
            // Fetch: Execute, then Last, as the navigator does.
            Execute(*form);
            probe.Start();
            auto t0 = Clock::now();
            q.Last();
            const double fetchSeconds = Seconds(Clock::now() - t0);
            fetchDelay.push_back(probe.Stop());
            if (q.FetchedRows() != kRows) throw std::runtime_error("Last: not every row came");
            const int fetchTicks = probe.Ticks();

            // Export through the handler.
            Execute(*form);
            dialogs.Clear();
            dialogs.AnswerFile(file);
            probe.Start();
            t0 = Clock::now();
            form->sbExportTxtClick();
            threaded.push_back(Seconds(Clock::now() - t0));
            exportDelay.push_back(probe.Stop());
            if (dialogs.MessageTexts() != std::vector<std::string>{"The export is finished !"})
                throw std::runtime_error("the export failed");
            if (q.FetchedRows() != kRows) throw std::runtime_error("export: not every row came");
            const int exportTicks = probe.Ticks();

            // The same loop wholly on the worker thread.
            Execute(*form);
            DM1->dsVarSel.SetDataSet(nullptr);
            t0 = Clock::now();
            auto call = worker.Post([&] { ExportLoop(q, file); });
            while (!call->WaitFor(std::chrono::milliseconds(100))) {}
            oneThread.push_back(Seconds(Clock::now() - t0));
            DM1->dsVarSel.SetDataSet(&q);
            if (q.FetchedRows() != kRows) throw std::runtime_error("one-thread export: not every row came");

            std::printf("run %d: Last %.3f s (worst timer delay %.1f ms, %d ticks); export %.3f s (worst delay %.1f "
                        "ms, %d ticks); one-thread export %.3f s\n",
                        i + 1, fetchSeconds, fetchDelay.back() * 1e3, fetchTicks, threaded.back(),
                        exportDelay.back() * 1e3, exportTicks, oneThread.back());
        }
        const double worstFetch = *std::max_element(fetchDelay.begin(), fetchDelay.end());
        const double worstExport = *std::max_element(exportDelay.begin(), exportDelay.end());
        const double t = Median(threaded), o = Median(oneThread);
        std::printf("worst timer delay: fetch %.1f ms, export %.1f ms (goal <= 100 ms)\n", worstFetch * 1e3,
                    worstExport * 1e3);
        std::printf("median export: handler %.3f s (%.0f rows/s), one thread %.3f s (%.0f rows/s); ratio %.3f "
                    "(goal <= 1.05)\n",
                    t, kRows / t, o, kRows / o, t / o);
        std::filesystem::remove(file);
        SetDialogs(std::move(scripted));
        window.reset();
        return 0;
    });
}
