// What the safe writes cost: a query file saved (temporary file, sync,
// rename) and a name appended to a list file (sync, taken back on a
// failure), each repeated, in a folder of the disk under test.
// Usage: file_save_bench [FOLDER] (default: the temp folder).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_common.h"
#include "platform/exceptions.h"
#include "platform/files/textfile.h"
#include "query_window/query_file.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Op>
double MillisPerRun(int runs, Op op)
{
    const auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) op(i);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / runs;
}

} // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path dir =
        (argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path()) / "velmora_save_bench";
    std::filesystem::create_directories(dir);
    try {
        const std::string small(11890, 'q');
        const std::string large(1 << 20, 'q');
        const std::string query = (dir / "query.sql").string();
        const std::string list = (dir / "servers.ini").string();
        PrintBuildType();
        std::printf("save 11,890 bytes: %.2f ms\n", MillisPerRun(50, [&](int) { WriteQueryFile(query, small); }));
        std::printf("save 1 MiB:        %.2f ms\n", MillisPerRun(20, [&](int) { WriteQueryFile(query, large); }));
        {
            TextFile f(list);
            f.Rewrite();
            f.Close();
        }
        std::printf("append one name:   %.2f ms\n", MillisPerRun(50, [&](int i) {
                        TextFile f(list);
                        f.Append();
                        f.WriteLn("server" + std::to_string(i));
                        f.Close();
                    }));
        std::filesystem::remove_all(dir);
        return 0;
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s.\n", e.ClassName().c_str(), e.Message().c_str());
        std::filesystem::remove_all(dir);
        return 1;
    }
}
