#pragma once
// The runtime's text files over POSIX I/O, buffered. Every operation that
// fails raises EInOutError with the runtime's code. Reading: CR ends a line
// (CR LF once), a bare LF stays in the line, the first byte 26 ends the file.
#include <string>
#include <string_view>

class TextFile {
public:
    TextFile() = default;
    explicit TextFile(std::string path) : path_(std::move(path)) {}
    ~TextFile(); // closes, never throws
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    void Assign(std::string path) { path_ = std::move(path); }
    const std::string& Path() const { return path_; }

    void Rewrite(); // create or truncate, for writing
    void Reset();   // open for reading
    void Append();  // open for appending (read and write access); cuts at a byte 26 in the last 128 bytes

    std::string ReadLn();
    bool Eof();
    void Write(std::string_view s);
    void WriteLn(std::string_view s); // s, then CR LF
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

private:
    std::string path_;
    int fd_ = -1;
    // implementation-defined buffer state lives in the .cpp
};

// Opens path read-only (others may go on reading and writing), closes it at
// once; true when that worked. Raises nothing.
bool FileOpensForReading(const std::string& path);
