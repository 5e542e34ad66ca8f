// Writes 1,000,000 lines through TextFile and reads them back, timing both.
// Usage: textfile_bench [FILE] (default: a file in the temp folder, removed).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/exceptions.h"
#include "platform/files/textfile.h"

// Runs a write pass and then a read pass over the same file, and exits with 0 only if as many
// lines come back as were written; a differing count or a caught Exception gives 1.
int main(int argc, char** argv)
{
    const bool own = argc < 2;
    const std::string path =
        own ? (std::filesystem::temp_directory_path() / "velmora_textfile_bench.txt").string() : argv[1];
    constexpr int kLines = 1'000'000;
    using Clock = std::chrono::steady_clock;
    try {
        std::string line;
        std::size_t bytes = 0;
        const auto t0 = Clock::now();
        {
            TextFile f(path);
            f.Rewrite();
            for (int i = 0; i < kLines; ++i) {
                line = "1234567;Name of row " + std::to_string(i) + ";2024-01-31 12:00:00;42.5";
                // Counted here rather than taken from the file: the text plus two bytes for its
                // line end, so row 0 adds 46 + 2 = 48. Both rates below use this total.
                bytes += line.size() + 2;
                f.WriteLn(line);
            }
            // Closed before t1 is taken, so the cost of closing counts as writing.
            f.Close();
        }
        const auto t1 = Clock::now();
        int read = 0;
        {
            TextFile f(path);
            f.Reset();
            while (!f.Eof()) {
                f.ReadLn();
                // The text read is dropped; only this count is checked.
                ++read;
            }
            f.Close();
        }
        const auto t2 = Clock::now();
        const double w = std::chrono::duration<double>(t1 - t0).count();
        const double r = std::chrono::duration<double>(t2 - t1).count();
        std::printf("write: %d lines, %.1f MB in %.3f s (%.0f MB/s)\n", kLines, bytes / 1e6, w, bytes / 1e6 / w);
        std::printf("read:  %d lines in %.3f s (%.0f MB/s)\n", read, r, bytes / 1e6 / r);
        // A file named on the command line is kept.
        if (own) std::filesystem::remove(path);
        return read == kLines ? 0 : 1;
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s.\n", e.ClassName().c_str(), e.Message().c_str());
        return 1;
    }
}
