#pragma once
// Program text is bytes in the system's code page (UTF-8 here). QString only
// at a widget's edge (platform/qt_text.h); this header stays free of Qt, so
// that the engine can use it.
#include <cstddef>
#include <string>
#include <string_view>

// Length of the valid UTF-8 sequence at s[i] (its code point in cp), or 0
// when it is not one: overlong forms, surrogates and values past U+10FFFF are
// not.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, char32_t& cp);
void AppendUtf8(std::string& out, char32_t cp);

// Appends the UTF-8 text to out as UTF-16; false (out unchanged) when text is
// not valid UTF-8. Reserve text.size() more units first and nothing is moved,
// so that a secret leaves no copy behind.
bool AppendUtf16(std::u16string& out, std::string_view text);
// Program text (the C library's locale) as UTF-16; false (out left empty)
// when it holds a byte sequence that is not a character there.
bool LocaleTextToUtf16(std::string_view text, std::u16string& out);
// UTF-16 as program text, in the C library's locale: a character the locale
// cannot write becomes '?', a lone surrogate U+FFFD (or '?').
std::string FromUtf16(std::u16string_view text);
bool IsValidUtf8(std::string_view text);

// Leading and trailing bytes of code 32 or below removed; bytes above 127 stay.
std::string_view Trimmed(std::string_view s);

// Upper case by the C library's locale (multibyte aware); invalid sequences
// are left as they are.
std::string AnsiUpperCase(std::string_view s);

// Every lone CR and lone LF becomes CR LF; a CR LF pair stays one break.
std::string CrLfLineBreaks(std::string_view s);

// Splits at CR LF, lone CR and lone LF, and gives every line a CR LF, the last
// one included (an empty text stays empty).
std::string EachLineEndsInCrLf(std::string_view s);

// Takes the system locale for the C library. A locale whose character set is
// 7-bit ASCII (the bare C locale) becomes C.UTF-8 for characters, so that the
// code page is the UTF-8 the toolkit assumes and no character is lost.
void UseSystemLocale();
