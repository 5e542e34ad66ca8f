/*
 * Works out per-user folders from the environment, makes missing folders, and judges files by
 * owner and mode bits. ConfigDir goes through XdgDir, which falls back on HomeDir; MakeDirs and
 * UntrustedFileReason both step to the parent with DirOf. Nothing is cached, so a changed variable
 * counts at the next call.
 */
#include "platform/files/user_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/exceptions.h"

std::string HomeDir()
{
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    // pw_dir points into buf, so the returned string must copy it; an entry too long for buf fails
    // here and gives "/".
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

std::string XdgDir(const char* variable, const char* fallback)
{
    if (const char* dir = std::getenv(variable); dir && *dir == '/') return dir;
    return HomeDir() + "/" + fallback;
}

std::string ConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config") + "/velmora"; }

std::string DirOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    // "/a/b" gives "/a", "/a" gives "/", and "a/" gives "a".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void MakeDirs(const std::string& dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw EInOutError(InOutCodeFromErrno(ENOTDIR));
        return;
    }
    // Parents first, since mkdir makes one level; "/" and "." end the recursion.
    if (dir != "/" && dir != ".") MakeDirs(DirOf(dir));
    // For "a/b/" the recursion has already made "a/b", so EEXIST is no failure.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw EInOutError(InOutCodeFromErrno(errno));
}

std::string UntrustedOwnerOrMode(const struct stat& st, const std::string& what)
{
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return what + " is owned by another user (user id " + std::to_string(st.st_uid) + ")";
    // The sticky bit doesn't excuse a folder: mode 1777 is still reported.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return what + " is writable by others than its owner (mode " + mode + ")";
    }
    return {};
}

std::string UntrustedFileReason(const std::string& path)
{
    struct stat st {};
    const std::string dir = DirOf(path);
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return "its folder " + dir + " is not a folder";
        if (std::string why = UntrustedOwnerOrMode(st, "its folder " + dir); !why.empty()) return why;
    } else if (errno != ENOENT) {
        return "its folder " + dir + " cannot be read (" + std::strerror(errno) + ")";
    }
    // lstat, unlike the stat above, sees a link itself; a missing folder also ends here as ENOENT,
    // giving "".
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : "it cannot be read (" + std::string(std::strerror(errno)) + ")";
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    return UntrustedOwnerOrMode(st, "it");
}
