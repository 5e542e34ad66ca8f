#pragma once
// The certificates the user trusted, one line per server and port:
//   127.0.0.1,1433 SHA256:AB:CD:...
// in $XDG_CONFIG_HOME/velmora/known_servers (default ~/.config/velmora/),
// mode 0600. Never a user name or a password.
#include <optional>
#include <string>

std::string KnownServersPath();

// The line that pins fingerprint for key.
std::string KnownServerLine(const std::string& key, const std::string& fingerprint);

// The fingerprint pinned for key; none when the file or the line is missing.
// The file is refused with EDatabaseError naming it when it, or its folder,
// may be changed by others than the user (or root), is owned by another
// user, is a symbolic link or no regular file, or cannot be read: a pin
// decides who gets the password, and asking again would let a changed
// certificate in.
std::optional<std::string> FindKnownServer(const std::string& path, const std::string& key);

// Adds the line through a new file that replaces the old one only once it
// is complete on disk; on any failure (full disk, read-only folder) the old
// file stays as it was and EInOutError is raised. A file FindKnownServer
// refuses is not written: EDatabaseError saying why (the caller names it).
void AddKnownServer(const std::string& path, const std::string& key, const std::string& fingerprint);
