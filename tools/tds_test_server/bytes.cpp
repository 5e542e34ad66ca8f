/*
 * Converts text between UTF-8 and UTF-16LE for TDS streams and writes strings that carry their
 * length in front. Both directions go one code point at a time, and broken input becomes U+FFFD
 * instead of an error. Writing and counting share nextCodePoint, so utf16Length agrees with what
 * putUtf16 appends. The counted forms reserve the length bytes, append the text, then go back to
 * fill in the length.
 */
#include "bytes.h"

namespace tds {
namespace {

// Decodes one code point from UTF-8 at s[i]; advances i. Returns U+FFFD on bad input.
inline uint32_t nextCodePoint(std::string_view s, size_t& i)
{
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int n = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 1;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 2;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 3;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // The last continuation byte would sit at i + n. A sequence cut off by the end uses up one
    // byte, so E2 82 at the end gives two U+FFFD.
    if (i + n >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= n; ++k) {
        auto cc = static_cast<uint8_t>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += n + 1;
    // Overlong forms, surrogates and values past U+10FFFF are refused after i has passed the whole
    // sequence, so C0 80 gives a single U+FFFD.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

inline void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

size_t putUtf16(Bytes& b, std::string_view s)
{
    size_t start = b.size();
    // Pure ASCII is the common case: widen directly.
    b.resize(start + s.size() * 2);
    char* out = b.data() + start;
    size_t i = 0;
    for (; i < s.size() && static_cast<uint8_t>(s[i]) < 0x80; ++i) {
        out[2 * i] = s[i];
        out[2 * i + 1] = 0;
    }
    if (i == s.size()) return s.size();
    // Drop the part widened in advance but not filled; the rest is appended unit by unit behind
    // the ASCII prefix.
    b.resize(start + i * 2);
    size_t units = i;
    while (i < s.size()) {
        uint32_t cp = nextCodePoint(s, i);
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper ten bits give D83D, the lower ten DE00.
            cp -= 0x10000;
            putU16(b, static_cast<uint16_t>(0xD800 | (cp >> 10)));
            putU16(b, static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
            units += 2;
        } else {
            putU16(b, static_cast<uint16_t>(cp));
            ++units;
        }
    }
    return units;
}

size_t utf16Length(std::string_view s)
{
    size_t units = 0;
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<uint8_t>(s[i]) < 0x80) {
            ++i;
            ++units;
            continue;
        }
        units += nextCodePoint(s, i) >= 0x10000 ? 2 : 1;
    }
    return units;
}

std::string fromUtf16(std::string_view u)
{
    std::string out;
    out.reserve(u.size() / 2);
    // An odd byte at the end is ignored.
    size_t n = u.size() / 2;
    auto unit = [&](size_t k) {
        return static_cast<uint16_t>(static_cast<uint8_t>(u[2 * k]) | (static_cast<uint8_t>(u[2 * k + 1]) << 8));
    };
    for (size_t k = 0; k < n; ++k) {
        uint32_t c = unit(k);
        if (c >= 0xD800 && c <= 0xDBFF && k + 1 < n) {
            uint32_t d = unit(k + 1);
            if (d >= 0xDC00 && d <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                ++k;
                continue;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        appendUtf8(out, c);
    }
    return out;
}

namespace {

// A length (in characters, lenBytes wide) followed by UTF-16LE, cut at the limit.
void putCountedUtf16(Bytes& b, std::string_view utf8, int lenBytes, size_t limit)
{
    // Kept as an offset, not a pointer, because putUtf16 may move the buffer when it grows.
    size_t at = b.size();
    b.append(static_cast<size_t>(lenBytes), '\0');
    size_t n = putUtf16(b, utf8);
    if (n > limit) {
        // The text is written whole and then cut: 300 letters with a limit of 255 leave one length
        // byte holding 255 and 510 bytes of text.
        b.resize(at + lenBytes + limit * 2);
        n = limit;
    }
    for (int i = 0; i < lenBytes; ++i) b[at + i] = static_cast<char>(n >> (8 * i));
}

} // namespace

void putBVarchar(Bytes& b, std::string_view utf8) { putCountedUtf16(b, utf8, 1, 255); }

void putUsVarchar(Bytes& b, std::string_view utf8) { putCountedUtf16(b, utf8, 2, 65535); }

} // namespace tds
