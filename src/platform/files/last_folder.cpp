#include "platform/files/last_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/exceptions.h"
#include "platform/files/replacement.h"
#include "platform/files/unique_fd.h"
#include "platform/files/user_dirs.h"

std::string LastFolderPath() { return ConfigDir() + "/last_folder"; }

std::string ReadLastFolder(const std::string& path)
{
    const UniqueFd fd(OpenRegular(path, O_RDONLY));
    if (fd.get() < 0) return {};
    // A path longer than any folder's is not one.
    std::string folder(PATH_MAX + 1, '\0');
    std::size_t got = 0;
    while (got < folder.size()) {
        const ssize_t n = ::read(fd.get(), folder.data() + got, folder.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    folder.resize(got);
    struct stat st {};
    if (got == 0 || got > PATH_MAX || folder[0] != '/' || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return folder;
}

void WriteLastFolder(const std::string& path, const std::string& folder)
{
    MakeDirs(DirOf(path));
    // The bytes are reserved first, so that where the file is written in
    // place a full disk still leaves the old folder.
    FileReplacement file;
    int err = file.Begin(path, static_cast<off_t>(folder.size()));
    if (!err) err = WriteAll(file.Fd(), folder);
    if (!err) err = file.Commit();
    if (err) throw EInOutError(InOutCodeFromErrno(err));
}
