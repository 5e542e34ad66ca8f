#pragma once
// The user's folders by the XDG base-directory rules, and making them.
#include <string>

// $HOME when it is an absolute path, else the account's home folder.
std::string HomeDir();

// The folder the variable names when it is an absolute path (the rules
// ignore a relative one), else HOME/fallback: for example
// XdgDir("XDG_DATA_HOME", ".local/share").
std::string XdgDir(const char* variable, const char* fallback);

// The folder of path ("." for a bare name).
std::string DirOf(const std::string& path);

// mkdir -p with mode 0700 for what it makes; a failure raises EInOutError.
void MakeDirs(const std::string& dir);
