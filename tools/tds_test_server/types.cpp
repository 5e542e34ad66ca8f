/*
 * Turns SQLite values into the column bytes of TDS replies. A type comes from a declared name
 * through typeFromDeclared or from a value through typeFromValue; putTypeInfo then describes it
 * and putValue writes each cell in the matching layout, so the two have to change together. A cell
 * that does not fit its type ends in a thrown SqlError. ColumnEncoder carries the state of one
 * column from value to value, and prepareEncoder must have run on it before putValue meets a char
 * or text column. Dates are counted in days from 0001-01-01 and times in ticks of 100 ns.
 */
#include "types.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iconv.h>
#include <sqlite3.h>
#include <vector>

namespace tds {

namespace {

// Upper-cases and reduces each run of white space to one blank, so "  double   precision " becomes
// "DOUBLE PRECISION" and can be compared with the tables below.
std::string upperTrim(std::string_view s)
{
    std::string out;
    bool space = false;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // A blank is only remembered here and written before the next visible character.
            // Leading white space finds out empty and trailing white space is never followed by
            // anything, so both vanish.
            space = !out.empty();
            continue;
        }
        if (space) {
            out.push_back(' ');
            space = false;
        }
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// One row of the table that collationByName searches; prefix is compared with an upper-cased name
// and must be written that way.
struct CollationFamily {
    const char* prefix;
    // Has to fit in 20 bits, because collationByName puts the comparison flags from bit 20 up. The
    // widest entry, 0x10407, needs 17.
    uint32_t lcid;
    const char* charset;
};

// Windows collation families: LCID and code page (enough for common tests).
const CollationFamily kFamilies[] = {
    {"LATIN1_GENERAL", 0x0409, "CP1252"},
    {"CYRILLIC_GENERAL", 0x0419, "CP1251"},
    {"UKRAINIAN", 0x0422, "CP1251"},
    {"GREEK", 0x0408, "CP1253"},
    {"TURKISH", 0x041F, "CP1254"},
    {"HEBREW", 0x040D, "CP1255"},
    {"ARABIC", 0x0401, "CP1256"},
    {"POLISH", 0x0415, "CP1250"},
    {"CZECH", 0x0405, "CP1250"},
    {"HUNGARIAN", 0x040E, "CP1250"},
    {"ESTONIAN", 0x0425, "CP1257"},
    {"LITHUANIAN", 0x0427, "CP1257"},
    {"LATVIAN", 0x0426, "CP1257"},
    {"VIETNAMESE", 0x042A, "CP1258"},
    {"THAI", 0x041E, "CP874"},
    {"JAPANESE", 0x0411, "CP932"},
    {"CHINESE_PRC", 0x0804, "CP936"},
    {"KOREAN_WANSUNG", 0x0412, "CP949"},
    {"CHINESE_TAIWAN_STROKE", 0x0404, "CP950"},
    {"FRENCH", 0x040C, "CP1252"},
    {"MODERN_SPANISH", 0x0C0A, "CP1252"},
    {"FINNISH_SWEDISH", 0x040B, "CP1252"},
    {"DANISH_NORWEGIAN", 0x0406, "CP1252"},
    {"GERMAN_PHONEBOOK", 0x10407, "CP1252"},
};

// Builds the error for a cell that cannot become type t and never returns. The text 'abc' for an
// int column gives "Conversion failed when converting the nvarchar value 'abc' to data type int.";
// a blob's bytes are left out of the message.
[[noreturn]] void conversionFailed(const ColumnType& t, const Cell& c)
{
    std::string v;
    if (c.type == SQLITE_TEXT)
        v = std::string(c.bytes);
    else if (c.type == SQLITE_INTEGER)
        v = std::to_string(c.i);
    else if (c.type == SQLITE_FLOAT)
        v = std::to_string(c.d);
    const char* from = c.type == SQLITE_BLOB ? "varbinary" : "nvarchar";
    // The date and time kinds share one error number and a message without the value or the type
    // name.
    if (t.kind == Kind::Date || t.kind == Kind::DateTime || t.kind == Kind::DateTime2 || t.kind == Kind::Time ||
        t.kind == Kind::DateTimeOffset)
        throw SqlError{241, 16, 1, "Conversion failed when converting date and/or time from character string."};
    throw SqlError{245, 16, 1,
                   std::string("Conversion failed when converting the ") + from + " value '" + v + "' to data type " +
                       t.name() + "."};
}

// For a value that was understood but lies outside the range of t; conversionFailed is for one
// that could not be read.
[[noreturn]] void overflow(const ColumnType& t)
{
    throw SqlError{8115, 16, 2, "Arithmetic overflow error converting expression to data type " + t.name() + "."};
}

[[noreturn]] void truncated() { throw SqlError{8152, 16, 14, "String or binary data would be truncated."}; }

inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's bytes, so it lives no longer than they do.
std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// to_chars without a precision gives the shortest text that reads back as the same double. Large
// values may come out with an exponent, such as "1e+20", which parseDecimal accepts.
std::string realText(double d)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    // to_chars writes no terminating NUL, so the length has to come from r.ptr.
    return std::string(buf, r.ptr);
}

// A number that is the whole text (blanks and a leading '+' allowed).
template <typename T>
bool parseWhole(std::string_view s, T& out)
{
    s = trimmed(s);
    // from_chars takes a leading '-' but refuses '+' and white space, so both are removed first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // Comparing with the end of the text refuses a number with something after it, such as
    // "12abc". With an integer T it also refuses "1.5" and "1e3".
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

// Integer value of a cell, for the integer kinds.
bool cellToInt(const Cell& c, int64_t& out)
{
    switch (c.type) {
    case SQLITE_INTEGER: out = c.i; return true;
    case SQLITE_FLOAT:
        if (!(c.d > -9.3e18 && c.d < 9.3e18)) return false;
        // The cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2. Text is stricter, since "2.9"
        // does not parse as an integer at all.
        out = static_cast<int64_t>(c.d);
        return true;
    case SQLITE_TEXT: return parseWhole(c.bytes, out);
    // NULL and blobs have no integer value; putInt and putBit report the false as a failed
    // conversion.
    default: return false;
    }
}

bool cellToDouble(const Cell& c, double& out)
{
    switch (c.type) {
    // Integers beyond 2^53 may be rounded here, as a double has 53 bits of precision.
    case SQLITE_INTEGER: out = static_cast<double>(c.i); return true;
    case SQLITE_FLOAT: out = c.d; return true;
    case SQLITE_TEXT: return parseWhole(c.bytes, out);
    default: return false;
    }
}

using u128 = unsigned __int128;

u128 pow10(int n)
{
    // The result is exact up to n = 38, the largest power of ten that fits in 128 bits. Zero or a
    // negative n gives 1.
    u128 v = 1;
    while (n-- > 0) v *= 10;
    return v;
}

// Parses a decimal text ("-12.345", "1e3") to a magnitude scaled by 10^scale,
// rounding half away from zero. False when it is not a number or too large.
bool parseDecimal(std::string_view s, int scale, bool& neg, u128& mag)
{
    // Works on the digits as text, so no binary rounding creeps in. "-12.345" at scale 2 collects
    // "12345" with the point after 2 digits, so shift is 0 - 3 + 2 = -1; the last digit, 5, is
    // dropped and rounds 1234 up to 1235, with neg set.
    s = trimmed(s);
    neg = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    std::string digits;
    // How many digits stand before the point, or -1 while none has been seen. A second point ends
    // the loop and is then refused as trailing text.
    int pointPos = -1;
    size_t i = 0;
    for (; i < s.size(); ++i) {
        char ch = s[i];
        if (ch >= '0' && ch <= '9')
            digits.push_back(ch);
        else if (ch == '.' && pointPos < 0)
            pointPos = static_cast<int>(digits.size());
        else
            break;
    }
    // Refuses an empty text, a lone sign and a lone point, while ".5" and "5." pass.
    if (digits.empty()) return false;
    int exp = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // from_chars does not accept a '+', so one after the 'e' is stepped over, as in "1e+20".
        // The limit of 400 either way keeps the sum for shift small.
        auto r = std::from_chars(s.data() + i + 1 + (s.size() > i + 1 && s[i + 1] == '+'), s.data() + s.size(), exp);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size() || exp > 400 || exp < -400) return false;
    } else if (i != s.size()) {
        return false;
    }
    if (pointPos < 0) pointPos = static_cast<int>(digits.size());
    // value = digits * 10^(exp - (len - pointPos)); we want value * 10^scale
    int shift = exp - (static_cast<int>(digits.size()) - pointPos) + scale;
    // strip leading zeros so that the length check is meaningful
    size_t lead = 0;
    while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
    // This does not disturb shift, which counts places from the right end. One digit stays, so
    // that zero is still "0".
    digits.erase(0, lead);
    bool roundUp = false;
    if (shift < 0) {
        int drop = -shift;
        // Dropping more places than there are digits leaves less than a tenth of a unit, which
        // cannot round up. "0.0004" at scale 2 has the digit "4" and drops 2, so it gives 0.
        if (drop > static_cast<int>(digits.size())) {
            digits = "0";
        } else {
            // The first dropped digit alone decides, which is enough for rounding half away from
            // zero on a magnitude.
            roundUp = digits[digits.size() - drop] >= '5';
            digits.resize(digits.size() - drop);
            if (digits.empty()) digits = "0";
        }
        shift = 0;
    }
    if (digits.size() + shift > 38 + 1) return false;
    mag = 0;
    for (char ch : digits) mag = mag * 10 + static_cast<unsigned>(ch - '0');
    mag *= pow10(shift);
    if (roundUp) mag += 1;
    return true;
}

// Gives sign and magnitude at the wanted scale for each cell type that can hold a number. The
// false does not say why it failed; decimalOf picks the error.
bool cellToDecimal(const Cell& c, int scale, bool& neg, u128& mag)
{
    switch (c.type) {
    case SQLITE_INTEGER: {
        neg = c.i < 0;
        // Negating as unsigned gives the right magnitude for the smallest int64_t too, whose
        // positive counterpart does not fit in the signed type.
        uint64_t a = neg ? 0 - static_cast<uint64_t>(c.i) : static_cast<uint64_t>(c.i);
        // An int64_t magnitude stays below 10^19, so times 10^19 it still fits in 128 bits. Larger
        // scales go through parseDecimal, which checks the number of digits; zero needs no check.
        if (scale > 19 && a != 0) return parseDecimal(std::to_string(c.i), scale, neg, mag);
        mag = static_cast<u128>(a) * pow10(scale);
        return true;
    }
    case SQLITE_FLOAT: {
        // Infinity and NaN have no digits; decimalOf turns this false into an overflow error.
        if (!std::isfinite(c.d)) return false;
        // Fast path: a value that is whole at this scale and well inside a double's
        // exact range (the common case for stored decimals).
        if (scale <= 15) {
            double scaled = c.d * static_cast<double>(pow10(scale));
            if (std::fabs(scaled) < 1e15) {
                double whole = std::nearbyint(scaled);
                // 12.34 at scale 2 scales to 1234 within the tolerance and is done. 12.345 scales
                // to about 1234.5, fails the test and goes through its text, where the half rounds
                // up to 1235.
                if (std::fabs(scaled - whole) < 1e-6) {
                    neg = whole < 0;
                    mag = static_cast<u128>(static_cast<uint64_t>(std::fabs(whole)));
                    return true;
                }
            }
        }
        // The shortest text that reads back as the double: SQLite keeps
        // decimals as REAL, and this gives back the digits that were stored.
        return parseDecimal(realText(c.d), scale, neg, mag);
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: // an exact decimal (kDecimalSubtype)
        return parseDecimal(c.bytes, scale, neg, mag);
    default: return false;
    }
}

// Length of a decimal on the wire: a sign byte and a magnitude of 4, 8, 12 or 16 bytes. Each limit
// is the most digits sure to fit, for example 999999999 in 32 bits and any 19 digits in 64.
int decimalBytes(int precision)
{
    if (precision <= 9) return 5;
    if (precision <= 19) return 9;
    if (precision <= 28) return 13;
    return 17;
}

// The precision and scale SQL Server gives a decimal literal: all its
// digits but leading zeros, and those after the point.
bool literalDecimalType(std::string_view s, ColumnType& t)
{
    // "-0012.50" leaves "12" and "50", so it becomes numeric(4,2). An exponent is refused by the
    // digit check below, and t stays untouched when the result is false.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    const size_t point = s.find('.');
    std::string_view whole = s.substr(0, point);
    const std::string_view frac = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
    if (whole.find_first_not_of("0123456789") != std::string_view::npos ||
        frac.find_first_not_of("0123456789") != std::string_view::npos || whole.size() + frac.size() == 0)
        return false;
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
    // The minimum of one covers a plain "0", whose only digit is stripped as a leading zero: it
    // becomes numeric(1,0).
    const size_t digits = std::max<size_t>(whole.size() + frac.size(), 1);
    if (digits > 38) return false;
    t.kind = Kind::Decimal;
    t.numeric = true;
    t.precision = static_cast<int>(digits);
    t.scale = static_cast<int>(frac.size());
    t.size = decimalBytes(t.precision);
    return true;
}

// The bytes that hold a whole day of units: 8640000 hundredths of a second fit in 3, 864000000
// units at scale 4 fit in 4, and 864000000000 ticks at scale 7 need 5.
int timeBytes(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Day 693595 in this code's count, the base that datetime and smalldatetime are stored against.
const int64_t kDays1900 = daysFromCivil(1900, 1, 1);

// Gives the 16 bytes in wire order. A blob of 16 bytes is taken as it is, while text is reordered:
// "00112233-4455-6677-..." starts 33 22 11 00 55 44 77 66.
bool parseGuid(const Cell& c, unsigned char out[16])
{
    if (c.type == SQLITE_BLOB && c.bytes.size() == 16) {
        std::memcpy(out, c.bytes.data(), 16);
        return true;
    }
    if (c.type != SQLITE_TEXT) return false;
    auto s = trimmed(c.bytes);
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    unsigned char raw[16];
    int k = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '-') continue;
        auto hex = [](char h) -> int {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
            return -1;
        };
        int hi = hex(s[i]), lo = i + 1 < s.size() ? hex(s[i + 1]) : -1;
        if (hi < 0 || lo < 0) return false;
        raw[k++] = static_cast<unsigned char>(hi * 16 + lo);
        ++i;
    }
    // The first three groups go little-endian.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) out[i] = raw[order[i]];
    return true;
}

// Text form of a non-text cell in a character column.
std::string_view cellText(const Cell& c, std::string& scratch)
{
    // For numbers the result points into scratch, for the other types into the cell's own bytes,
    // so both have to outlive its use and the next call with the same scratch ends it.
    switch (c.type) {
    case SQLITE_INTEGER: scratch = std::to_string(c.i); return scratch;
    case SQLITE_FLOAT: scratch = realText(c.d); return scratch;
    default: return c.bytes;
    }
}

// Cuts UTF-8 so that it holds at most maxBytes bytes, on a character boundary.
std::string_view cutUtf8(std::string_view s, size_t maxBytes)
{
    if (s.size() <= maxBytes) return s;
    // s[n] is the first byte to be left out. While it is a continuation byte the cut would split a
    // character, so n moves back: "aé" is 3 bytes, and a cut at 2 gives "a".
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

void putPlpHeader(Bytes& b, uint64_t total) { putU64(b, total); }

void putPlpChunked(Bytes& b, std::string_view data)
{
    putPlpHeader(b, data.size());
    // An empty value gets no chunk, because a chunk length of zero is already the terminator that
    // follows.
    if (!data.empty()) {
        putU32(b, static_cast<uint32_t>(data.size()));
        b.append(data);
    }
    putU32(b, 0);
}

// The same pointer goes out with each text, ntext and image value that is not NULL.
const char kTextPointer[16] = {'V', 'e', 'l', 'm', 'o', 'r', 'a', 'T', 'e', 'x', 't', 'P', 't', 'r', 0, 0};

// NULL of a variable-length type: no text pointer, PLP NULL, or 0xFFFF.
void putNullVariable(Bytes& b, bool legacyText, bool lob)
{
    if (legacyText)
        putU8(b, 0);
    else if (lob)
        putU64(b, ~uint64_t(0));
    else
        putU16(b, 0xFFFF);
}

// The length has to stay the last field: putNText writes 0 here first and later overwrites the
// four bytes just before the data.
void putTextHeader(Bytes& b, uint32_t len)
{
    putU8(b, 16);
    b.append(kTextPointer, 16);
    putU64(b, 0); // timestamp
    putU32(b, len);
}

} // namespace

Collation defaultCollation() { return Collation{}; }

// Looks up a collation by name regardless of case. The output is written only when the name is
// recognised, so a caller's earlier value survives a false.
bool collationByName(std::string_view rawName, Collation& out)
{
    std::string n = upperTrim(rawName);
    if (startsWith(n, "SQL_LATIN1_GENERAL_CP1_")) {
        out = Collation{};
        bool cs = n.find("_CS_") != std::string::npos;
        out.caseInsensitive = !cs;
        // The SQL collations have fixed values: SQL_Latin1_General_CP1_CI_AS gives 0x00D00409 with
        // sort id 52.
        out.info = cs ? 0x00C00409 : 0x00D00409;
        out.sortId = cs ? 51 : 52;
        return true;
    }
    for (const auto& f : kFamilies) {
        std::string_view p = f.prefix;
        // The prefix has to end at an underscore, so that a longer word that merely begins with a
        // family name is no match. The length is tested before n[p.size()] is read.
        if (!startsWith(n, p) || n.size() <= p.size() || n[p.size()] != '_') continue;
        std::string rest = n.substr(p.size());
        uint32_t flags = 0;
        bool bin = rest.find("_BIN") != std::string::npos;
        if (bin) {
            // "_BIN2" contains "_BIN" as well, so the longer name must be told apart here. A
            // binary collation takes none of the sensitivity flags below.
            flags = rest.find("_BIN2") != std::string::npos ? 0x20 : 0x10;
        } else {
            if (rest.find("_CI") != std::string::npos) flags |= 0x01;
            if (rest.find("_AI") != std::string::npos) flags |= 0x02;
            // Kana and width are flagged when the name does not mention them, the reverse of the
            // two tests above. Cyrillic_General_CI_AS thus gets 0x01, 0x04 and 0x08, and its info
            // is 0x00D00419.
            if (rest.find("_KS") == std::string::npos) flags |= 0x04;
            if (rest.find("_WS") == std::string::npos) flags |= 0x08;
        }
        uint32_t version = 0;
        if (rest.find("_100_") != std::string::npos)
            version = 1;
        else if (rest.find("_140_") != std::string::npos)
            version = 2;
        // Locale in the low 20 bits, flags from bit 20, version in the top four.
        // Latin1_General_100_CI_AS gives 0x10D00409.
        out.info = f.lcid | (flags << 20) | (version << 28);
        // Zero marks a Windows collation; the SQL ones above carry a sort id of their own.
        out.sortId = 0;
        out.charset = f.charset;
        out.caseInsensitive = (flags & 0x01) != 0;
        return true;
    }
    return false;
}

// The T-SQL spelling of the type, used in the error messages here. Several declared names meet in
// one spelling: SYSNAME comes back as nvarchar(128) and XML as nvarchar(max).
std::string ColumnType::name() const
{
    auto sized = [&](const char* base) {
        // A negative size is MAX. For nchar and nvarchar the size counts UTF-16 units, otherwise
        // bytes.
        return std::string(base) + "(" + (size < 0 ? std::string("max") : std::to_string(size)) + ")";
    };
    switch (kind) {
    case Kind::Int: return size == 1 ? "tinyint" : size == 2 ? "smallint" : size == 4 ? "int" : "bigint";
    case Kind::Bit: return "bit";
    case Kind::Float: return size == 4 ? "real" : "float";
    case Kind::Decimal:
        return std::string(numeric ? "numeric" : "decimal") + "(" + std::to_string(precision) + "," +
               std::to_string(scale) + ")";
    case Kind::Money: return size == 4 ? "smallmoney" : "money";
    case Kind::Date: return "date";
    case Kind::DateTime: return size == 4 ? "smalldatetime" : "datetime";
    case Kind::DateTime2: return "datetime2(" + std::to_string(scale) + ")";
    case Kind::DateTimeOffset: return "datetimeoffset(" + std::to_string(scale) + ")";
    case Kind::Time: return "time(" + std::to_string(scale) + ")";
    case Kind::Char: return sized(fixed ? "char" : "varchar");
    case Kind::NChar: return sized(fixed ? "nchar" : "nvarchar");
    case Kind::Binary: return sized(fixed ? "binary" : "varbinary");
    case Kind::Guid: return "uniqueidentifier";
    case Kind::Text: return "text";
    case Kind::NText: return "ntext";
    case Kind::Image: return "image";
    }
    return "?";
}

namespace {

// A declared type taken apart: "DECIMAL(12, 4)" is DECIMAL with 12 and 4.
struct DeclaredType {
    std::string name;
    // Trimmed and upper-cased, which is why arg can compare with "MAX". No parentheses leave this
    // empty, while "()" gives one empty argument.
    std::vector<std::string> args;

    // Argument k as a number, MAX as -1; dflt when it is missing or no number.
    int arg(size_t k, int dflt) const
    {
        if (k >= args.size()) return dflt;
        if (args[k] == "MAX") return -1;
        int v = dflt;
        auto r = std::from_chars(args[k].data(), args[k].data() + args[k].size(), v);
        // An empty argument, a word or a number too large for an int gives dflt. Callers still
        // have to check the range, as -1 may come back for MAX.
        return r.ec == std::errc() ? v : dflt;
    }
};

DeclaredType parseDeclared(std::string_view decl)
{
    DeclaredType d;
    const std::string u = upperTrim(decl);
    d.name = u;
    auto open = u.find('(');
    if (open == std::string::npos) return d;
    d.name = upperTrim(u.substr(0, open));
    auto close = u.find(')', open);
    // Without a closing parenthesis the rest of the text is taken as arguments; whatever follows a
    // closing one is ignored.
    std::string inside = u.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    size_t start = 0;
    // Runs at least once and adds the last argument before leaving, as no comma follows it.
    for (;;) {
        auto comma = inside.find(',', start);
        d.args.push_back(
            upperTrim(inside.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return d;
}

// The names whose type is fixed, or takes only a length (sized: size is the
// length when none is given).
struct NamedType {
    // Must be spelled as upperTrim leaves it, upper case with single blanks, or namedType will not
    // find it.
    const char* name;
    Kind kind;
    int size;
    bool fixed = false;
    bool sized = false;
};
const NamedType kNamedTypes[] = {
    {"BIGINT", Kind::Int, 8},
    {"INT", Kind::Int, 4},
    {"INTEGER", Kind::Int, 4},
    {"SMALLINT", Kind::Int, 2},
    {"TINYINT", Kind::Int, 1},
    {"BIT", Kind::Bit, 1},
    {"BOOLEAN", Kind::Bit, 1},
    {"BOOL", Kind::Bit, 1},
    {"REAL", Kind::Float, 4},
    {"DOUBLE", Kind::Float, 8},
    {"DOUBLE PRECISION", Kind::Float, 8},
    {"MONEY", Kind::Money, 8},
    {"SMALLMONEY", Kind::Money, 4},
    {"DATE", Kind::Date, 3},
    {"DATETIME", Kind::DateTime, 8},
    {"SMALLDATETIME", Kind::DateTime, 4},
    {"CHAR", Kind::Char, 1, true, true},
    {"CHARACTER", Kind::Char, 1, true, true},
    {"VARCHAR", Kind::Char, 8000, false, true},
    {"CHARACTER VARYING", Kind::Char, 8000, false, true},
    {"CHAR VARYING", Kind::Char, 8000, false, true},
    {"NCHAR", Kind::NChar, 1, true, true},
    {"NATIONAL CHAR", Kind::NChar, 1, true, true},
    {"NATIONAL CHARACTER", Kind::NChar, 1, true, true},
    {"NVARCHAR", Kind::NChar, 4000, false, true},
    {"NATIONAL CHARACTER VARYING", Kind::NChar, 4000, false, true},
    {"NATIONAL CHAR VARYING", Kind::NChar, 4000, false, true},
    {"SYSNAME", Kind::NChar, 128},
    {"XML", Kind::NChar, -1},
    {"CLOB", Kind::NChar, -1},
    {"TEXT", Kind::Text, -1},
    {"NTEXT", Kind::NText, -1},
    {"IMAGE", Kind::Image, -1},
    {"BINARY", Kind::Binary, 1, true, true},
    {"VARBINARY", Kind::Binary, 8000, false, true},
    {"BINARY VARYING", Kind::Binary, 8000, false, true},
    {"BLOB", Kind::Binary, -1},
    {"UNIQUEIDENTIFIER", Kind::Guid, 16},
};

bool namedType(const DeclaredType& d, ColumnType& t)
{
    for (const auto& n : kNamedTypes) {
        if (d.name != n.name) continue;
        t.kind = n.kind;
        t.fixed = n.fixed;
        // A name that takes no length ignores one that is given, so INT(11) is a plain int.
        // VARCHAR without a length gets the 8000 from the table, and VARCHAR(MAX) becomes -1.
        t.size = n.sized ? d.arg(0, n.size) : n.size;
        return true;
    }
    return false;
}

// FLOAT(n), DECIMAL(p, s) and NUMERIC(p, s); out-of-range arguments fall back
// to the defaults.
bool numberType(const DeclaredType& d, ColumnType& t)
{
    if (d.name == "FLOAT") {
        int n = d.arg(0, 53);
        // FLOAT(24) is the 4-byte real and FLOAT(25) the 8-byte float. Zero, negative and missing
        // arguments give 8 bytes.
        t.kind = Kind::Float, t.size = n > 0 && n <= 24 ? 4 : 8;
        return true;
    }
    if (d.name != "DECIMAL" && d.name != "DEC" && d.name != "NUMERIC") return false;
    t.kind = Kind::Decimal;
    t.numeric = d.name == "NUMERIC";
    t.precision = d.arg(0, 18);
    // The precision is settled before the scale is compared with it. DECIMAL(50,20) becomes
    // decimal(18,0): 50 falls back to 18, and then 20 is larger than that.
    if (t.precision < 1 || t.precision > 38) t.precision = 18;
    t.scale = d.arg(1, 0);
    if (t.scale < 0 || t.scale > t.precision) t.scale = 0;
    t.size = decimalBytes(t.precision);
    return true;
}

// DATETIME2(s), TIME(s), DATETIMEOFFSET(s).
bool scaledTimeType(const DeclaredType& d, ColumnType& t)
{
    if (d.name != "DATETIME2" && d.name != "TIME" && d.name != "DATETIMEOFFSET") return false;
    t.kind = d.name == "TIME" ? Kind::Time : d.name == "DATETIME2" ? Kind::DateTime2 : Kind::DateTimeOffset;
    t.scale = d.arg(0, 7);
    // Also catches the -1 that arg returns for MAX.
    if (t.scale < 0 || t.scale > 7) t.scale = 7;
    return true;
}

// Lengths beyond what the kind holds mean MAX, except for fixed kinds.
void limitLength(ColumnType& t)
{
    if (t.kind != Kind::Char && t.kind != Kind::Binary && t.kind != Kind::NChar) return;
    const int most = t.kind == Kind::NChar ? 4000 : 8000;
    // VARCHAR(9000) becomes varchar(max), while CHAR(9000) becomes char(8000). A length of 0 is
    // treated like one that is too large.
    if (t.size == 0 || t.size > most) t.size = t.fixed ? most : -1;
    // Catches CHAR(MAX). A fixed kind must not keep a negative size, because the writers test for
    // that first and would send it in chunks without padding.
    if (t.fixed && t.size < 0) t.size = most;
}

} // namespace

// Turns a declared type such as "DECIMAL(12, 4)" into a ColumnType. False means that the name is
// unknown; t has then been reset to its defaults, not left as it was.
bool typeFromDeclared(std::string_view decl, ColumnType& t)
{
    const DeclaredType d = parseDeclared(decl);
    t = ColumnType{};
    if (!namedType(d, t) && !numberType(d, t) && !scaledTimeType(d, t)) return false;
    limitLength(t);
    return true;
}

namespace {

std::string_view textOf(sqlite3_value* v)
{
    // The text call has to come before sqlite3_value_bytes, because it may convert the value and
    // the length must be that of the converted form.
    auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
}

std::string_view blobOf(sqlite3_value* v)
{
    auto p = static_cast<const char*>(sqlite3_value_blob(v));
    // SQLite returns a null pointer for an empty blob; the view then points at an empty literal
    // with length 0.
    return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
}

// rawText: text as its stored bytes, which must be UTF-8 then; the blob
// call needs no terminating NUL, which sqlite3_value_text would copy every
// value to add.
inline Cell cellOf(sqlite3_value* v, bool rawText)
{
    Cell c;
    // The type is read before any text or blob call, since SQLite leaves it undefined once one of
    // them has converted the value.
    c.type = sqlite3_value_type(v);
    switch (c.type) {
    case SQLITE_INTEGER: c.i = sqlite3_value_int64(v); break;
    case SQLITE_FLOAT: c.d = sqlite3_value_double(v); break;
    case SQLITE_TEXT: c.bytes = rawText ? blobOf(v) : textOf(v); break;
    case SQLITE_BLOB: c.bytes = blobOf(v); break;
    default: break;
    }
    return c;
}

} // namespace

// Text and blob bytes stay in SQLite's memory, so the cell is valid until the statement is
// stepped, reset or finalized. The subtype is not read here. Pass utf8 as true only when the
// database stores its text as UTF-8.
Cell cellFromColumn(sqlite3_stmt* s, int col, bool utf8)
{
    // One call for the value, then plain reads of it: each sqlite3_column_*
    // call does its own bookkeeping, which adds up over a million rows.
    return cellOf(sqlite3_column_value(s, col), utf8);
}

// Unlike cellFromColumn this keeps the subtype, which typeFromValue needs to tell a date from
// plain text and an exact decimal from a blob.
Cell cellFromValue(sqlite3_value* v)
{
    Cell c = cellOf(v, false);
    c.subtype = sqlite3_value_subtype(v);
    return c;
}

// Chooses a type for a value that has no declared one, from its storage class, subtype and length.
ColumnType typeFromValue(const Cell& c)
{
    ColumnType t;
    switch (c.type) {
    case SQLITE_INTEGER:
        t.kind = Kind::Int;
        // 2000000000 is an int and 3000000000 a bigint.
        t.size = c.i >= INT32_MIN && c.i <= INT32_MAX ? 4 : 8;
        break;
    case SQLITE_FLOAT:
        t.kind = Kind::Float;
        t.size = 8;
        break;
    case SQLITE_TEXT:
        if (c.subtype == kDateTimeSubtype) {
            t.kind = Kind::DateTime;
            t.size = 8;
        } else if (c.subtype == kDateTime2Subtype) {
            t.kind = Kind::DateTime2;
            t.scale = 7;
        } else {
            t.kind = Kind::NChar;
            // UTF-16 never needs more units than UTF-8 has bytes, so a text of up to 4000 bytes is
            // settled without counting. Longer ones are counted and become nvarchar(max) only
            // above 4000 units.
            t.size = c.bytes.size() > 4000 && utf16Length(c.bytes) > 4000 ? -1 : 4000;
        }
        break;
    case SQLITE_BLOB:
        // A subtype that is set but whose text is no plain decimal, or has more than 38 digits,
        // falls through to varbinary.
        if (c.subtype == kDecimalSubtype && literalDecimalType(c.bytes, t)) break;
        t.kind = Kind::Binary;
        t.size = c.bytes.size() > 8000 ? -1 : 8000;
        break;
    // A NULL says nothing about its type, so it is described as nvarchar(4000).
    default:
        t.kind = Kind::NChar;
        t.size = 4000;
        break;
    }
    return t;
}

// Writes the type id and whatever length, precision, scale or collation that id calls for.
void putTypeInfo(Bytes& b, const ColumnType& t)
{
    auto collation = [&] {
        putU32(b, t.collation.info);
        putU8(b, t.collation.sortId);
    };
    // MAX is told by t.size and not by the argument, which for nvarchar has been doubled to bytes.
    auto maxLen = [&](int bytes) { putU16(b, t.size < 0 ? 0xFFFF : static_cast<uint16_t>(bytes)); };
    switch (t.kind) {
    case Kind::Int: putU8(b, 0x26), putU8(b, static_cast<uint8_t>(t.size)); break;
    case Kind::Bit: putU8(b, 0x68), putU8(b, 1); break;
    case Kind::Float: putU8(b, 0x6D), putU8(b, static_cast<uint8_t>(t.size)); break;
    case Kind::Decimal:
        putU8(b, t.numeric ? 0x6C : 0x6A);
        putU8(b, static_cast<uint8_t>(decimalBytes(t.precision)));
        putU8(b, static_cast<uint8_t>(t.precision));
        putU8(b, static_cast<uint8_t>(t.scale));
        break;
    case Kind::Money: putU8(b, 0x6E), putU8(b, static_cast<uint8_t>(t.size)); break;
    // The id alone: the length of a date is always 3, so none is sent here, though each value
    // still has its length byte.
    case Kind::Date: putU8(b, 0x28); break;
    case Kind::DateTime: putU8(b, 0x6F), putU8(b, static_cast<uint8_t>(t.size)); break;
    case Kind::DateTime2: putU8(b, 0x2A), putU8(b, static_cast<uint8_t>(t.scale)); break;
    case Kind::DateTimeOffset: putU8(b, 0x2B), putU8(b, static_cast<uint8_t>(t.scale)); break;
    case Kind::Time: putU8(b, 0x29), putU8(b, static_cast<uint8_t>(t.scale)); break;
    case Kind::Char:
        putU8(b, t.fixed ? 0xAF : 0xA7);
        maxLen(t.size);
        collation();
        break;
    case Kind::NChar:
        putU8(b, t.fixed ? 0xEF : 0xE7);
        maxLen(t.size * 2);
        collation();
        break;
    case Kind::Binary:
        putU8(b, t.fixed ? 0xAD : 0xA5);
        maxLen(t.size);
        break;
    case Kind::Guid: putU8(b, 0x24), putU8(b, 16); break;
    case Kind::Text:
        putU8(b, 0x23), putU32(b, 0x7FFFFFFF);
        collation();
        break;
    case Kind::NText:
        putU8(b, 0x63), putU32(b, 0x7FFFFFFE);
        collation();
        break;
    case Kind::Image: putU8(b, 0x22), putU32(b, 0x7FFFFFFF); break;
    }
}

namespace {

// Runs iconv over all of in, appending to out. Where it cannot convert,
// standIn appends what stands for the input there and says how many bytes
// of it to step over.
template <typename StandIn>
void convertAll(iconv_t cd, std::string_view in, std::string& out, StandIn standIn)
{
    // iconv takes a non-const pointer for its input but does not write through it.
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    while (srcLeft > 0) {
        char buf[1024];
        char* dst = buf;
        size_t dstLeft = sizeof buf;
        size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buf, static_cast<size_t>(dst - buf));
        // E2BIG means that buf was full; src and srcLeft have moved on and the next round
        // continues from there.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // The step must be at least 1, or the loop would never end, and no more than srcLeft,
            // or the unsigned count would wrap.
            const size_t skip = standIn(out, std::string_view(src, srcLeft));
            src += skip;
            srcLeft -= skip;
        }
    }
}

} // namespace

CodePage::CodePage(const char* charset) : cd_(iconv_open(charset, "UTF-8"))
{
    // A character set that iconv does not know is no error here: convert then passes the UTF-8
    // through unchanged.
    if (cd_ == reinterpret_cast<void*>(-1)) cd_ = nullptr;
}

CodePage::~CodePage()
{
    if (cd_) iconv_close(static_cast<iconv_t>(cd_));
}

// Replaces out with the text in the code page. The leading ASCII part is copied as it is, and a
// text that is all ASCII never reaches iconv.
void CodePage::convert(std::string_view in, std::string& out)
{
    out.clear();
    size_t k = 0;
    while (k < in.size() && static_cast<unsigned char>(in[k]) < 0x80) ++k;
    if (k == in.size() || !cd_) {
        out.assign(in);
        return;
    }
    out.assign(in.substr(0, k));
    auto cd = static_cast<iconv_t>(cd_);
    // The descriptor is used for one value after another; this call puts it back in its initial
    // state, so that nothing is carried over from the last one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    convertAll(cd, in.substr(k), out, [](std::string& o, std::string_view rest) {
        // Not in this code page (or broken UTF-8): one '?' per character.
        o.push_back('?');
        // Steps over the lead byte and its continuation bytes together, so a Cyrillic letter in a
        // CP1252 column becomes one '?' and not two.
        size_t skip = 1;
        while (skip < rest.size() && (static_cast<unsigned char>(rest[skip]) & 0xC0) == 0x80) ++skip;
        return skip;
    });
}

// The way back, from a code page to UTF-8. It opens a descriptor for each call, and an unknown
// character set returns the bytes as they came.
std::string CodePage::toUtf8(const char* charset, std::string_view bytes)
{
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes);
    std::string out;
    convertAll(cd, bytes, out, [](std::string& o, std::string_view) {
        // U+FFFD in UTF-8, one for each byte that cannot be converted.
        o.append("\xEF\xBF\xBD");
        return size_t(1);
    });
    iconv_close(cd);
    return out;
}

void prepareEncoder(ColumnEncoder& e)
{
    // The UTF-16 kinds are written by putUtf16 and the others hold no characters of a code page,
    // so they need no converter.
    if (e.type.kind == Kind::Char || e.type.kind == Kind::Text)
        e.codePage = std::make_unique<CodePage>(e.type.collation.charset);
}

// Expects a real date, as readDate has checked it. For 1970-01-01 the year becomes 1969, so era is
// 4, yoe 369, doy 306 and doe 135080, and the result is 719162.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Counts January and February with the year before. The year then starts in March and a leap
    // day is its last day, so it shifts no other month.
    y -= m <= 2;
    // Rounds down for negative years as well, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719162 days from 0001-01-01 to 1970-01-01; the algorithm counts from 1970.
    return era * 146097 + static_cast<int64_t>(doe) - 719468 + 719162;
}

// The inverse of daysFromCivil as YYYY-MM-DD. It writes exactly 10 characters and no NUL, so out
// must have room for 10.
size_t civilChars(int64_t days, char* out)
{
    int64_t z = days - 719162 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month counted from March, 0 to 11; the lines below turn it back into 1 to 12 and move
    // January and February to the next year.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    // Keeps the year to four digits, on which the fixed length of 10 rests. Month and day are left
    // as they are.
    if (y < 0 || y > 9999) y = y < 0 ? 0 : 9999; // outside every SQL Server date
    // By hand: this runs for every DATE value of a large result.
    auto yy = static_cast<unsigned>(y);
    char* p = out;
    *p++ = static_cast<char>('0' + yy / 1000), *p++ = static_cast<char>('0' + yy / 100 % 10);
    *p++ = static_cast<char>('0' + yy / 10 % 10), *p++ = static_cast<char>('0' + yy % 10);
    *p++ = '-', *p++ = static_cast<char>('0' + m / 10), *p++ = static_cast<char>('0' + m % 10);
    *p++ = '-', *p++ = static_cast<char>('0' + d / 10), *p++ = static_cast<char>('0' + d % 10);
    return static_cast<size_t>(p - out);
}

std::string civilText(int64_t days)
{
    char buf[10];
    return std::string(buf, civilChars(days, buf));
}

// Ticks since midnight as hh:mm:ss with scale digits of fraction. 452961234567 at scale 3 gives
// "12:34:56.123".
std::string timeText(int64_t t, int scale)
{
    char buf[40];
    int64_t secs = t / 10000000;
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    std::string s = buf;
    if (scale > 0) {
        std::snprintf(buf, sizeof buf, "%07lld", static_cast<long long>(t % 10000000));
        s += '.';
        // Cuts the fraction and does not round it. The scale must be at most 7, as that is how
        // many digits buf holds.
        s.append(buf, static_cast<size_t>(scale));
    }
    return s;
}

// Writes a scaled magnitude with its point: 1235 at scale 2 is "12.35".
std::string decimalText(bool negative, u128 mag, int scale)
{
    std::string digits;
    // A do loop, so that zero still gives one digit.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
        mag /= 10;
    } while (mag != 0);
    while (static_cast<int>(digits.size()) <= scale) digits.insert(digits.begin(), '0');
    // The padding above has left more digits than scale, so one always stands before the point: 5
    // at scale 2 is padded to "005" and becomes "0.05".
    if (scale > 0) digits.insert(digits.end() - scale, '.');
    // A value that is zero gets no minus sign, even when negative is set.
    if (negative && digits.find_first_not_of("0.") != std::string::npos) digits.insert(digits.begin(), '-');
    return digits;
}

namespace {

// Reads a date and time text left to right.
struct TextCursor {
    std::string_view s;
    // Index of the next character to read. take and num move it only when they succeed.
    size_t p = 0;

    bool more() const { return p < s.size(); }
    bool at(char c) const { return p < s.size() && s[p] == c; }
    bool take(char c)
    {
        if (!at(c)) return false;
        ++p;
        return true;
    }
    // Exactly width digits.
    bool num(size_t width, int& out)
    {
        if (p + width > s.size()) return false;
        out = 0;
        for (size_t k = 0; k < width; ++k) {
            char ch = s[p + k];
            // The position stays where it was, but out may already hold part of a number.
            if (ch < '0' || ch > '9') return false;
            out = out * 10 + (ch - '0');
        }
        p += width;
        return true;
    }
};

// YYYY-MM-DD, a real day, and the ' ' or 'T' that may follow it.
bool readDate(TextCursor& c, int64_t& days)
{
    int y = 0, mo = 0, d = 0;
    if (!c.num(4, y) || !c.take('-') || !c.num(2, mo) || !c.take('-') || !c.num(2, d)) return false;
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is checked before it is used as an index into mdays. 2024-02-29 passes and
    // 2023-02-29 does not.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] + (mo == 2 && leap)) return false;
    days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    if (c.at(' ') || c.at('T')) ++c.p;
    return true;
}

// The digits after the point as 100 ns ticks; digits past the seventh are dropped.
int64_t readFraction(TextCursor& c)
{
    int64_t frac = 0;
    int digits = 0;
    // The whole run of digits is consumed, also past the seventh, so that an offset can follow.
    // ".5" reads 5 and is then filled up to 5000000 ticks.
    while (c.more() && c.s[c.p] >= '0' && c.s[c.p] <= '9') {
        if (digits < 7) {
            frac = frac * 10 + (c.s[c.p] - '0');
            ++digits;
        }
        ++c.p;
    }
    while (digits++ < 7) frac *= 10;
    return frac;
}

// hh:mm[:ss[.fffffff]]
bool readTime(TextCursor& c, int64_t& ticks)
{
    int h = 0, mi = 0, sec = 0;
    if (!c.num(2, h) || !c.take(':') || !c.num(2, mi)) return false;
    // The seconds may be missing, but a second colon must be followed by two digits.
    if (c.take(':') && !c.num(2, sec)) return false;
    const int64_t frac = c.take('.') ? readFraction(c) : 0;
    if (h > 23 || mi > 59 || sec > 59) return false;
    ticks = ((h * 60 + mi) * 60 + sec) * int64_t(10000000) + frac;
    return true;
}

// Z, or +hh:mm / -hh:mm; anything else is left for the caller to refuse.
bool readOffset(TextCursor& c, int& offsetMinutes)
{
    if (c.take('Z') || (!c.at('+') && !c.at('-'))) return true;
    // The sign counts for the minutes too: "-05:30" is -330.
    int sign = c.s[c.p++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!c.num(2, oh) || !c.take(':') || !c.num(2, om)) return false;
    offsetMinutes = sign * (oh * 60 + om);
    return true;
}

} // namespace

// Accepts a date, a time or both, each with an optional offset. "2024-01-02T03:04:05.5Z" has
// 11045.5 seconds after midnight, so ticks is 110455000000. After a false the outputs may be
// partly filled and are not to be used.
bool parseDateTime(std::string_view s, int64_t& days, int64_t& ticks, bool& hasDate, bool& hasTime, int& offsetMinutes)
{
    s = trimmed(s);
    days = 0;
    ticks = 0;
    hasDate = hasTime = false;
    offsetMinutes = 0;
    TextCursor c{s};
    // Dashes in these two places mark a date; any other text is tried as a time.
    if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
        if (!readDate(c, days)) return false;
        hasDate = true;
    }
    if (c.more() && !c.at('+') && !c.at('-') && !c.at('Z')) {
        if (!readTime(c, ticks)) return false;
        hasTime = true;
    }
    while (c.at(' ')) ++c.p;
    if (c.more() && !readOffset(c, offsetMinutes)) return false;
    // Text left over makes the whole value invalid, and so does a text with neither date nor time,
    // such as an empty one or a lone "Z".
    return c.p == s.size() && (hasDate || hasTime);
}

namespace {

// One writer per type family; each gets a value that is not NULL.

void putInt(Bytes& b, const ColumnType& t, const Cell& c)
{
    int64_t v = 0;
    if (!cellToInt(c, v)) conversionFailed(t, c);
    // tinyint is unsigned, 0 to 255; the other sizes are signed.
    bool ok = t.size == 8 || (t.size == 4 && v >= INT32_MIN && v <= INT32_MAX) ||
              (t.size == 2 && v >= INT16_MIN && v <= INT16_MAX) || (t.size == 1 && v >= 0 && v <= 255);
    if (!ok) overflow(t);
    putU8(b, static_cast<uint8_t>(t.size));
    putN(b, static_cast<uint64_t>(v), t.size);
}

void putBit(Bytes& b, const ColumnType& t, const Cell& c)
{
    int64_t v = 0;
    // Any number but zero counts as true, though a double is cut to an integer first, so 0.5 gives
    // 0. The words are known in three spellings each.
    if (!cellToInt(c, v)) {
        auto s = trimmed(c.bytes);
        if (c.type == SQLITE_TEXT && (s == "true" || s == "TRUE" || s == "True"))
            v = 1;
        else if (c.type == SQLITE_TEXT && (s == "false" || s == "FALSE" || s == "False"))
            v = 0;
        else
            conversionFailed(t, c);
    }
    putU8(b, 1);
    putU8(b, v != 0);
}

void putFloat(Bytes& b, const ColumnType& t, const Cell& c)
{
    double v = 0;
    if (!cellToDouble(c, v)) conversionFailed(t, c);
    putU8(b, static_cast<uint8_t>(t.size));
    // A real is narrowed first. memcpy then takes the bits of the value unchanged, where a cast to
    // an integer would convert it.
    if (t.size == 4) {
        float f = static_cast<float>(v);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        putU32(b, bits);
    } else {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        putU64(b, bits);
    }
}

// The value as sign and magnitude at this scale; text that is no number
// fails to convert, a number too large overflows.
void decimalOf(const ColumnType& t, const Cell& c, int scale, bool& neg, u128& mag)
{
    if (cellToDecimal(c, scale, neg, mag)) return;
    // cellToDecimal has one false for every cause, so the cell's type picks the error: conversion
    // for text and blobs, overflow for an integer or a double.
    if (c.type == SQLITE_TEXT || c.type == SQLITE_BLOB) conversionFailed(t, c);
    overflow(t);
}

void putDecimal(Bytes& b, const ColumnType& t, const Cell& c)
{
    bool neg = false;
    u128 mag = 0;
    decimalOf(t, c, t.scale, neg, mag);
    // Checked after rounding, which can add a digit: 99.995 in a decimal(4,2) becomes 10000, no
    // longer below 10^4.
    if (mag >= pow10(t.precision)) overflow(t);
    int n = decimalBytes(t.precision);
    putU8(b, static_cast<uint8_t>(n));
    // The sign byte is 1 for positive values, and a zero is sent as positive whatever its sign
    // was.
    putU8(b, neg && mag != 0 ? 0 : 1);
    // putN gets at most 8 bytes at a time, so the magnitude goes low half first: a length of 13
    // writes 8 bytes and then 4.
    putN(b, static_cast<uint64_t>(mag), n - 1 > 8 ? 8 : n - 1);
    if (n - 1 > 8) putN(b, static_cast<uint64_t>(mag >> 64), n - 9);
}

void putMoney(Bytes& b, const ColumnType& t, const Cell& c)
{
    bool neg = false;
    u128 mag = 0;
    // Money is an integer of ten-thousandths, so 12.34 is sent as 123400.
    decimalOf(t, c, 4, neg, mag);
    // The negative range of a signed integer reaches one further than the positive one, hence the
    // added neg.
    u128 limit = t.size == 4 ? u128(INT32_MAX) + neg : u128(INT64_MAX) + neg;
    if (mag > limit) overflow(t);
    // Taking one off before negating and one after reaches the smallest int64_t without overflow.
    // A zero with a minus sign still comes out as 0.
    int64_t v = neg ? -static_cast<int64_t>(mag - 1) - 1 : static_cast<int64_t>(mag);
    putU8(b, static_cast<uint8_t>(t.size));
    if (t.size == 4) {
        putU32(b, static_cast<uint32_t>(v));
    } else {
        // The 8-byte form sends its high half before its low half.
        putU32(b, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
        putU32(b, static_cast<uint32_t>(v));
    }
}

// A date and time value taken apart: days since 0001-01-01, 100 ns ticks
// since midnight, the offset in minutes.
struct Moment {
    int64_t days = 0, ticks = 0;
    int offset = 0;
};

constexpr int64_t kTicksPerDay = int64_t(86400) * 10000000;

// smalldatetime (4 bytes) and datetime (8).
void putLegacyDateTime(Bytes& b, const ColumnType& t, const Moment& m)
{
    int64_t d1900 = m.days - kDays1900;
    if (t.size == 4) {
        // Rounds to the nearest minute, with 30 seconds going up. 23:59:30 gives 1440, which the
        // next line turns into midnight of the following day.
        int64_t minutes = (m.ticks + 300000000) / 600000000;
        if (minutes >= 1440) minutes -= 1440, ++d1900;
        if (d1900 < 0 || d1900 > 65535)
            throw SqlError{242, 16, 3,
                           "The conversion of a nvarchar data type to a smalldatetime data type resulted in an "
                           "out-of-range value."};
        putU8(b, 4);
        putU16(b, static_cast<uint16_t>(d1900));
        putU16(b, static_cast<uint16_t>(minutes));
        return;
    }
    // Converts ticks to 1/300 second, rounded: one second is 300, and 5 ms, 50000 ticks, becomes
    // 2.
    int64_t t300 = (m.ticks * 3 + 50000) / 100000;
    if (t300 >= int64_t(300) * 86400) t300 -= int64_t(300) * 86400, ++d1900;
    if (m.days < daysFromCivil(1753, 1, 1) || m.days > daysFromCivil(9999, 12, 31))
        throw SqlError{
            242, 16, 3,
            "The conversion of a nvarchar data type to a datetime data type resulted in an out-of-range value."};
    putU8(b, 8);
    // Signed, because dates before 1900 have a negative day count.
    putU32(b, static_cast<uint32_t>(static_cast<int32_t>(d1900)));
    putU32(b, static_cast<uint32_t>(t300));
}

// time, datetime2 and datetimeoffset: ticks at the column's scale, then the
// date, then the offset; datetimeoffset is carried in UTC.
void putScaledTime(Bytes& b, const ColumnType& t, Moment m)
{
    if (t.kind == Kind::DateTimeOffset) {
        // The date has to follow when this crosses midnight: 01:00 at +02:00 is 23:00 of the day
        // before.
        m.ticks -= int64_t(m.offset) * 60 * 10000000;
        if (m.ticks < 0)
            m.ticks += kTicksPerDay, --m.days;
        else if (m.ticks >= kTicksPerDay)
            m.ticks -= kTicksPerDay, ++m.days;
    }
    // Ticks in one unit of the column's scale: 1 at scale 7, 10000 at scale 3.
    int64_t unit = 1;
    for (int k = t.scale; k < 7; ++k) unit *= 10;
    int64_t scaled = (m.ticks + unit / 2) / unit;
    int64_t perDay = kTicksPerDay / unit;
    // Rounding can reach midnight. 23:59:59.9999999 at scale 0 moves a datetime2 to the next day
    // at 00:00:00, while a time has no day to move and stays at 23:59:59.
    if (scaled >= perDay) {
        if (t.kind == Kind::Time)
            scaled = perDay - 1;
        else
            scaled -= perDay, ++m.days;
    }
    int tb = timeBytes(t.scale);
    // For example 8 bytes for datetime2(7) and 10 for datetimeoffset(7).
    int total = tb + (t.kind == Kind::Time ? 0 : 3) + (t.kind == Kind::DateTimeOffset ? 2 : 0);
    putU8(b, static_cast<uint8_t>(total));
    putN(b, static_cast<uint64_t>(scaled), tb);
    if (t.kind != Kind::Time) putN(b, static_cast<uint64_t>(m.days), 3);
    // The offset goes along in minutes, so that the client can get back the local time from the
    // UTC value.
    if (t.kind == Kind::DateTimeOffset) putU16(b, static_cast<uint16_t>(static_cast<int16_t>(m.offset)));
}

void putDateTime(Bytes& b, const ColumnType& t, const Cell& c)
{
    Moment m;
    bool hasDate = false, hasTime = false;
    // Dates come as text; a number or blob in such a column is refused, not interpreted.
    if (c.type != SQLITE_TEXT || !parseDateTime(c.bytes, m.days, m.ticks, hasDate, hasTime, m.offset))
        conversionFailed(t, c);
    if (!hasDate) m.days = kDays1900; // a bare time means 1900-01-01, as on SQL Server
    if (t.kind == Kind::Date) {
        // The time of day, if the text had one, is dropped.
        putU8(b, 3);
        putN(b, static_cast<uint64_t>(m.days), 3);
    } else if (t.kind == Kind::DateTime) {
        putLegacyDateTime(b, t, m);
    } else {
        putScaledTime(b, t, m);
    }
}

void putGuid(Bytes& b, const Cell& c)
{
    unsigned char g[16];
    if (!parseGuid(c, g))
        throw SqlError{8169, 16, 2, "Conversion failed when converting from a character string to uniqueidentifier."};
    putU8(b, 16);
    b.append(reinterpret_cast<const char*>(g), 16);
}

// text, ntext and image: the legacy long kinds with a text pointer.
bool isLegacyLong(Kind k) { return k == Kind::Text || k == Kind::NText || k == Kind::Image; }

// Sent in pieces: the legacy long kinds and the MAX ones.
bool isLong(const ColumnType& t) { return isLegacyLong(t.kind) || t.size < 0; }

bool isVariable(Kind k)
{
    return k == Kind::Char || k == Kind::Text || k == Kind::NChar || k == Kind::NText || k == Kind::Binary ||
           k == Kind::Image;
}

// A kind of fixed size says NULL with a zero length byte; the variable ones need their own marks,
// because there a zero length is an empty value.
void putNull(Bytes& b, const ColumnType& t)
{
    if (isVariable(t.kind))
        putNullVariable(b, isLegacyLong(t.kind), isLong(t));
    else
        putU8(b, 0);
}

// Bytes as a column of this kind carries them: a short length, a text
// pointer, or PLP chunks.
void putBytesValue(Bytes& b, const ColumnType& t, std::string_view data, char pad)
{
    if (isLegacyLong(t.kind)) {
        putTextHeader(b, static_cast<uint32_t>(data.size()));
        b.append(data);
    } else if (t.size < 0) {
        putPlpChunked(b, data);
    } else {
        // Data that is too long is refused rather than cut, and before anything has been written
        // to b.
        if (data.size() > static_cast<size_t>(t.size)) truncated();
        // A fixed kind is sent at its full length and filled up with pad, blanks for char and zero
        // bytes for binary.
        size_t len = t.fixed ? static_cast<size_t>(t.size) : data.size();
        putU16(b, static_cast<uint16_t>(len));
        b.append(data);
        if (len > data.size()) b.append(len - data.size(), pad);
    }
}

void putText(Bytes& b, ColumnEncoder& e, const Cell& c, uint32_t textSize)
{
    std::string conv;
    std::string_view text = cellText(c, e.scratch);
    // A blob in a character column is sent byte for byte and needs no code page.
    if (c.type == SQLITE_BLOB)
        conv.assign(text);
    else
        e.codePage->convert(text, conv);
    // The limit applies to the long kinds and counts converted bytes, the ones that are sent; 0
    // means no limit.
    if (isLong(e.type) && textSize && conv.size() > textSize) conv.resize(textSize);
    putBytesValue(b, e.type, conv, ' ');
}

void putBinary(Bytes& b, ColumnEncoder& e, const Cell& c, uint32_t textSize)
{
    // Numbers and text in a binary column are sent as the bytes of their text, so the integer 12
    // becomes the two bytes "12".
    std::string_view data = cellText(c, e.scratch);
    if (isLong(e.type) && textSize && data.size() > textSize) data = data.substr(0, textSize);
    putBytesValue(b, e.type, data, '\0');
}

// UTF-16 is written in place and its length filled in afterwards.
void putNText(Bytes& b, ColumnEncoder& e, const Cell& c, uint32_t textSize)
{
    const ColumnType& t = e.type;
    const bool lob = isLong(t);
    std::string_view text = cellText(c, e.scratch);
    if (lob && textSize) text = cutUtf8(text, textSize); // at least textSize/2 characters survive in UTF-16
    // head marks the length field and start the first byte of text; both are needed again once the
    // length is known.
    size_t head = b.size();
    if (t.kind == Kind::NText)
        putTextHeader(b, 0);
    else if (lob)
        putPlpHeader(b, 0), putU32(b, 0);
    else
        putU16(b, 0);
    size_t start = b.size();
    size_t units = putUtf16(b, text);
    if (!lob) {
        // The units are known only after writing, so when this throws b already holds the length
        // field and the text. The other writers throw before they write.
        if (units > static_cast<size_t>(t.size)) truncated();
        if (t.fixed)
            for (; units < static_cast<size_t>(t.size); ++units) putU16(b, ' ');
    }
    size_t bytes = b.size() - start;
    if (lob && textSize && bytes > textSize) {
        // Rounds an odd limit down, so that no UTF-16 unit is cut in half: 5 allows 4 bytes.
        bytes = textSize & ~size_t(1);
        b.resize(start + bytes);
    }
    if (t.kind == Kind::NText) {
        Bytes len;
        putU32(len, static_cast<uint32_t>(bytes));
        b.overwrite(start - 4, len);
    } else if (lob) {
        // Fills the 12 bytes reserved at head: the total length and the length of the single
        // chunk.
        Bytes hdr;
        putU64(hdr, bytes);
        putU32(hdr, static_cast<uint32_t>(bytes));
        b.overwrite(head, hdr);
        if (bytes == 0) b.resize(head + 8); // empty: the terminator follows the length at once
        putU32(b, 0);
    } else {
        // The field counts bytes, not UTF-16 units.
        setU16(b, head, static_cast<uint16_t>(bytes));
    }
}

} // namespace

// Writes one cell in the layout of its column. textSize limits the text, ntext, image and MAX
// columns and is ignored for the others.
void putValue(Bytes& b, ColumnEncoder& e, const Cell& c, uint32_t textSize)
{
    const ColumnType& t = e.type;
    // NULL is dealt with here for every kind, so the writers below can count on a value.
    if (isNull(c)) return putNull(b, t);
    switch (t.kind) {
    case Kind::Int: return putInt(b, t, c);
    case Kind::Bit: return putBit(b, t, c);
    case Kind::Float: return putFloat(b, t, c);
    case Kind::Decimal: return putDecimal(b, t, c);
    case Kind::Money: return putMoney(b, t, c);
    case Kind::Date:
    case Kind::DateTime:
    case Kind::DateTime2:
    case Kind::DateTimeOffset:
    case Kind::Time: return putDateTime(b, t, c);
    case Kind::Guid: return putGuid(b, c);
    case Kind::Char:
    case Kind::Text: return putText(b, e, c, textSize);
    case Kind::NChar:
    case Kind::NText: return putNText(b, e, c, textSize);
    case Kind::Binary:
    case Kind::Image: return putBinary(b, e, c, textSize);
    }
}

} // namespace tds
