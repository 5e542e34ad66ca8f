#include "platform/files/replacement.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/unique_fd.h"
#include "platform/files/user_dirs.h"

namespace {

constexpr int kMaxLinks = 40; // as the kernel allows

int CloseChecked(int fd)
{
    // After EINTR the descriptor is gone on Linux; nothing is to be retried.
    return ::close(fd) != 0 && errno != EINTR ? errno : 0;
}

void SyncFolder(const std::string& dir) noexcept
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd); // the rename is done; this only hastens it to the disk
    ::close(fd);
}

// Refuses anything but a regular file; errno-style result.
int RegularOnly(const struct stat& st)
{
    if (S_ISREG(st.st_mode)) return 0;
    return S_ISDIR(st.st_mode) ? EISDIR : EACCES;
}

} // namespace

int WriteAll(int fd, std::string_view bytes)
{
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return ENOSPC;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return 0;
}

int FollowLinks(const std::string& path, std::string& target)
{
    target = path;
    for (int i = 0; i <= kMaxLinks; ++i) {
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) return 0;
        std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n < 0) return errno;
        link.resize(static_cast<std::size_t>(n));
        target = link.starts_with('/') ? link : DirOf(target) + "/" + link;
    }
    return ELOOP;
}

int OpenRegular(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int err = ::fstat(fd, &st) != 0 ? errno : RegularOnly(st);
    if (err == 0 && ::fcntl(fd, F_SETFL, 0) != 0) err = errno; // blocking again
    if (err == 0) return fd;
    ::close(fd);
    errno = err;
    return -1;
}

int FileReplacement::Begin(const std::string& path, std::optional<off_t> reserve)
{
    Abandon();
    if (const int err = FollowLinks(path, target_)) return err;
    struct stat old;
    if (::stat(target_.c_str(), &old) != 0) {
        if (errno != ENOENT) return errno;
        return BeginTemp(nullptr);
    }
    if (const int err = RegularOnly(old)) return err;
    // A file that may not be written is not replaced through its folder.
    const int fd = OpenRegular(target_, O_WRONLY);
    if (fd < 0) return errno;
    int err = ::fstat(fd, &old) != 0 ? errno : 0;
    if (err == 0) {
        err = BeginTemp(&old);
        // In place only where that cannot cost the old bytes for nothing: a
        // folder that refuses new files, or a reservation that checks first.
        if (err != 0 && (reserve || err == EACCES || err == EPERM || err == ENAMETOOLONG))
            return BeginInPlace(fd, reserve);
    }
    ::close(fd);
    return err;
}

namespace {

bool IsTempNameOf(std::string_view name, std::string_view base)
{
    // "." base "." eight hex digits ".tmp"
    if (name.size() != base.size() + 14 || name[0] != '.' || name.substr(1, base.size()) != base) return false;
    const std::string_view rest = name.substr(base.size() + 1);
    if (rest[0] != '.' || rest.substr(9) != ".tmp") return false;
    for (char c : rest.substr(1, 8))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Temporary files of earlier saves of this target that a killed program
// left behind: ours, and no writer holds their lock (every writer does, from
// the moment it made the file until it renamed or removed it).
void RemoveStaleTemps(const std::string& dir, const std::string& base) noexcept
{
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return;
    while (const dirent* e = ::readdir(folder)) {
        if (!IsTempNameOf(e->d_name, base)) continue;
        const std::string path = dir + "/" + e->d_name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(folder);
}

// ".NAME.XXXXXXXX.tmp" beside the target, XXXXXXXX new each call.
std::string TempName(const std::string& dir, const std::string& base)
{
    std::random_device rd;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(rd()));
    return dir + "/." + base + suffix + ".tmp";
}

// The path through which an unnamed file is linked into its folder.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A new file in dir that no name points at, so that a killed writer leaves
// nothing: -1 with errno set. EOPNOTSUPP where the file system cannot make
// one (or /proc, through which the commit names it, is missing).
int OpenUnnamed(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (::access(FdPath(fd).c_str(), F_OK) == 0) return fd;
    ::close(fd);
    errno = EOPNOTSUPP;
    return -1;
}

// Names what fd holds under a fresh temporary name beside the target (the
// rename over the target follows: a link cannot replace a name).
int LinkUnnamed(int fd, const std::string& dir, const std::string& base, std::string& temp)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = TempName(dir, base);
        if (::linkat(AT_FDCWD, FdPath(fd).c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        if (errno != EEXIST) break;
    }
    const int err = errno;
    temp.clear();
    return err;
}

// A named temporary file, where the file system has no unnamed ones.
int OpenNamed(const std::string& dir, const std::string& base, std::string& temp)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = TempName(dir, base);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    temp.clear();
    return -1;
}

} // namespace

int FileReplacement::BeginTemp(const struct stat* old)
{
    dir_ = DirOf(target_);
    base_ = target_.substr(target_.rfind('/') + 1);
    RemoveStaleTemps(dir_, base_);
    std::string temp;
    int fd = OpenUnnamed(dir_);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) fd = OpenNamed(dir_, base_, temp);
    if (fd < 0) return errno;
    // Held while the file is ours, linked or not: see RemoveStaleTemps.
    ::flock(fd, LOCK_EX);
    if (old) {
        // Keep the old file's rights; its owner too where we may (root).
        if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) {
            const int owned = ::fchown(fd, old->st_uid, old->st_gid);
            (void)owned;
        }
        if (::fchmod(fd, old->st_mode & 07777) != 0) {
            const int err = errno;
            ::close(fd);
            if (!temp.empty()) ::unlink(temp.c_str());
            return err;
        }
    }
    fd_ = fd;
    kind_ = temp.empty() ? Kind::Unnamed : Kind::Named;
    temp_ = std::move(temp);
    return 0;
}

int FileReplacement::BeginInPlace(int fd, std::optional<off_t> reserve)
{
    struct stat st;
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && reserve && *reserve > 0) {
        err = ::posix_fallocate(fd, 0, *reserve);
        if (err != 0) {
            // The reservation may have grown the file: back to its old length.
            const int restored = ::ftruncate(fd, st.st_size);
            (void)restored;
        }
    }
    // Without a reservation the old content goes at once; with one the
    // length is set at the commit, so the old bytes stay until written over.
    if (err == 0 && !reserve && ::ftruncate(fd, 0) != 0) err = errno;
    if (err != 0) {
        ::close(fd);
        return err;
    }
    fd_ = fd;
    kind_ = Kind::InPlace;
    return 0;
}

int FileReplacement::Commit()
{
    if (fd_ < 0) return EBADF;
    const int fd = fd_;
    int err = 0;
    if (kind_ == Kind::InPlace) {
        // In place: the content ends where the writing ended.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(fd, end) != 0) err = errno;
    }
    if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
    if (err == 0 && kind_ == Kind::Unnamed) err = LinkUnnamed(fd, dir_, base_, temp_);
    fd_ = -1;
    if (const int closeErr = CloseChecked(fd); err == 0) err = closeErr;
    if (kind_ == Kind::InPlace) return err;
    if (err == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
    if (err != 0) {
        if (!temp_.empty()) ::unlink(temp_.c_str());
    } else {
        SyncFolder(dir_);
    }
    temp_.clear();
    return err;
}

void FileReplacement::Abandon() noexcept
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

int CopyWhole(const std::string& from, const std::string& to)
{
    const UniqueFd in(OpenRegular(from, O_RDONLY));
    if (in.get() < 0) return errno;
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return errno;
    // Reserved, so that a folder without room for a temporary file never
    // gets an existing target cut to a part.
    FileReplacement out;
    if (const int err = out.Begin(to, st.st_size)) return err;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        if (const int err = WriteAll(out.Fd(), std::string_view(buf, static_cast<std::size_t>(n)))) return err;
    }
    return out.Commit();
}
