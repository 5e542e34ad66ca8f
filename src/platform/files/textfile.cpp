#include "platform/files/textfile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exceptions.h"

namespace {

constexpr char kEndOfFile = 26;
constexpr off_t kCutWindow = 128;

// The runtime's codes for operations on a file in the wrong state.
constexpr int kNotOpen = 103;
constexpr int kNotOpenForInput = 104;
constexpr int kNotOpenForOutput = 105;
constexpr int kReadBeyondEnd = 100;

[[noreturn]] void RaiseErrno(int err) { throw EInOutError(InOutCodeFromErrno(err)); }

// A directory opens read-only on Linux but not as a file anywhere the
// program came from; refuse it at the open so that tests of "does it open"
// and the first read agree.
int OpenForReading(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    const int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Returns 0 or the errno of the write that failed.
int WriteAll(int fd, const char* p, std::size_t n)
{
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

// Returns 0 or an errno; a short read counts as an I/O error.
int ReadAt(int fd, char* p, off_t n, off_t at)
{
    ssize_t r;
    do r = ::pread(fd, p, static_cast<std::size_t>(n), at);
    while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    return r == n ? 0 : EIO;
}

ssize_t ReadRetrying(int fd, char* p, std::size_t n)
{
    ssize_t r;
    do r = ::read(fd, p, n);
    while (r < 0 && errno == EINTR);
    return r;
}

} // namespace

TextFile::~TextFile() { CloseQuietly(); }

void TextFile::CloseQuietly() noexcept
{
    if (fd_ < 0) return;
    if (mode_ == Mode::Output && len_ > 0) WriteAll(fd_, buf_.get(), len_);
    ::close(fd_);
    fd_ = -1;
    mode_ = Mode::Closed;
    len_ = pos_ = 0;
}

void TextFile::OpenFd(int flags, Mode mode)
{
    if (IsOpen()) Close();
    if (!buf_) buf_ = std::make_unique<char[]>(kBufferSize);
    const int fd = mode == Mode::Input ? OpenForReading(path_) : ::open(path_.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) RaiseErrno(errno);
    fd_ = fd;
    mode_ = mode;
    pos_ = len_ = 0;
    end_ = false;
    endsWithLineEnd_ = true;
}

void TextFile::Rewrite() { OpenFd(O_WRONLY | O_CREAT | O_TRUNC, Mode::Output); }

void TextFile::Reset() { OpenFd(O_RDONLY, Mode::Input); }

void TextFile::Append()
{
    OpenFd(O_RDWR, Mode::Output);
    auto fail = [this](int err) {
        CloseQuietly();
        RaiseErrno(err);
    };
    struct stat st;
    if (::fstat(fd_, &st) != 0) fail(errno);
    off_t size = S_ISREG(st.st_mode) ? st.st_size : 0;
    if (size > 0) {
        const off_t n = size < kCutWindow ? size : kCutWindow;
        char tail[kCutWindow];
        if (const int err = ReadAt(fd_, tail, n, size - n)) fail(err);
        if (const void* z = std::memchr(tail, kEndOfFile, static_cast<std::size_t>(n))) {
            size = size - n + (static_cast<const char*>(z) - tail);
            if (::ftruncate(fd_, size) != 0) fail(errno);
        }
        if (size > 0) {
            // The bytes before the end, which may lie before the window after a cut.
            char last[2] = {0, 0};
            const off_t k = size < 2 ? size : 2;
            if (const int err = ReadAt(fd_, last + (2 - k), k, size - k)) fail(err);
            endsWithLineEnd_ = last[1] == '\r' || (last[1] == '\n' && last[0] == '\r');
        }
    }
    if (::lseek(fd_, 0, SEEK_END) < 0 && errno != ESPIPE) fail(errno);
}

void TextFile::RequireMode(Mode mode) const
{
    if (mode_ == mode) return;
    if (mode_ == Mode::Closed) throw EInOutError(kNotOpen);
    throw EInOutError(mode == Mode::Input ? kNotOpenForInput : kNotOpenForOutput);
}

bool TextFile::Fill()
{
    pos_ = len_ = 0;
    const ssize_t r = ReadRetrying(fd_, buf_.get(), kBufferSize);
    if (r < 0) RaiseErrno(errno);
    if (r == 0) {
        end_ = true;
        return false;
    }
    len_ = static_cast<std::size_t>(r);
    return true;
}

bool TextFile::Eof()
{
    RequireMode(Mode::Input);
    if (end_) return true;
    if (pos_ == len_ && !Fill()) return true;
    if (buf_[pos_] == kEndOfFile) end_ = true;
    return end_;
}

std::string TextFile::ReadLn()
{
    if (Eof()) throw EInOutError(kReadBeyondEnd);
    std::string line;
    for (;;) {
        if (pos_ == len_ && !Fill()) return line; // last line without a line end
        const char* const begin = buf_.get() + pos_;
        const char* const end = buf_.get() + len_;
        const char* p = begin;
        while (p != end && *p != '\r' && *p != kEndOfFile) ++p;
        line.append(begin, p);
        pos_ = static_cast<std::size_t>(p - buf_.get());
        if (p == end) continue;
        if (*p == kEndOfFile) {
            end_ = true;
            return line;
        }
        ++pos_; // the CR; an LF behind it may sit in the next block
        if (pos_ == len_ && !Fill()) return line;
        if (buf_[pos_] == '\n') ++pos_;
        return line;
    }
}

void TextFile::Write(std::string_view s)
{
    RequireMode(Mode::Output);
    if (s.size() > kBufferSize - len_) {
        Flush();
        if (s.size() >= kBufferSize) {
            if (const int err = WriteAll(fd_, s.data(), s.size())) RaiseErrno(err);
            return;
        }
    }
    std::memcpy(buf_.get() + len_, s.data(), s.size());
    len_ += s.size();
}

void TextFile::WriteLn(std::string_view s)
{
    Write(s);
    Write("\r\n");
}

void TextFile::Flush()
{
    if (mode_ != Mode::Output || len_ == 0) return;
    const std::size_t n = len_;
    len_ = 0; // the bytes are lost either way; the failure is raised once
    if (const int err = WriteAll(fd_, buf_.get(), n)) RaiseErrno(err);
}

void TextFile::Close()
{
    if (mode_ == Mode::Closed) throw EInOutError(kNotOpen);
    try {
        Flush();
    } catch (...) {
        CloseQuietly();
        throw;
    }
    const int fd = fd_;
    fd_ = -1;
    mode_ = Mode::Closed;
    pos_ = len_ = 0;
    if (::close(fd) != 0 && errno != EINTR) RaiseErrno(errno);
}

bool FileOpensForReading(const std::string& path)
{
    const int fd = OpenForReading(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool FileIsMissing(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}
