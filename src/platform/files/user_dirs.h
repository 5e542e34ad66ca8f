#pragma once
// The user's folders by the XDG base-directory rules, and making them.
#include <string>

struct stat;

// $HOME when it is an absolute path, else the account's home folder.
std::string HomeDir();

// The folder the variable names when it is an absolute path (the rules
// ignore a relative one), else HOME/fallback: for example
// XdgDir("XDG_DATA_HOME", ".local/share").
std::string XdgDir(const char* variable, const char* fallback);

// The program's folder of the user's settings: $XDG_CONFIG_HOME/velmora.
std::string ConfigDir();

// The folder of path ("." for a bare name).
std::string DirOf(const std::string& path);

// mkdir -p with mode 0700 for what it makes; a failure raises EInOutError.
void MakeDirs(const std::string& dir);

// Why a file that decides whom the password goes to may not be trusted, as
// the end of "... is refused: ": "" when it (if it exists) and its folder
// may be changed by no one but the user (or root) and it is a regular file,
// not a link. Nothing is opened, so a FIFO is never waited for.
std::string UntrustedFileReason(const std::string& path);
// The same for what the status describes (an opened file), named what.
std::string UntrustedOwnerOrMode(const struct stat& st, const std::string& what);
