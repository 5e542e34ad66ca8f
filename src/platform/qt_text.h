#pragma once
// The widgets' edge of program text (platform/text.h): bytes that are not
// valid UTF-8 cross it as lone surrogates U+DC80+byte, so that they come
// back unchanged.
#include <QString>
#include <string>
#include <string_view>

QString ToQ(std::string_view bytes);
std::string FromQ(const QString& text);
// The same appended to out: at most 3 bytes for each UTF-16 unit, so that
// with that much room reserved nothing is moved (for a secret).
void AppendFromQ(std::string& out, const QString& text);
