// Text export speed against a floor that no server can pace.
//
// A recording test server first answers each statement once (the window's
// export and freebcp's queryout of the first 10k, 100k and 1M rows of
// `numbers`); then a replaying server answers the same statements with the
// recorded bytes as fast as the socket takes them. Against the replay, in
// turns, each in a process of its own:
//   export   the window's Execute and Export To Text File
//   floor    the same rows, the same bound buffers, std::to_chars, write(2)
//            of a 1 MiB buffer (bench/export_floor.cpp); its file must be
//            byte for byte the export's
//   bare     the same fetch writing nothing
//   freebcp  queryout of the same statement, the whole session encrypted
//            (a freetds.conf entry with "encryption = require"), as Velmora's is
// Every client is timed the same way: as a whole process, from its spawn
// to its exit (wall time, and the CPU time of all its threads from wait4),
// which is what a user waits for; the export's and the floor's own figures
// for the part after the connect ("inside") follow beside them. A second
// round runs every client pinned to two cores (taskset), as on a small CI
// machine. For each: wall and CPU time, page faults, peak RSS, and the
// server's CPU time around every run (from /proc): a run where that is more
// than a tenth of the client's wall time is flagged, and a warning follows
// the figures. The machine's load is printed before and after; above 2 the
// figures are said to be taken on a busy machine.
//
// With --big: 20,000,000 rows of `numbers`' columns (some 60 bytes a row in
// the row cache) exported and then navigated to First and Last, once with
// the row cache's usual memory budget (most rows go to the temporary file)
// and once with a budget that keeps them all in memory. Goals: peak RSS
// under 700 MiB, and at most 1.3 times the in-memory time. Takes minutes.
//
// Usage: export_txt_bench [runs]   (default 5; the medians count)
//        export_txt_bench --big
//        export_txt_bench --serve   (records, then replays until stdin ends: for a profiler)
//        export_txt_bench --export-child PORT SERVER_PID ROWS FILE   (one export, then exit; internal)
//        export_txt_bench --export-check PORT SERVER_PID ROWS FILE [BUDGET TABLE]   (one export, then the
//                         grid's navigation and a second fetch into the row cache; internal)
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>

#include "bench_common.h"
#include "bench_window.h"
#include "platform/default_handler.h"
#include "support/tds_server.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const long kRowCounts[] = {10'000, 100'000, 1'000'000};

// ---- one export through the window, in a child process

// After an export: the grid's navigation still has every row (-1 when it
// has not), and the page faults of a second fetch into the row cache alone,
// without the grid (whose header has a section for every row it shows).
std::pair<int, long> CheckAfterExport(long rows, bool fetchAgain)
{
    TQuery& q = DM1->qryVarSel;
    q.First();
    const bool first = q.Fields(0).AsString() == "1";
    q.Last();
    const bool last = q.Fields(0).AsString() == std::to_string(rows);
    const int fetched = first && last ? q.FetchedRows() : -1;
    long cacheFaults = -1;
    if (fetchAgain) {
        DM1->dsVarSel.SetDataSet(nullptr);
        q.Close();
        const RunCounters c0 = RunCounters::Now();
        q.Open();
        q.Last();
        const RunCounters cache = RunCounters::Now() - c0;
        cacheFaults = cache.minorFaults + cache.majorFaults;
    }
    return {fetched, cacheFaults};
}

// Prints "wall cpu minflt majflt rows peak_MiB cache_faults server_cpu" of
// the part from Execute to the export's end.
int ExportChild(int argc, char** argv, bool check)
{
    if (argc != 6 && !(check && argc == 8)) return 2;
    const std::string server = std::string("127.0.0.1,") + argv[2];
    const int serverPid = std::atoi(argv[3]);
    const long rows = std::atol(argv[4]);
    const std::string file = argv[5];
    const std::size_t budget = argc == 8 ? std::stoull(argv[6]) : kRowCacheMemoryBudget;
    const std::string table = argc == 8 ? argv[7] : "numbers";
    TApplication app(argc, argv);
    BenchWindow window(server, budget);
    TfrmQuery* form = &window.form();
    auto& dialogs = window.dialogs;
    form->SetEditorText(NumbersStatement(rows, table));
    dialogs->Clear();
    dialogs->AnswerFile(file);
    const double server0 = ProcessCpuSeconds(serverPid);
    const RunCounters before = RunCounters::Now();
    form->bExQueryClick();
    form->sbExportTxtClick();
    const RunCounters used = RunCounters::Now() - before;
    const double serverCpu = ProcessCpuSeconds(serverPid) - server0; // around the timed part only
    const auto texts = dialogs->MessageTexts();
    if (texts != std::vector<std::string>{"The export is finished !"})
        throw std::runtime_error("export: " + (texts.empty() ? std::string("no message") : texts.front()));
    const double peak = PeakRssMiB();
    const auto [fetched, cacheFaults] =
        check ? CheckAfterExport(rows, argc == 6) : std::pair<int, long>{DM1->qryVarSel.FetchedRows(), -1};
    std::printf("%.6f %.6f %ld %ld %d %.1f %ld %.4f\n", used.wall, used.cpu, used.minorFaults, used.majorFaults,
                fetched, peak, cacheFaults, serverCpu);
    return 0;
}

// ---- children and their counters

struct Child {
    std::string out;    // its standard output
    RunCounters whole;  // the process from its spawn to its exit, all its threads
    RunCounters inside; // the client's own figures after its connect (all 0 when it gives none)
    double peakMiB = 0;
    double serverCpu = 0; // the server's CPU seconds during the whole process
    long rows = 0;
    long cacheFaults = -1; // a second fetch into the row cache alone
};

// Runs args (under taskset when pin names cores) with stdout into a pipe:
// the parent's wall clock and the child's rusage, and what a child that
// reports itself prints ("wall cpu minflt majflt rows [peak cache_faults]").
Child Spawn(std::vector<std::string> args, int serverPid, bool reportsItself, const std::string& pin,
            const std::vector<std::string>& env = {})
{
    if (!pin.empty()) args.insert(args.begin(), {"taskset", "-c", pin});
    std::vector<std::string> envStrings(env);
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const double server0 = ProcessCpuSeconds(serverPid);
    const RunCounters t0 = RunCounters::Now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error(args[0] + " could not be started");
    }
    Child c;
    char buf[4096];
    // A child that does not report its own peak is sampled while it runs.
    double peak = 0;
    for (;;) {
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, 5) == 0) {
            peak = std::max(peak, PeakRssMiB(std::to_string(pid)));
            continue;
        }
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) break;
        c.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    const double wall = RunCounters::Now().wall - t0.wall;
    c.serverCpu = ProcessCpuSeconds(serverPid) - server0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed: " + c.out);
    c.peakMiB = peak;
    c.whole = RunCounters::FromUsage(u, wall);
    if (reportsItself &&
        std::sscanf(c.out.c_str(), "%lf %lf %ld %ld %ld %lf %ld", &c.inside.wall, &c.inside.cpu, &c.inside.minorFaults,
                    &c.inside.majorFaults, &c.rows, &c.peakMiB, &c.cacheFaults) < 6)
        throw std::runtime_error(args[0] + " said: " + c.out);
    return c;
}

struct Clients {
    std::string self, floor;
    int port = 0, serverPid = 0;
    fs::path dir;
    std::string pin; // the cores every client is pinned to; none: all

    std::string File(const std::string& who, long rows) const
    {
        return (dir / (who + "_" + std::to_string(rows) + ".txt")).string();
    }
    Child Self(const char* mode, long rows, std::vector<std::string> more = {}) const
    {
        std::vector<std::string> args{
            self, mode, std::to_string(port), std::to_string(serverPid), std::to_string(rows), File("export", rows)};
        args.insert(args.end(), more.begin(), more.end());
        return Spawn(args, serverPid, true, pin);
    }
    // An export and nothing else, as a user's run of the program would be.
    Child Export(long rows) const { return Self("--export-child", rows); }
    // An export, then the grid's navigation and a second fetch into the cache.
    Child Check(long rows) const { return Self("--export-check", rows); }
    Child ExportWithBudget(long rows, std::size_t budget, const std::string& table) const
    {
        return Self("--export-check", rows, {std::to_string(budget), table});
    }
    Child Floor(long rows) const
    {
        return Spawn({floor, std::to_string(port), std::to_string(rows), File("floor", rows)}, serverPid, true, pin);
    }
    Child Bare(long rows) const
    {
        return Spawn({floor, "--bare", std::to_string(port), std::to_string(rows)}, serverPid, true, pin);
    }
    // freebcp as a user who compares would run it: the whole session
    // encrypted, as Velmora's always is (FreeTDS's default encrypts the login only).
    std::string FreeTdsConf() const
    {
        const std::string path = (dir / "freetds.conf").string();
        if (std::FILE* f = std::fopen(path.c_str(), "w")) {
            std::fprintf(f,
                         "[velmora_bench]\n\thost = 127.0.0.1\n\tport = %d\n\ttds version = 7.4\n"
                         "\tencryption = require\n\tclient charset = UTF-8\n",
                         port);
            std::fclose(f);
        }
        return path;
    }
    Child Freebcp(long rows) const
    {
        Child c = Spawn({"freebcp", NumbersStatement(rows), "queryout", File("freebcp", rows), "-c", "-t;", "-S",
                         "velmora_bench", "-U", "velmora", "-P", "Secret-1", "-D", "demo"},
                        serverPid, false, pin, {"FREETDSCONF=" + FreeTdsConf()});
        const auto at = c.out.find(" rows copied");
        const auto start = c.out.rfind('\n', at);
        c.rows = at == std::string::npos ? -1 : std::atol(c.out.c_str() + (start == std::string::npos ? 0 : start + 1));
        return c;
    }
};

// A run where the server's CPU time came to more than a tenth of the
// client's wall time says less about the client. The server's CPU time is
// read in clock ticks: one tick more is noise.
bool ServerPaced(const Child& c)
{
    return c.serverCpu - 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) > c.whole.wall / 10;
}

struct Series {
    std::vector<double> wall, cpu, insideWall, insideCpu, server, peak, faults;
    int paced = 0; // runs the server may have paced
    void Add(const char* who, long rows, const Child& c)
    {
        std::printf("  %-8s %8ld rows: wall %.4f s, cpu %.4f s (inside: %.4f s, %.4f s), server cpu %.4f s%s\n", who,
                    rows, c.whole.wall, c.whole.cpu, c.inside.wall, c.inside.cpu, c.serverCpu,
                    ServerPaced(c) ? "  (server over 10%)" : "");
        wall.push_back(c.whole.wall);
        cpu.push_back(c.whole.cpu);
        insideWall.push_back(c.inside.wall);
        insideCpu.push_back(c.inside.cpu);
        server.push_back(c.serverCpu);
        peak.push_back(c.peakMiB);
        faults.push_back(static_cast<double>(c.whole.minorFaults + c.whole.majorFaults));
        if (ServerPaced(c)) ++paced;
    }
};

// The one-minute load average.
double Load()
{
    double load = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    return load;
}

// Two cores for the pinned round: the first two this process may use (the
// last two are where on-two-busy-cores puts its busy loops).
std::string TwoCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return "0,1";
    std::vector<int> cores;
    for (int i = 0; i < CPU_SETSIZE && cores.size() < 2; ++i)
        if (CPU_ISSET(i, &set)) cores.push_back(i);
    if (cores.size() < 2) return std::to_string(cores.empty() ? 0 : cores[0]);
    return std::to_string(cores[0]) + "," + std::to_string(cores[1]);
}

// Compared a block at a time, so that this process stays small.
bool SameBytes(const std::string& a, const std::string& b)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> fa(std::fopen(a.c_str(), "rb"), &std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> fb(std::fopen(b.c_str(), "rb"), &std::fclose);
    if (!fa || !fb) return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        const std::size_t na = std::fread(ba.data(), 1, ba.size(), fa.get());
        const std::size_t nb = std::fread(bb.data(), 1, bb.size(), fb.get());
        if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
        if (na == 0) return true;
    }
}

// 20,000,000 rows past the memory budget against all of them in memory.
int Big(Clients& clients)
{
    constexpr long kBigRows = 20'000'000;
    const std::string script = (clients.dir / "big.sql").string();
    if (std::FILE* f = std::fopen(script.c_str(), "w")) {
        std::fprintf(f, "CREATE VIRTUAL TABLE big USING generated_numbers(%ld);\n", kBigRows);
        std::fclose(f);
    }
    TdsTestServer::Options options;
    options.demo = true;
    options.extraArgs = {"--init", "demo=" + script};
    TdsTestServer server(options);
    clients.port = server.Port();
    clients.serverPid = server.Pid();
    std::printf("%ld rows, exported, then First and Last; the live server (SQLite)\n", kBigRows);
    std::printf("%-28s %9s %9s %9s %9s %10s\n", "row cache", "wall s", "cpu s", "server s", "faults", "peak MiB");
    double wall[2] = {0, 0};
    double peak[2] = {0, 0};
    const std::pair<const char*, std::size_t> budgets[] = {{"512 MiB, then the file", kRowCacheMemoryBudget},
                                                           {"all in memory", std::size_t{64} << 30}};
    for (int i = 0; i < 2; ++i) {
        const Child c = clients.ExportWithBudget(kBigRows, budgets[i].second, "big");
        if (c.rows != kBigRows) throw std::runtime_error("big export: not every row came, or First/Last failed");
        wall[i] = c.inside.wall;
        peak[i] = c.peakMiB;
        std::printf("%-28s %9.2f %9.2f %9.2f %9ld %10.1f%s\n", budgets[i].first, c.inside.wall, c.inside.cpu,
                    c.serverCpu, c.inside.minorFaults + c.inside.majorFaults, c.peakMiB,
                    ServerPaced(c) ? "  (server-paced)" : "");
        fs::remove(clients.File("export", kBigRows));
    }
    std::printf("past the budget / in memory: %.2f (goal <= 1.3); peak RSS past the budget %.1f MiB (goal < 700)\n",
                wall[0] / wall[1], peak[0]);
    return 0;
}

// The replay for a profiler's runs of one client: its port and process,
// until the standard input ends.
int Serve(const Clients& clients)
{
    const char* authority = std::getenv("SSL_CERT_FILE");
    std::printf("replaying on port %d, server process %d; export_floor PORT ROWS FILE, or\n"
                "SSL_CERT_FILE=%s export_txt_bench --export-child PORT PID ROWS FILE; end with Ctrl-D\n",
                clients.port, clients.serverPid, authority ? authority : "");
    std::fflush(stdout);
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {}
    return 0;
}

struct Result {
    Series exp, floor, bare, bcp;
    bool same = false;
};

// Each row count's runs, the clients' order turning each run so that no
// client always goes first.
std::map<long, Result> RunRound(const Clients& clients, int runs)
{
    std::map<long, Result> results;
    for (long rows : kRowCounts) {
        Result& r = results[rows];
        for (int i = 0; i < runs; ++i)
            for (int k = 0; k < 4; ++k) {
                const int who = (i + k) % 4;
                const char* name[] = {"export", "floor", "bare", "freebcp"};
                Series* series[] = {&r.exp, &r.floor, &r.bare, &r.bcp};
                const Child c = who == 0   ? clients.Export(rows)
                                : who == 1 ? clients.Floor(rows)
                                : who == 2 ? clients.Bare(rows)
                                           : clients.Freebcp(rows);
                if (c.rows != rows) throw std::runtime_error(std::string(name[who]) + ": not every row came");
                series[who]->Add(name[who], rows, c);
            }
        const std::uintmax_t size = fs::file_size(clients.File("export", rows));
        r.same = size > 0 && SameBytes(clients.File("export", rows), clients.File("floor", rows));
        std::printf("%ld rows: export file %ju bytes, %s the floor's\n", rows, size,
                    r.same ? "byte for byte" : "DIFFERENT FROM");
    }
    return results;
}

void PrintRound(const std::map<long, Result>& results, const char* cores)
{
    std::printf("\n%s: whole processes (spawn to exit), medians; inside: the client's part after its connect\n", cores);
    std::printf("%-9s %-8s %9s %9s %9s %9s %9s %9s %9s %8s\n", "rows", "client", "wall s", "cpu s", "in wall", "in cpu",
                "server s", "faults", "peak MiB", "srv>10%");
    bool paced = false;
    for (auto& [rows, r] : results) {
        const std::pair<const char*, const Series*> rowsOf[] = {
            {"export", &r.exp}, {"floor", &r.floor}, {"bare", &r.bare}, {"freebcp", &r.bcp}};
        for (auto [name, s] : rowsOf) {
            std::printf("%-9ld %-8s %9.4f %9.4f %9.4f %9.4f %9.4f %9.0f %9.1f %5d/%d\n", rows, name, Median(s->wall),
                        Median(s->cpu), Median(s->insideWall), Median(s->insideCpu), Median(s->server),
                        Median(s->faults), Median(s->peak), s->paced, static_cast<int>(s->wall.size()));
            paced = paced || s->paced;
        }
    }
    std::printf("\n%-9s %11s %11s %11s %11s %11s %11s %11s %6s\n", "rows", "/floor wall", "/floor cpu", "/floor in-w",
                "/floor in-c", "/bare wall", "/bcp wall", "/bcp cpu", "same");
    for (auto& [rows, r] : results) {
        auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) { return Median(a) / Median(b); };
        std::printf("%-9ld %11.2f %11.2f %11.2f %11.2f %11.2f %11.2f %11.2f %6s\n", rows,
                    ratio(r.exp.wall, r.floor.wall), ratio(r.exp.cpu, r.floor.cpu),
                    ratio(r.exp.insideWall, r.floor.insideWall), ratio(r.exp.insideCpu, r.floor.insideCpu),
                    ratio(r.exp.wall, r.bare.wall), ratio(r.exp.wall, r.bcp.wall), ratio(r.exp.cpu, r.bcp.cpu),
                    r.same ? "yes" : "NO");
    }
    std::printf("goals at 1M rows: export/floor wall <= 1.2, cpu <= 1.3 (pinned to two cores <= 1.3); "
                "export/freebcp wall <= 0.45; at 10k rows inside the window export/floor <= 1.5\n");
    if (paced)
        std::printf("WARNING: in some runs the server's CPU time was more than 10%% of the client's wall time: "
                    "those figures say less about the client\n");
}

// The row cache's page faults: a second fetch of each result into it,
// without the grid, after the export (and the grid's First and Last).
void PrintCacheFaults(const Clients& clients)
{
    std::printf("\nthe row cache: page faults of a second fetch into it (goal <= 1000 at 1M rows)\n");
    for (long rows : kRowCounts) {
        const Child c = clients.Check(rows);
        if (c.rows != rows) throw std::runtime_error("export: the grid's First and Last did not reach every row");
        std::printf("%-9ld %9ld faults\n", rows, c.cacheFaults);
    }
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::setlocale(LC_ALL, "");
    return ReportingFailures([&] {
        if (argc > 1 && std::strcmp(argv[1], "--export-child") == 0) return ExportChild(argc, argv, false);
        if (argc > 1 && std::strcmp(argv[1], "--export-check") == 0) return ExportChild(argc, argv, true);
        PrintBuildType();
        const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
        Clients clients;
        clients.self = fs::canonical("/proc/self/exe").string();
        clients.floor = (fs::path(clients.self).parent_path() / "export_floor").string();
        clients.dir = fs::temp_directory_path() / ("velmora_export_bench_" + std::to_string(::getpid()));
        fs::create_directories(clients.dir);
        const std::string recording = (clients.dir / "replies.bin").string();
        if (argc > 1 && std::strcmp(argv[1], "--big") == 0) {
            const int rc = Big(clients);
            fs::remove_all(clients.dir);
            return rc;
        }

        {
            // Each statement once against SQLite, its replies recorded.
            TdsTestServer::Options options;
            options.demo = true;
            options.extraArgs = {"--record", recording};
            TdsTestServer recorder(options);
            clients.port = recorder.Port();
            clients.serverPid = recorder.Pid();
            for (long rows : kRowCounts) {
                clients.Freebcp(rows);
                clients.Export(rows);
            }
        }
        TdsTestServer::Options options;
        options.demo = true;
        options.extraArgs = {"--replay", recording};
        TdsTestServer replay(options);
        clients.port = replay.Port();
        clients.serverPid = replay.Pid();
        if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return Serve(clients);
        const double loadBefore = Load();
        std::printf("load before: %.2f on %ld cores%s\n", loadBefore, ::sysconf(_SC_NPROCESSORS_ONLN),
                    loadBefore > 2 ? " (WARNING: a busy machine; these are not quiet-machine figures)" : "");
        std::printf("runs: %d, alternated, against the replaying server; medians\n", runs);
        const auto all = RunRound(clients, runs);
        PrintRound(all, "every core");
        clients.pin = TwoCores();
        std::printf("\nsecond round: every client pinned to cores %s (taskset); the server is not\n",
                    clients.pin.c_str());
        PrintRound(RunRound(clients, runs), ("cores " + clients.pin).c_str());
        clients.pin.clear();
        PrintCacheFaults(clients);
        const double loadAfter = Load();
        std::printf("\nload before %.2f, after %.2f%s\n", loadBefore, loadAfter,
                    std::max(loadBefore, loadAfter) > 2 ? " (WARNING: above 2: a busy machine's figures)" : "");
        fs::remove_all(clients.dir);
        return 0;
    });
}
