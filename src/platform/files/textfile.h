#pragma once
// The runtime's text files over POSIX I/O, buffered. Every operation that
// fails raises EInOutError with the runtime's code. Reading: CR ends a line
// (CR LF once), a bare LF stays in the line, the first byte 26 ends the file.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/files/replacement.h"

class TextFile {
public:
    TextFile() = default;
    explicit TextFile(std::string path) : path_(std::move(path)) {}
    ~TextFile(); // closes, never throws
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    void Assign(std::string path) { path_ = std::move(path); }
    const std::string& Path() const { return path_; }

    // Create or replace, for writing. The new content takes the old one's
    // place at Close; until then, and when anything fails, the old file
    // stays as it was.
    void Rewrite();
    void Reset(); // open for reading
    // Open for appending (read and write access); cuts at a byte 26 in the
    // last 128 bytes. Everything appended is on disk after Close; a failure,
    // or an append never closed, leaves the file exactly as it was.
    void Append();

    std::string ReadLn();
    bool Eof();
    void Write(std::string_view s);
    void WriteLn(std::string_view s); // s, then CR LF
    // Room for n bytes written straight into the buffer (flushed first when
    // it has less), or null when n is more than the buffer holds. Commit
    // takes what was written there, up to end.
    char* Reserve(std::size_t n);
    void Commit(const char* end);
    // Buffered bytes go out; Close does this too and reports what fails.
    void Flush();
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // After Append: false when the file's last line has no line end yet
    // (its last byte is not a CR, nor an LF right behind a CR).
    bool EndsWithLineEnd() const { return endsWithLineEnd_; }

    static constexpr std::size_t kBufferSize = 64 * 1024;

private:
    enum class Mode { Closed, Input, Output };

    void OpenFd(int flags, Mode mode);
    void RequireMode(Mode mode) const;
    bool Fill(); // false at the physical end
    void CloseQuietly() noexcept;
    void UndoAppend() noexcept;
    [[noreturn]] void RaiseOutput(int err);

    // What an append must put back on a failure.
    struct AppendOrigin {
        off_t oldSize;
        off_t cutAt;         // where a byte 26 was cut, oldSize without a cut
        std::string cutTail; // the bytes from there on
    };

    std::string path_;
    int fd_ = -1;
    Mode mode_ = Mode::Closed;
    std::unique_ptr<char[]> buf_;
    std::size_t pos_ = 0; // input: next byte to read
    std::size_t len_ = 0; // input: bytes in the buffer; output: bytes waiting
    bool end_ = false;    // input: physical end or a byte 26 reached
    bool endsWithLineEnd_ = true;
    FileReplacement replacement_;
    std::optional<AppendOrigin> append_;
};

// Opens path read-only (others may go on reading and writing), closes it at
// once; true when that worked. Only a regular file opens. Raises nothing.
bool FileOpensForReading(const std::string& path);

// True only when nothing stands at path (the system says it does not exist);
// a file that is there but cannot be looked at is not missing.
bool FileIsMissing(const std::string& path);
