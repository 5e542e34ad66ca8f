/*
 * Converts text between UTF-8, UTF-16 and the C library's locale, and tidies its case, blanks and
 * line breaks. Utf8SequenceLength is the one judge of valid UTF-8: IsValidUtf8 and AppendUtf16
 * step through text by the length it gives and stop at its 0. LocaleTextToUtf16, FromUtf16 and
 * AnsiUpperCase use the C library's multibyte functions instead, so their results depend on the
 * locale in force. UseSystemLocale sets that locale and so has to run before them.
 */
#include "platform/text.h"

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <langinfo.h>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <uchar.h>

// The lead byte gives the length and the top bits, then each following byte adds six more. Needs i
// < s.size(); after a 0, cp may hold a partial value.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, char32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else
        return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // min is the smallest value that needs len bytes, which exposes overlong forms: C1 81 yields
    // 0x41, below 0x80, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

void AppendUtf16Unit(std::u16string& out, char32_t cp)
{
    if (cp >= 0x10000) {
        // The 20 bits left after taking off 0x10000 are split in halves: U+1F600 leaves 0xF600,
        // giving D83D and DE00.
        out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
}

} // namespace

bool AppendUtf16(std::u16string& out, std::string_view text)
{
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const std::size_t len = Utf8SequenceLength(text, i, cp);
        if (len == 0) {
            // Zeroed before the shrink, since resize alone would leave the converted units in the
            // buffer past the new end.
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), u'\0');
            out.resize(start);
            return false;
        }
        AppendUtf16Unit(out, cp);
        i += len;
    }
    return true;
}

namespace {

// The code point starting at text[i]; i moves past it.
char32_t NextCodePoint(std::u16string_view text, std::size_t& i)
{
    const char16_t u = text[i++];
    if (u < 0xD800 || u > 0xDFFF) return u;
    if (u <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
        return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i++] - 0xDC00);
    // Only the one unit is consumed, so whatever follows a lone surrogate is read on its own.
    return 0xFFFD;
}

} // namespace

bool LocaleTextToUtf16(std::string_view text, std::u16string& out)
{
    out.clear();
    out.reserve(text.size());
    std::mbstate_t st{};
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = mbrtoc32(&cp, text.data() + i, text.size() - i, &st);
        // mbrtoc32 reports errors as the largest size_t values, so one comparison with the bytes
        // left catches both a bad sequence and one cut short.
        if (len == 0 || len > text.size() - i) { // a NUL, or not a character
            out.clear();
            return false;
        }
        AppendUtf16Unit(out, cp);
        i += len;
    }
    return true;
}

std::string FromUtf16(std::u16string_view text)
{
    std::string out;
    // Three bytes a unit is enough for UTF-8: a surrogate pair takes four bytes for its two units.
    out.reserve(text.size() * 3);
    std::mbstate_t st{};
    char buf[MB_LEN_MAX];
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = c32rtomb(buf, NextCodePoint(text, i), &st);
        if (len == static_cast<std::size_t>(-1)) {
            out += '?';
            // The conversion state is unspecified after a failure, so the next character starts
            // from a fresh one.
            st = std::mbstate_t{};
        } else {
            out.append(buf, len);
        }
    }
    return out;
}

bool IsValidUtf8(std::string_view text)
{
    char32_t cp;
    for (std::size_t i = 0, len = 0; i < text.size(); i += len)
        if ((len = Utf8SequenceLength(text, i, cp)) == 0) return false;
    return true;
}

std::string_view Trimmed(std::string_view s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    // The result points into the caller's bytes and must not outlive them.
    return s.substr(b, e - b);
}

std::string AnsiUpperCase(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    std::mbstate_t st{};
    std::size_t i = 0;
    while (i < s.size()) {
        wchar_t wc;
        const std::size_t len = std::mbrtowc(&wc, s.data() + i, s.size() - i, &st);
        if (len == 0 || len == static_cast<std::size_t>(-1) || len == static_cast<std::size_t>(-2)) {
            // NUL or a byte the locale cannot read: keep it, upper-casing ASCII only
            const char c = s[i];
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
            st = std::mbstate_t{};
            ++i;
            continue;
        }
        char buf[MB_LEN_MAX];
        std::mbstate_t ost{};
        const std::size_t olen = std::wcrtomb(buf, static_cast<wchar_t>(std::towupper(static_cast<wint_t>(wc))), &ost);
        // Where the locale cannot write the upper-case form, the character's original bytes stay.
        if (olen == static_cast<std::size_t>(-1))
            out.append(s.data() + i, len);
        else
            out.append(buf, olen);
        i += len;
    }
    return out;
}

std::string CrLfLineBreaks(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + s.size() / 16 + 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\r') {
            out += "\r\n";
            // Skips the LF of a pair, so that CR CR LF makes two breaks, not three.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string EachLineEndsInCrLf(std::string_view s)
{
    std::string out = CrLfLineBreaks(s);
    if (!s.empty() && s.back() != '\n' && s.back() != '\r') out += "\r\n";
    return out;
}

void UseSystemLocale()
{
    std::setlocale(LC_ALL, "");
    const std::string_view codeset = nl_langinfo(CODESET);
    // The codeset is checked before the next setlocale, which may overwrite the string it points
    // to.
    if (codeset != "ANSI_X3.4-1968" && codeset != "ASCII" && codeset != "US-ASCII") return;
    // Through the environment, since the database driver takes the locale
    // from there again.
    if (const char* all = std::getenv("LC_ALL"); all && *all) {
        ::setenv("LANG", all, 1);
        ::unsetenv("LC_ALL");
    }
    ::setenv("LC_CTYPE", "C.UTF-8", 1);
    // Reads the environment again, as the changed variables do nothing to the C library until
    // then.
    std::setlocale(LC_ALL, "");
}
