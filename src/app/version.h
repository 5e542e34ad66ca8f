#pragma once
// The program's version information (Linux has no version resource; these
// are kept as the program's metadata and shown by --version).
namespace version {
inline constexpr const char* FileVersion = "1.0.0.0";
inline constexpr const char* ProductVersion = "1.0.0.0";
inline constexpr const char* ProductName = "Velmora";
inline constexpr const char* FileDescription = "Velmora To MS SQL Server";
inline constexpr const char* OriginalFilename = "Velmora.exe";
inline constexpr const char* Comments = "BDE Needed";
} // namespace version
