#include "platform/automation/office_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <rtl/digest.h>

#include "platform/automation/dispatch.h"
#include "platform/automation/sigpipe_blocked.h"
#include "platform/files/user_dirs.h"

extern char** environ;

namespace {

bool HasDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

// MD5 of the profile's URL in UTF-16, as LibreOffice names the pipe of the
// office that runs on a profile.
std::vector<unsigned char> ProfileDigest(const std::string& profileDir)
{
    std::vector<unsigned char> utf16;
    for (unsigned char c : FileUrl(profileDir)) { // ASCII only, all of it
        utf16.push_back(c);
        utf16.push_back(0);
    }
    std::vector<unsigned char> digest(RTL_DIGEST_LENGTH_MD5);
    rtl_digest_MD5(utf16.data(), static_cast<sal_uInt32>(utf16.size()), digest.data(), RTL_DIGEST_LENGTH_MD5);
    return digest;
}

// Where the system keeps the socket files of pipes (the runtime's rule).
std::string PipeFolder() { return ::access("/tmp", W_OK) == 0 ? "/tmp" : "/var/tmp"; }

void Spawn(pid_t& pid, const std::vector<std::string>& args, int watchFd)
{
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (watchFd >= 0) posix_spawn_file_actions_adddup2(&actions, watchFd, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, watchFd >= 0 ? 4 : 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A session of its own: the office is the user's, not our terminal's.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) ThrowServerExecutionFailed();
}

// Runs the office and, beside it, a watcher that holds the read end of a
// pipe whose write end only we hold. A line from us means that we asked
// the office to end: it gets a while. End of file alone means that we are
// gone: it ends at once. Either way the office's pipes and profile lock go
// with it. When the office ends first, the watcher goes too.
constexpr const char* kWatchedOffice = "ipc=$1; acc=$2; lock=$3; shift 3\n"
                                       "\"$@\" 3<&- &\n"
                                       "o=$!\n"
                                       "(\n"
                                       "  if read -r _ <&3; then sleep 10; fi\n"
                                       "  rm -f -- \"$ipc\" \"$acc\" \"$lock\"\n"
                                       "  kill -KILL 0\n"
                                       ") &\n"
                                       "trap '' TERM\n"
                                       "wait \"$o\"; rc=$?\n"
                                       "kill -TERM 0\n"
                                       "exit \"$rc\"\n";

// How long the watcher gives an office that was asked to end, plus a margin.
constexpr auto kEndWait = std::chrono::seconds(12);

} // namespace

std::string FileUrl(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '_' || c == '.' || c == '~';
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

std::string UserProfileDir()
{
    // LibreOffice's rule: $XDG_CONFIG_HOME when it names a folder, else ~/.config.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::error_code ec;
    const bool useConfig = config && config[0] == '/' && std::filesystem::is_directory(config, ec);
    std::string base =
        std::filesystem::path(useConfig ? std::string(config) : HomeDir() + "/.config").lexically_normal().string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/libreoffice/4";
}

std::string OfficePipeName(const std::string& profileDir)
{
    static const char hex[] = "0123456789abcdef";
    std::string name = "velmora_";
    for (unsigned char b : ProfileDigest(profileDir)) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    return name;
}

std::string OfficePipeFile(const std::string& pipeName)
{
    return PipeFolder() + "/OSL_PIPE_" + std::to_string(::getuid()) + "_" + pipeName;
}

std::string OfficeInstancePipeFile(const std::string& profileDir)
{
    // Each byte in hex without a leading zero, as LibreOffice writes it.
    static const char hex[] = "0123456789abcdef";
    std::string name = "SingleOfficeIPC_";
    for (unsigned char b : ProfileDigest(profileDir)) {
        if (b >> 4) name += hex[b >> 4];
        name += hex[b & 15];
    }
    return OfficePipeFile(name);
}

std::string FindSoffice()
{
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= dirs.size()) {
        std::size_t end = dirs.find(':', begin);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(begin, end - begin);
        if (!dir.empty() && dir[0] == '/' && OfficeInstalled(dir + "/soffice")) return dir + "/soffice";
        begin = end + 1;
    }
    return {};
}

bool OfficeInstalled(const std::string& soffice)
{
    struct stat st {};
    return !soffice.empty() && ::stat(soffice.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(soffice.c_str(), X_OK) == 0;
}

// An office without any window system plug-in (Debian's "nogui" build) can
// only run headless: showing a window brings it down.
bool OfficeCanShowWindows(const std::string& soffice)
{
    if (!HasDisplay()) return false;
    std::error_code ec;
    auto dir = std::filesystem::canonical(soffice, ec).parent_path();
    if (ec) return false;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().starts_with("libvclplug_")) return true;
    }
    return false;
}

OfficeProcess::OfficeProcess(const std::string& soffice, const std::string& profileDir, bool headless)
    : headless_(headless)
{
    const std::string pipeName = OfficePipeName(profileDir);
    std::vector<std::string> office = {
        soffice, "--accept=pipe,name=" + pipeName + ";urp;", "--norestore", "--nologo", "--nodefault",
    };
    if (!headless_) {
        Spawn(pid_, office, -1);
        return;
    }
    office.push_back("--headless");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ThrowServerExecutionFailed();
    std::vector<std::string> args = {"/bin/sh",
                                     "-c",
                                     kWatchedOffice,
                                     "sh",
                                     OfficeInstancePipeFile(profileDir),
                                     OfficePipeFile(pipeName),
                                     profileDir + "/.lock"};
    args.insert(args.end(), office.begin(), office.end());
    try {
        Spawn(pid_, args, fds[0]);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[0]);
    watch_ = fds[1];
}

OfficeProcess::~OfficeProcess()
{
    if (watch_ >= 0) ::close(watch_);
    Ended(); // reaps it if it is done
}

bool OfficeProcess::Ended()
{
    if (!ended_) {
        pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        ended_ = r == pid_ || (r < 0 && errno == ECHILD);
    }
    return ended_;
}

bool OfficeProcess::Failed() { return Ended() && !(WIFEXITED(status_) && WEXITSTATUS(status_) == 0); }

void OfficeProcess::Kill()
{
    if (!Ended()) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        ended_ = true;
    }
    if (watch_ >= 0) {
        ::close(watch_);
        watch_ = -1;
    }
}

void OfficeProcess::AskedToEnd()
{
    if (watch_ < 0) return;
    // The pipe holds far more than this line, so the write cannot block.
    const char line[] = "end\n";
    {
        SigPipeBlocked guard; // the watcher may be gone
        [[maybe_unused]] const auto written = ::write(watch_, line, sizeof line - 1);
    }
    ::close(watch_);
    watch_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    while (!Ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
