/*
 * Finds per-user folders from the environment, with the account database behind it, and creates
 * folders on demand. XdgDir falls back on HomeDir; MakeDirs climbs through DirOf to a folder that
 * exists, then creates downwards from there.
 */
#include "platform/files/user_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/exceptions.h"

std::string HomeDir()
{
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    // The call also returns 0 when the user has no entry, leaving found null, so both are tested.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

std::string XdgDir(const char* variable, const char* fallback)
{
    if (const char* dir = std::getenv(variable); dir && *dir == '/') return dir;
    return HomeDir() + "/" + fallback;
}

std::string DirOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    // "/a" has its slash at 0 and gives "/", where substr(0, 0) would give an empty string.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void MakeDirs(const std::string& dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw EInOutError(InOutCodeFromErrno(ENOTDIR));
        return;
    }
    if (dir != "/" && dir != ".") MakeDirs(DirOf(dir));
    // EEXIST passes because another process may create the folder between stat and mkdir.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw EInOutError(InOutCodeFromErrno(errno));
}
