#pragma once
// Shared by the fuzz targets: a private scratch folder, raw file bytes, a
// check that stops the run with a readable message, and a headless Qt.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <QApplication>
#include <memory>

#include "support/scripted_dialogs.h"
#include <unistd.h>

namespace fuzz {

// Prints what went wrong with the input's bytes escaped, then aborts so that
// libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {})
{
    std::fprintf(stderr, "\nFUZZ CHECK FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) {
        std::fputs("  ", stderr);
        for (unsigned char c : detail) {
            if (c >= 32 && c < 127 && c != '\\')
                std::fputc(c, stderr);
            else
                std::fprintf(stderr, "\\x%02X", c);
        }
        std::fputc('\n', stderr);
    }
    std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {})
{
    if (!ok) Fail(what, detail);
}

// One folder per process, removed at exit; parallel runs never meet.
inline const std::string& ScratchDir()
{
    struct Scratch {
        // In memory where there is such a folder: the databases sync often.
        std::string dir =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm/velmora-fuzz-XXXXXX" : "/tmp/velmora-fuzz-XXXXXX";
        Scratch()
        {
            if (!::mkdtemp(dir.data())) Fail("mkdtemp failed");
        }
        ~Scratch()
        {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    };
    static const Scratch scratch;
    return scratch.dir;
}

inline void WriteBytes(const std::string& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) Fail("cannot write the scratch file", path);
}

inline std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A headless QApplication for targets that need widgets, and the C
// library's locale as the program takes it.
inline void StartQt()
{
    static int argc = 1;
    static char name[] = "velmora-fuzz";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::setlocale(LC_ALL, "C.UTF-8");
    static QApplication app(argc, argv);
    // Font and style warnings say nothing about the input.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

// Headless Qt, and scripted dialogs in place of the real ones; the seam
// owns them.
inline ScriptedDialogs& StartQtWithScriptedDialogs()
{
    StartQt();
    auto seam = std::make_unique<ScriptedDialogs>();
    ScriptedDialogs& dialogs = *seam;
    SetDialogs(std::move(seam));
    return dialogs;
}

} // namespace fuzz
