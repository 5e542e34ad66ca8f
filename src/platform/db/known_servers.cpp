#include "platform/db/known_servers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/files/replacement.h"
#include "platform/files/unique_fd.h"
#include "platform/files/user_dirs.h"

namespace {

[[noreturn]] void Raise(int err) { throw EInOutError(InOutCodeFromErrno(err)); }

std::string ConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config") + "/velmora"; }

// Why a file or folder that decides whom the password goes to may not be
// trusted: "" when only its owner (the user, or root) may change it.
std::string Unsafe(const struct stat& st, const std::string& what)
{
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return what + " is owned by another user (user id " + std::to_string(st.st_uid) + ")";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return what + " is writable by others than its owner (mode " + mode + ")";
    }
    return {};
}

// Why the file at path, or its folder, is refused ("" when neither is; a
// missing one is fine). Nothing is opened: a FIFO is never waited for.
std::string Refusal(const std::string& path)
{
    struct stat st {};
    const std::string dir = DirOf(path);
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return "its folder " + dir + " is not a folder";
        if (std::string why = Unsafe(st, "its folder " + dir); !why.empty()) return why;
    } else if (errno != ENOENT) {
        return "its folder " + dir + " cannot be read (" + std::strerror(errno) + ")";
    }
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : "it cannot be read (" + std::string(std::strerror(errno)) + ")";
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    return Unsafe(st, "it");
}

[[noreturn]] void Refuse(const std::string& path, const std::string& why)
{
    throw EDatabaseError(Format("The list of trusted certificates %s is refused: %s", {path, why}));
}

// The whole file; nullopt when it does not exist. The file and its folder
// are checked first, and the file again as opened.
std::optional<std::string> ReadAll(const std::string& path)
{
    if (const std::string why = Refusal(path); !why.empty()) Refuse(path, why);
    const int fd = OpenRegular(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        Refuse(path, "it cannot be read (" + std::string(std::strerror(errno)) + ")");
    }
    const UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) Refuse(path, "it cannot be read (" + std::string(std::strerror(errno)) + ")");
    if (const std::string why = Unsafe(st, "it"); !why.empty()) Refuse(path, why);
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Refuse(path, "it cannot be read (" + std::string(std::strerror(errno)) + ")");
        return out;
    }
}

} // namespace

std::string KnownServersPath() { return ConfigDir() + "/known_servers"; }

std::string KnownServerLine(const std::string& key, const std::string& fingerprint)
{
    return key + " SHA256:" + fingerprint;
}

std::optional<std::string> FindKnownServer(const std::string& path, const std::string& key)
{
    const auto text = ReadAll(path);
    if (!text) return std::nullopt;
    const std::string prefix = key + " SHA256:";
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string_view line(text->data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
        start = end + 1;
    }
    return std::nullopt;
}

void AddKnownServer(const std::string& path, const std::string& key, const std::string& fingerprint)
{
    MakeDirs(DirOf(path));
    // Nothing is written through a link, nor into a folder others may change.
    if (const std::string why = Refusal(path); !why.empty()) throw EDatabaseError(why);
    std::string text = ReadAll(path).value_or(std::string());
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += KnownServerLine(key, fingerprint) + '\n';

    // The bytes are reserved first, so that where the file is written in
    // place a full disk still leaves the old lines.
    FileReplacement replacement;
    int err = replacement.Begin(path, static_cast<off_t>(text.size()));
    if (!err && ::fchmod(replacement.Fd(), 0600) != 0) err = errno;
    if (!err) err = WriteAll(replacement.Fd(), text);
    if (!err) err = replacement.Commit();
    if (err) Raise(err); // the replacement, if any, is abandoned
}
