#include "platform/automation/office_process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/automation/dispatch.h"

extern char** environ;

#ifndef VELMORA_LO_PROGRAM_DIR
#define VELMORA_LO_PROGRAM_DIR "/usr/lib/libreoffice/program"
#endif

namespace {

bool HasDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v)
            return true;
    }
    return false;
}

// An office without any window system plug-in (Debian's "nogui" build) can
// only run headless: showing a window brings it down.
bool CanShowWindows(const std::string& soffice)
{
    std::error_code ec;
    auto dir = std::filesystem::canonical(soffice, ec).parent_path();
    if (ec)
        return false;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().starts_with("libvclplug_"))
            return true;
    }
    return false;
}

std::string WatchedProcess()
{
    const char* v = std::getenv("VELMORA_OFFICE_ENDS_WITH_PID");
    if (!v || !*v || std::string_view(v).find_first_not_of("0123456789") != std::string_view::npos)
        return {};
    return v;
}

std::string TempDir()
{
    const char* t = std::getenv("TMPDIR");
    return t && *t ? std::string(t) : std::string("/tmp");
}

} // namespace

std::string FileUrl(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            url += char(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

std::string OfficeProcess::DefaultSoffice()
{
    const char* v = std::getenv("VELMORA_SOFFICE");
    if (v && *v)
        return v;
    return VELMORA_LO_PROGRAM_DIR "/soffice";
}

bool OfficeProcess::Installed(const std::string& soffice)
{
    struct stat st {};
    return !soffice.empty() && ::stat(soffice.c_str(), &st) == 0 && S_ISREG(st.st_mode)
        && ::access(soffice.c_str(), X_OK) == 0;
}

OfficeProcess::OfficeProcess(const std::string& soffice)
{
    std::string tmpl = TempDir() + "/velmora-office-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        ThrowServerExecutionFailed();
    profileDir_ = tmpl;
    // The profile's random suffix makes the pipe name unique as well.
    pipeName_ = "velmora_" + std::to_string(::getpid()) + "_" + tmpl.substr(tmpl.size() - 6);
    headless_ = !HasDisplay() || !CanShowWindows(soffice);

    // A shell waits for the office and removes the profile when it ends.
    // Tests name their own process in $VELMORA_OFFICE_ENDS_WITH_PID: the
    // office then ends with it, even when it dies without cleaning up.
    std::vector<std::string> args = {
        "/bin/sh", "-c",
        "p=$1; w=$2; shift 2;"
        " if [ -n \"$w\" ]; then"
        " (while kill -0 \"$w\" 2>/dev/null; do sleep 1; done; rm -rf -- \"$p\"; kill -9 0) & fi;"
        " \"$@\"; rm -rf -- \"$p\"",
        "sh", profileDir_, WatchedProcess(), soffice,
        "-env:UserInstallation=" + FileUrl(profileDir_),
        "--accept=pipe,name=" + pipeName_ + ";urp;",
        "--norestore", "--nologo", "--nodefault", "--nolockcheck",
    };
    if (headless_)
        args.push_back("--headless");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A session of its own: the office outlives this program and its terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = ::posix_spawn(&pid_, "/bin/sh", &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::error_code ec;
        std::filesystem::remove_all(profileDir_, ec);
        ThrowServerExecutionFailed();
    }
}

std::string OfficeProcess::ConnectUrl() const
{
    return "uno:pipe,name=" + pipeName_ + ";urp;StarOffice.ComponentContext";
}

bool OfficeProcess::Ended()
{
    if (!ended_) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        ended_ = r == pid_ || (r < 0 && errno == ECHILD);
    }
    return ended_;
}

void OfficeProcess::Kill()
{
    if (!Ended()) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ended_ = true;
    }
    std::error_code ec;
    std::filesystem::remove_all(profileDir_, ec);
}
