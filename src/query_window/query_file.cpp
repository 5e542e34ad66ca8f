/*
 * Reads query files into the form the editor takes and writes the editor's text back. Reading goes
 * in blocks, converts the line breaks at the end and holds the size to kEditorCapacity before and
 * after that; writing goes through a file replacement. Failures leave both functions as
 * exceptions.
 */
#include "query_window/query_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exceptions.h"
#include "platform/files/replacement.h"
#include "platform/files/unique_fd.h"
#include "platform/text.h"

std::string ReadQueryFile(const std::string& path)
{
    auto cannotOpen = [&]() -> EFOpenError { return EFOpenError(Format("Cannot open file %s", {path})); };
    // A FIFO or device would block or never end: only regular files load.
    const UniqueFd fd(OpenRegular(path, O_RDONLY));
    if (fd.get() < 0) throw cannotOpen();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw cannotOpen();

    std::string bytes;
    // The size only saves reallocations. The file may still grow while it is read, so the loop
    // does its own counting.
    if (static_cast<std::size_t>(st.st_size) <= kEditorCapacity) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before it delivered anything; it is simply repeated.
            if (errno == EINTR) continue;
            throw cannotOpen();
        }
        if (n == 0) break;
        // Line breaks only grow the text, so reading stops once it is too big.
        if (bytes.size() + static_cast<std::size_t>(n) > kEditorCapacity)
            throw EInvalidOperation("Text too large for the editor");
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    std::string text = CrLfLineBreaks(bytes);
    // Checked again because each lone break gains a byte: 40 MiB of bare LF pass the loop's limit
    // of 64 MiB but come to 80 MiB here.
    if (text.size() > kEditorCapacity) throw EInvalidOperation("Text too large for the editor");
    return text;
}

void WriteQueryFile(const std::string& path, std::string_view text)
{
    FileReplacement file;
    // Each step runs only when the one before returned 0, so a text that was not written
    // completely is never committed.
    if (file.Begin(path, static_cast<off_t>(text.size())) != 0 || WriteAll(file.Fd(), text) != 0 || file.Commit() != 0)
        throw EFCreateError(Format("Cannot create file %s", {path}));
}
