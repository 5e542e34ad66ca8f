#include "query_window/query_file.h"

#include <cerrno>

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace {

// Closes the descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

std::string ReadQueryFile(const std::string& path)
{
    auto cannotOpen = [&]() -> EFOpenError { return EFOpenError(Format("Cannot open file %s", {path})); };
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw cannotOpen();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) throw cannotOpen();

    std::string bytes;
    if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kEditorCapacity)
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw cannotOpen();
        }
        if (n == 0) break;
        // Line breaks only grow the text, so reading stops once it is too big.
        if (bytes.size() + static_cast<std::size_t>(n) > kEditorCapacity) throw EInvalidOperation("Text too large for the editor");
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    std::string text = CrLfLineBreaks(bytes);
    if (text.size() > kEditorCapacity) throw EInvalidOperation("Text too large for the editor");
    return text;
}

void WriteQueryFile(const std::string& path, std::string_view text)
{
    auto cannotCreate = [&]() -> EFCreateError { return EFCreateError(Format("Cannot create file %s", {path})); };
    const QString name = QFile::decodeName(QByteArray(path.data(), static_cast<qsizetype>(path.size())));
    const auto size = static_cast<qint64>(text.size());

    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A device or pipe is written to, never replaced; a folder fails here.
        QFile f(name);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text.data(), size) != size || !f.flush())
            throw cannotCreate();
        return;
    }
    // QSaveFile refuses an existing file that is not writable, so a
    // read-only file is not replaced through its folder.
    QSaveFile f(name);
    f.setDirectWriteFallback(true);
    if (!f.open(QIODevice::WriteOnly)) throw cannotCreate();
    if (f.write(text.data(), size) != size) {
        f.cancelWriting();
        throw cannotCreate();
    }
    if (!f.commit()) throw cannotCreate();
}
