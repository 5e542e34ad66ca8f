#pragma once
// What every benchmark shares: the build type it was compiled as, a run's
// wall and CPU time and page faults, the CPU time of another process (the
// test server) from /proc, a median, and a fresh child of the program for
// memory figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <initializer_list>
#include <iterator>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VELMORA_BUILD_TYPE
#define VELMORA_BUILD_TYPE "unknown"
#endif

// Prints the build type; false (and a warning) when it is not optimized,
// since then the figures say nothing.
inline bool PrintBuildType()
{
    const std::string type = VELMORA_BUILD_TYPE;
    std::printf("build type: %s\n", type.c_str());
    const bool optimized = type == "Release" || type == "RelWithDebInfo";
    if (!optimized) std::printf("WARNING: not an optimized build: the figures below say nothing\n");
    return optimized;
}

struct RunCounters {
    double wall = 0, cpu = 0;
    long minorFaults = 0, majorFaults = 0;

    static RunCounters Now()
    {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return FromUsage(u, std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
    }
    static RunCounters FromUsage(const rusage& u, double wall)
    {
        auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
        return {wall, s(u.ru_utime) + s(u.ru_stime), u.ru_minflt, u.ru_majflt};
    }
    RunCounters operator-(const RunCounters& o) const
    {
        return {wall - o.wall, cpu - o.cpu, minorFaults - o.minorFaults, majorFaults - o.majorFaults};
    }
};

// The middle value of v (0 for none).
inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// This process's peak resident set since its exec, in MiB (VmHWM): unlike
// a child's ru_maxrss it does not include the peak of the process that
// spawned it.
inline double PeakRssMiB(const std::string& pid = "self")
{
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Runs this program again with these arguments and waits for it: a memory
// figure taken in the child starts from a fresh process, since a peak only
// ever grows. False (and a line on stderr) when the child did not succeed.
inline bool RunSelfAsChild(const char* argv0, std::initializer_list<std::string> args)
{
    std::fflush(stdout);
    std::vector<std::string> words{argv0};
    words.insert(words.end(), args);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    int status = 0;
    const bool ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) std::fprintf(stderr, "the measuring child of %s failed\n", argv0);
    return ok;
}

// User and system CPU seconds of a process, all its threads, from /proc.
inline double ProcessCpuSeconds(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')'); // the name may hold blanks
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip; // state .. cmajflt
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The export benchmarks' statement: every column of a table like `numbers`,
// its first rows.
inline std::string NumbersStatement(long rows, const std::string& table = "numbers")
{
    return "select n, square, label, half, amount, even, day from " + table + " where n <= " + std::to_string(rows);
}
