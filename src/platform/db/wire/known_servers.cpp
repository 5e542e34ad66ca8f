#include "platform/db/wire/known_servers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/files/replacement.h"
#include "platform/files/unique_fd.h"
#include "platform/files/user_dirs.h"

namespace {

[[noreturn]] void Raise(int err) { throw EInOutError(InOutCodeFromErrno(err)); }

[[noreturn]] void Refuse(const std::string& path, const std::string& why)
{
    throw EDatabaseError(Format("The list of trusted certificates %s is refused: %s", {path, why}));
}

// The whole file; nullopt when it does not exist. The file and its folder
// are checked first, and the file again as opened.
std::optional<std::string> ReadAll(const std::string& path)
{
    if (const std::string why = UntrustedFileReason(path); !why.empty()) Refuse(path, why);
    const int fd = OpenRegular(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        Refuse(path, "it cannot be read (" + std::string(std::strerror(errno)) + ")");
    }
    const UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) Refuse(path, "it cannot be read (" + std::string(std::strerror(errno)) + ")");
    if (const std::string why = UntrustedOwnerOrMode(st, "it"); !why.empty()) Refuse(path, why);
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
    if (const std::string why = UntrustedFileReason(path); !why.empty()) throw EDatabaseError(why);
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
