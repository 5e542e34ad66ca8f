#pragma once
// Query files: the editor's whole text, byte for byte.
#include <cstddef>
#include <string>
#include <string_view>

// The largest text the editor takes (bytes, line breaks CR LF); a larger
// file is refused before it reaches the widget.
inline constexpr std::size_t kEditorCapacity = 64u << 20;

// The file's bytes with every lone CR and lone LF turned into CR LF.
// Raises EFOpenError "Cannot open file %s" when the file cannot be opened or
// read, EInvalidOperation when the text would exceed kEditorCapacity.
std::string ReadQueryFile(const std::string& path);

// Replaces the file's content with text exactly, or creates the file. The
// new content goes to a temporary file beside the old one, which is replaced
// only once the new one is complete; where the folder cannot take a
// temporary file the file is written in place. Raises EFCreateError
// "Cannot create file %s".
void WriteQueryFile(const std::string& path, std::string_view text);
