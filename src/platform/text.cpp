#include "platform/text.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <langinfo.h>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include <QStringDecoder>

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, char32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) { cp = b0; return 1; }
    std::size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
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

} // namespace

QString ToQ(std::string_view bytes)
{
    // Valid text (nearly always) takes the toolkit's fast decoder; a leading
    // byte order mark is a character like any other.
    if (IsValidUtf8(bytes)) {
        QStringDecoder utf8(QStringConverter::Utf8,
                            QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
        return utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    }
    QString out;
    out.reserve(static_cast<qsizetype>(bytes.size()));
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        const std::size_t len = Utf8SequenceLength(bytes, i, cp);
        if (len == 0) {
            out += QChar(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[i])));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string FromQ(const QString& text)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(text.size()));
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
            AppendUtf8(out, QChar::surrogateToUcs4(u, text[i + 1].unicode()));
            ++i;
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            out += static_cast<char>(u - 0xDC00); // an escaped raw byte
        } else if (QChar::isSurrogate(u)) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

bool AppendUtf16(std::u16string& out, std::string_view text)
{
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const std::size_t len = Utf8SequenceLength(text, i, cp);
        if (len == 0) {
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), u'\0');
            out.resize(start);
            return false;
        }
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(QChar::highSurrogate(cp));
            out += static_cast<char16_t>(QChar::lowSurrogate(cp));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return true;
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
        if (olen == static_cast<std::size_t>(-1)) out.append(s.data() + i, len);
        else out.append(buf, olen);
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
    if (codeset != "ANSI_X3.4-1968" && codeset != "ASCII" && codeset != "US-ASCII") return;
    // Through the environment, since the database driver takes the locale
    // from there again.
    if (const char* all = std::getenv("LC_ALL"); all && *all) {
        ::setenv("LANG", all, 1);
        ::unsetenv("LC_ALL");
    }
    ::setenv("LC_CTYPE", "C.UTF-8", 1);
    std::setlocale(LC_ALL, "");
}
