#include "platform/db/known_servers.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/exceptions.h"
#include "platform/files/replacement.h"

namespace {

[[noreturn]] void Raise(int err) { throw EInOutError(InOutCodeFromErrno(err)); }

std::string HomeDir()
{
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    std::array<char, 4096> buf{};
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

std::string ConfigDir()
{
    // Only an absolute path counts, as the base-directory rules say.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/velmora";
    return HomeDir() + "/.config/velmora";
}

std::string DirOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The whole file; nullopt when it does not exist. Anything but a regular
// file (a FIFO, a folder) is refused without blocking.
std::optional<std::string> ReadAll(const std::string& path)
{
    const int fd = OpenRegular(path, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        Raise(errno);
    }
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int err = n < 0 ? errno : 0;
        ::close(fd);
        if (err) Raise(err);
        return out;
    }
}

// mkdir -p with mode 0700 for what it makes.
void MakeDirs(const std::string& dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) Raise(ENOTDIR);
        return;
    }
    if (dir != "/" && dir != ".") MakeDirs(DirOf(dir));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) Raise(errno);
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
