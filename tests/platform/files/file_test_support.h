#pragma once
// Helpers for tests of files: raw bytes in and out, a compact view of lines,
// and running a check as the user nobody.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

inline void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Lines as one readable text; a long line shows as its length and first
// byte, so that a failure does not print megabytes.
inline std::string Shown(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines) {
        if (l.size() > 40)
            out += "[" + std::to_string(l.size()) + " bytes of " + l.substr(0, 1) + "...]";
        else
            out += "[" + l + "]";
    }
    return out;
}

// Runs body in a forked child once prepare (which may drop rights or set
// limits) succeeded there, and returns the child's result text.
inline std::string RunInChild(const std::function<bool()>& prepare, const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (!prepare()) {
            out = "could not prepare the child";
        } else {
            try {
                out = body();
            } catch (...) {
                out = "unexpected exception";
            }
        }
        const char* p = out.data();
        std::size_t n = out.size();
        while (n > 0) {
            const ssize_t w = ::write(fds[1], p, n);
            if (w <= 0) break;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<std::size_t>(r));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

// Permission checks for tests that run as root, who may write anything: the
// body runs in a child that stays root but gives up the rights to pass over
// file modes, so each file's mode bits apply to it as to any owner. (Dropping
// to the user nobody would also lock it out of a build folder under /root.)
// Without root it runs here.
inline std::string RunAsNobody(const std::function<std::string()>& body)
{
    if (::geteuid() != 0) return body();
    return RunInChild(
        [] {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
            if (::syscall(SYS_capget, &header, data) != 0) return false;
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_LINUX_IMMUTABLE}) {
                data[cap / 32].effective &= ~(1u << (cap % 32));
                data[cap / 32].permitted &= ~(1u << (cap % 32));
                data[cap / 32].inheritable &= ~(1u << (cap % 32));
            }
            return ::syscall(SYS_capset, &header, data) == 0;
        },
        body);
}

// A small tmpfs on a fresh folder for the scope: filled to the last byte, or
// read-only. Mounting needs root; Mounted() tells whether it worked.
class ScopedTmpfs {
public:
    enum class State { Full, ReadOnly };
    explicit ScopedTmpfs(State state)
    {
        char tmpl[] = "/tmp/velmora-tmpfs-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        const unsigned long flags = state == State::ReadOnly ? MS_RDONLY : 0;
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", flags, "size=64k,mode=0777") != 0) return;
        mounted_ = true;
        if (state == State::Full) {
            const int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const std::string block(4096, 'f');
            while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {}
            while (fd >= 0 && ::write(fd, block.data(), 1) > 0) {}
            if (fd >= 0) ::close(fd);
        }
    }
    ~ScopedTmpfs()
    {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    bool Mounted() const { return mounted_; }
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

// Sets an environment variable for the scope and puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A really small file system: a tmpfs of a few pages mounted on dir (which
// it creates), that Fill() makes full and ReadOnly() read-only, as a user's
// disk or folder would be. Mounting needs root's rights; where they are
// missing the test must skip with SkipReason() rather than pass unseen.
class SmallDisk {
public:
    explicit SmallDisk(std::string dir, std::size_t bytes = 64 * 1024) : dir_(std::move(dir))
    {
        ::mkdir(dir_.c_str(), 0755);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0)
            mounted_ = true;
        else
            reason_ =
                "cannot mount a small tmpfs on " + dir_ + " (" + std::strerror(errno) + "); run the tests as root";
    }
    ~SmallDisk()
    {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        ::rmdir(dir_.c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& SkipReason() const { return reason_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    static constexpr const char* kFiller = "filler";

    // Writes the file "filler" until the disk refuses more, then gives back
    // freePages pages of it. True when the disk ended up full that way.
    bool Fill(std::size_t freePages = 0) const
    {
        const int fd = ::open(Path(kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const std::string block(4096, 'f');
        ssize_t w;
        while ((w = ::write(fd, block.data(), block.size())) > 0) {}
        const bool full = w < 0 && errno == ENOSPC;
        struct stat st;
        bool ok = full && ::fstat(fd, &st) == 0;
        const off_t give = static_cast<off_t>(freePages * 4096);
        if (ok && give > 0) ok = st.st_size >= give && ::ftruncate(fd, st.st_size - give) == 0;
        ::close(fd);
        return ok;
    }
    // Every file of the disk but the filler, by name, for "nothing was left".
    std::vector<std::string> Files() const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            if (e.path().filename() != kFiller) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    bool ReadOnly() const { return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string reason_;
};
