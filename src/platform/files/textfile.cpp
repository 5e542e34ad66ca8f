#include "platform/files/textfile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exceptions.h"
#include "platform/files/replacement.h"

namespace {

constexpr char kEndOfFile = 26;
constexpr off_t kCutWindow = 128;

// The runtime's codes for operations on a file in the wrong state.
constexpr int kNotOpen = 103;
constexpr int kNotOpenForInput = 104;
constexpr int kNotOpenForOutput = 105;
constexpr int kReadBeyondEnd = 100;

[[noreturn]] void RaiseErrno(int err) { throw EInOutError::FromErrno(err); }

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
    // A replacement that was not closed never takes the old file's place, and
    // an append not closed leaves the file as it was.
    if (replacement_.Active()) {
        replacement_.Abandon();
    } else {
        if (append_) UndoAppend();
        ::close(fd_);
    }
    fd_ = -1;
    mode_ = Mode::Closed;
    len_ = pos_ = 0;
    append_.reset();
}

void TextFile::UndoAppend() noexcept
{
    // The cut bytes go back first: they sat in blocks the file still holds.
    if (!append_->cutTail.empty()) {
        const ssize_t put = ::pwrite(fd_, append_->cutTail.data(), append_->cutTail.size(), append_->cutAt);
        (void)put;
    }
    const int cut = ::ftruncate(fd_, append_->oldSize);
    (void)cut;
    ::fsync(fd_);
}

void TextFile::RaiseOutput(int err)
{
    // A failed write ends the file at once: an append is taken back whole and
    // a replacement dropped, so that no part of either stays behind.
    CloseQuietly();
    RaiseErrno(err);
}

void TextFile::OpenFd(int flags, Mode mode)
{
    if (IsOpen()) Close();
    if (!buf_) buf_ = std::make_unique<char[]>(kBufferSize);
    int fd;
    if (mode == Mode::Input) {
        fd = OpenRegular(path_, O_RDONLY);
    } else if (flags == 0) {
        if (const int err = replacement_.Begin(path_, std::nullopt)) RaiseErrno(err);
        fd = replacement_.Fd();
    } else {
        fd = OpenRegular(path_, flags);
    }
    if (fd < 0) RaiseErrno(errno);
    fd_ = fd;
    mode_ = mode;
    pos_ = len_ = 0;
    end_ = false;
    endsWithLineEnd_ = true;
}

void TextFile::Rewrite() { OpenFd(0, Mode::Output); }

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
    AppendOrigin origin{st.st_size, st.st_size, {}};
    off_t size = st.st_size;
    if (size > 0) {
        const off_t n = size < kCutWindow ? size : kCutWindow;
        char tail[kCutWindow];
        if (const int err = ReadAt(fd_, tail, n, size - n)) fail(err);
        if (const void* z = std::memchr(tail, kEndOfFile, static_cast<std::size_t>(n))) {
            // The cut is made by writing over it and is only final at Close.
            const auto at = static_cast<std::size_t>(static_cast<const char*>(z) - tail);
            origin.cutTail.assign(tail + at, static_cast<std::size_t>(n) - at);
            size = size - n + static_cast<off_t>(at);
            origin.cutAt = size;
        }
        if (size > 0) {
            // The bytes before the end, which may lie before the window after a cut.
            char last[2] = {0, 0};
            const off_t k = size < 2 ? size : 2;
            if (const int err = ReadAt(fd_, last + (2 - k), k, size - k)) fail(err);
            endsWithLineEnd_ = last[1] == '\r' || (last[1] == '\n' && last[0] == '\r');
        }
    }
    if (::lseek(fd_, size, SEEK_SET) < 0) fail(errno);
    append_ = std::move(origin);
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
            if (const int err = WriteAll(fd_, s)) RaiseOutput(err);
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

char* TextFile::Reserve(std::size_t n)
{
    RequireMode(Mode::Output);
    if (n > kBufferSize) return nullptr;
    if (n > kBufferSize - len_) Flush();
    return buf_.get() + len_;
}

void TextFile::Commit(const char* end) { len_ = static_cast<std::size_t>(end - buf_.get()); }

void TextFile::Flush()
{
    if (mode_ != Mode::Output || len_ == 0) return;
    const std::size_t n = len_;
    len_ = 0; // the bytes are lost either way; the failure is raised once
    if (const int err = WriteAll(fd_, {buf_.get(), n})) RaiseOutput(err);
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
    if (replacement_.Active()) {
        fd_ = -1;
        mode_ = Mode::Closed;
        pos_ = len_ = 0;
        if (const int err = replacement_.Commit()) RaiseErrno(err);
        return;
    }
    if (append_) {
        // What a cut removed and nothing wrote over goes; the line must be on
        // disk before the file counts as appended to.
        int err = 0;
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        if (end < 0 || (end < append_->oldSize && ::ftruncate(fd_, end) != 0)) err = errno;
        if (err == 0 && ::fsync(fd_) != 0 && errno != EINVAL) err = errno;
        if (err != 0) RaiseOutput(err);
        append_.reset();
    }
    const int fd = fd_;
    fd_ = -1;
    mode_ = Mode::Closed;
    pos_ = len_ = 0;
    if (::close(fd) != 0 && errno != EINTR) RaiseErrno(errno);
}

bool FileOpensForReading(const std::string& path)
{
    const int fd = OpenRegular(path, O_RDONLY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool FileIsMissing(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}
