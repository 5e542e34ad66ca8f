#pragma once
// Replacing a file's whole content without losing the old one on a failure:
// the new bytes go to a temporary file beside the target, which takes the
// target's place only once every byte is on disk. Where the file system
// allows, that file has no name until then, so a killed writer leaves none. Symbolic links are
// followed, so the link stays and its target gets the new content; the
// target keeps its mode. Functions return 0 or an errno value.
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

class FileReplacement {
public:
    FileReplacement() = default;
    ~FileReplacement() { Abandon(); }
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Opens the new, empty content for writing. Where the folder takes no
    // temporary file but the file itself may be written, the file is written
    // in place: with reserve given, only once that many bytes are reserved
    // for it (the old bytes stay as they are when they cannot be), otherwise
    // truncated at once. Anything but a regular file is refused (EACCES)
    // without being opened in a way that could block.
    int Begin(const std::string& path, std::optional<off_t> reserve);
    int Fd() const { return fd_; }
    bool Active() const { return fd_ >= 0; }

    // Everything written goes to disk and into place.
    int Commit();
    // Drops the new content; the old file stays as it was. Never fails.
    void Abandon() noexcept;

private:
    int BeginTemp(const struct stat* old);
    int BeginInPlace(int fd, std::optional<off_t> reserve);

    // Where the new content goes until the commit: over the old bytes, a
    // temporary file named beside the target, or one that has no name yet
    // (O_TMPFILE), so that a killed writer leaves nothing behind.
    enum class Kind { InPlace, Named, Unnamed };

    std::string target_;
    std::string dir_, base_; // the target's folder and name
    std::string temp_;       // the temporary file's name, once it has one
    Kind kind_ = Kind::InPlace;
    int fd_ = -1;
};

// path with every symbolic link along the last component followed to what
// it names (which need not exist yet); ELOOP after too many links.
int FollowLinks(const std::string& path, std::string& target);

// Opens an existing path with flags (O_RDONLY, O_RDWR, ...) without ever
// blocking, even on a FIFO, and refuses anything but a regular file: EISDIR
// for a folder, EACCES for the rest. Returns a blocking descriptor, or -1
// with errno set.
int OpenRegular(const std::string& path, int flags);

// Writes every byte, going on after short writes; 0 or the errno that ended it.
int WriteAll(int fd, std::string_view bytes);

// Copies the regular file from to the path to, byte for byte, through a
// FileReplacement: afterwards to holds all of from's bytes, or what it held
// before. from is only read. 0 or an errno value.
int CopyWhole(const std::string& from, const std::string& to);
