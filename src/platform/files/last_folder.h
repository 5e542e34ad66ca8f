#pragma once
// The folder a file dialog last chose a file in, kept across runs in the
// user's settings (ConfigDir()/last_folder: the folder's path, its bytes
// and nothing else).
#include <string>

std::string LastFolderPath();

// The folder kept in the file at path; "" when there is none, or what it
// names is no folder now.
std::string ReadLastFolder(const std::string& path);

// Keeps folder in the file at path, replacing it whole, so that a failed
// write (EInOutError) leaves the old one as it was.
void WriteLastFolder(const std::string& path, const std::string& folder);
