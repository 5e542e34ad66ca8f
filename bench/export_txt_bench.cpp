// Text export speed: the 1,000,000-row `numbers` table of the demo database
// run and exported through the window's handlers, side by side with
// freebcp's queryout of the same statement and with a bare fetch of the same
// rows through the same ODBC driver that writes nothing. All three talk to
// one test server on loopback; the runs take turns and the medians count.
//
// Usage: export_txt_bench [runs]   (default 5)
#include <sql.h>
#include <sqlext.h>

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

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>

#include "data_module/DataMod.h"
#include "platform/default_handler.h"
#include "platform/exceptions.h"
#include "platform/scripted_dialogs.h"
#include "query_window/VarQry1.h"
#include "bench_window.h"
#include "support/tds_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSql = "select n, square, label, half, amount, even, day from numbers";
constexpr long kRows = 1'000'000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds this process has used so far.
double CpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Wall and CPU seconds of one run.
struct Timing {
    double wall = 0, cpu = 0;
};

template <class F> Timing Timed(F&& f)
{
    const double c0 = CpuSeconds();
    const auto t0 = Clock::now();
    f();
    return {Seconds(Clock::now() - t0), CpuSeconds() - c0};
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- ours: the window's Execute and Export To Text File

Timing OurExport(TfrmQuery& form, ScriptedDialogs& dialogs, const std::string& file)
{
    dialogs.Clear();
    dialogs.AnswerFile(file);
    const Timing t = Timed([&] {
        form.bExQueryClick();
        form.sbExportTxtClick();
    });
    const auto texts = dialogs.MessageTexts();
    if (texts != std::vector<std::string>{"The export is finished !"})
        throw std::runtime_error("export: " + (texts.empty() ? std::string("no message") : texts.front()));
    if (DM1->qryVarSel.FetchedRows() != kRows) throw std::runtime_error("export: not every row came");
    DM1->qryVarSel.Close(); // the next run starts without the cached rows
    return t;
}

// ---- freebcp queryout of the same statement

double Freebcp(int port, const std::string& file)
{
    std::vector<std::string> args = {"freebcp", kSql, "queryout", file, "-c", "-t;", "-S",
                                     "127.0.0.1:" + std::to_string(port), "-U", "velmora", "-P", "Secret-1",
                                     "-D", "demo"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "freebcp", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("freebcp could not be started");
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = Seconds(Clock::now() - t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("freebcp failed");
    return s;
}

// ---- a bare fetch through the same driver: bound row arrays, nothing kept

struct HandleDeleter {
    SQLSMALLINT type;
    void operator()(void* h) const { SQLFreeHandle(type, h); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

Handle Alloc(SQLSMALLINT type, SQLHANDLE parent)
{
    SQLHANDLE h = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &h))) throw std::runtime_error("SQLAllocHandle failed");
    return Handle(h, HandleDeleter{type});
}

void Ok(SQLRETURN rc, const char* what)
{
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) throw std::runtime_error(std::string(what) + " failed");
}

class BareFetch {
public:
    explicit BareFetch(int port)
    {
        env_ = Alloc(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
        Ok(SQLSetEnvAttr(env_.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
           "SQLSetEnvAttr");
        dbc_ = Alloc(SQL_HANDLE_DBC, env_.get());
        std::string cs = "DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=" + std::to_string(port) +
                         ";DATABASE=demo;UID=velmora;PWD=Secret-1;TDS_Version=auto;ClientCharset=UTF-8;";
        Ok(SQLDriverConnect(dbc_.get(), nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0,
                            nullptr, SQL_DRIVER_NOPROMPT),
           "SQLDriverConnect");
    }
    ~BareFetch() { SQLDisconnect(dbc_.get()); }

    // Seconds for the statement and all its rows, the same C types as the
    // engine binds, row-wise in arrays of 1024.
    Timing Run()
    {
        long total = 0;
        const Timing t = Timed([&] { total = FetchAll(); });
        if (total != kRows) throw std::runtime_error("bare fetch: " + std::to_string(total) + " rows");
        return t;
    }

private:
    long FetchAll()
    {
        Handle stmt = Alloc(SQL_HANDLE_STMT, dbc_.get());
        SQLHANDLE st = stmt.get();
        std::string sql = kSql;
        Ok(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS), "SQLExecDirect");
        struct Row {
            SQLLEN nInd, squareInd, labelInd, halfInd, amountInd, evenInd, dayInd;
            SQLINTEGER n;
            SQLBIGINT square;
            char label[31 * 4 + 1];
            double half;
            char amount[72];
            unsigned char even;
            SQL_DATE_STRUCT day;
        };
        constexpr SQLULEN kBlock = 1024;
        std::vector<Row> rows(kBlock);
        SQLULEN fetched = 0;
        Ok(SQLSetStmtAttr(st, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(sizeof(Row)), 0), "bind type");
        Ok(SQLSetStmtAttr(st, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kBlock), 0), "array size");
        Ok(SQLSetStmtAttr(st, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), "fetched");
        Row& r = rows[0];
        Ok(SQLBindCol(st, 1, SQL_C_SLONG, &r.n, 0, &r.nInd), "bind");
        Ok(SQLBindCol(st, 2, SQL_C_SBIGINT, &r.square, 0, &r.squareInd), "bind");
        Ok(SQLBindCol(st, 3, SQL_C_CHAR, r.label, sizeof r.label, &r.labelInd), "bind");
        Ok(SQLBindCol(st, 4, SQL_C_DOUBLE, &r.half, 0, &r.halfInd), "bind");
        Ok(SQLBindCol(st, 5, SQL_C_CHAR, r.amount, sizeof r.amount, &r.amountInd), "bind");
        Ok(SQLBindCol(st, 6, SQL_C_BIT, &r.even, 0, &r.evenInd), "bind");
        Ok(SQLBindCol(st, 7, SQL_C_TYPE_DATE, &r.day, 0, &r.dayInd), "bind");
        long total = 0;
        SQLRETURN rc;
        while ((rc = SQLFetch(st)) != SQL_NO_DATA) {
            Ok(rc, "SQLFetch");
            total += static_cast<long>(fetched);
        }
        SQLFreeStmt(st, SQL_CLOSE);
        return total;
    }

    Handle env_, dbc_;
};

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::setlocale(LC_ALL, "");
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    TApplication app(argc, argv);
    try {
        ScopedScriptedDialogs dialogs;
        BenchWindow window(*dialogs, kSql);
        TdsTestServer& server = window.server;
        TfrmQuery* form = window.form.get();
        BareFetch bare(server.Port());

        const auto dir = std::filesystem::temp_directory_path();
        const std::string ourFile = (dir / ("velmora_export_bench_" + std::to_string(::getpid()) + ".txt")).string();
        const std::string bcpFile = (dir / ("velmora_freebcp_bench_" + std::to_string(::getpid()) + ".txt")).string();
        std::vector<double> ours, oursCpu, bcp, fetch, fetchCpu;
        for (int i = 0; i < runs; ++i) {
            const Timing o = OurExport(*form, *dialogs, ourFile);
            bcp.push_back(Freebcp(server.Port(), bcpFile));
            const Timing f = bare.Run();
            ours.push_back(o.wall);
            oursCpu.push_back(o.cpu);
            fetch.push_back(f.wall);
            fetchCpu.push_back(f.cpu);
            std::printf("run %d: export %.3f s (cpu %.3f), freebcp %.3f s, bare fetch %.3f s (cpu %.3f)\n", i + 1,
                        o.wall, o.cpu, bcp.back(), f.wall, f.cpu);
        }
        const double o = Median(ours), b = Median(bcp), f = Median(fetch);
        std::printf("rows %ld; export file %ju bytes, freebcp file %ju bytes\n", kRows,
                    static_cast<std::uintmax_t>(std::filesystem::file_size(ourFile)),
                    static_cast<std::uintmax_t>(std::filesystem::file_size(bcpFile)));
        std::printf("median: export %.3f s (%.0f rows/s, cpu %.3f s), freebcp %.3f s, bare fetch %.3f s (cpu %.3f s)\n",
                    o, kRows / o, Median(oursCpu), b, f, Median(fetchCpu));
        std::printf("export/freebcp %.2f (goal <= 1.0), export/bare fetch %.2f (goal <= 1.3)\n", o / b, o / f);
        std::filesystem::remove(ourFile);
        std::filesystem::remove(bcpFile);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s\n", e.ClassName().c_str(), e.Message().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
