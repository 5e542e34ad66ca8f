/*
 * Turns database values into text by a ValueFormat, and reads currency text back. The Write
 * functions put the text at a pointer and return its end, without a terminating zero; the caller
 * must provide the room. The Append functions wrap them through AppendWritten, which makes that
 * room in a string, and the functions named Text return a new string. Floats, reals and currency
 * become Digits and are laid out by PutGeneral, while decimals are edited as text and lose no
 * digits. Dates and times are written directly where the format is all numbers and otherwise go
 * through strftime.
 */
#include "platform/db/valuetext.h"

#include <langinfo.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// A number as significant digits (no leading or trailing zeros) and the
// decimal exponent of the first one; at most 20 digits, no allocation.
struct Digits {
    // The value is 0.d1d2d3... with the point moved after the first digit: digits "12345" with
    // exponent 2 mean 123.45. Zero has no digits and is never negative.
    bool negative = false;
    char digits[24];
    std::size_t count = 0; // 0: zero
    int exponent = 0;
    std::string_view View() const { return {digits, count}; }
    // The exponent belongs to the first digit, so dropping zeros at the end leaves the value as it
    // is.
    void StripTrailingZeros()
    {
        while (count > 0 && digits[count - 1] == '0') --count;
    }
};

// "-1.2345e+05" as std::to_chars writes the scientific form.
Digits FromScientific(std::string_view s)
{
    // "-1.2345e+05" gives negative, digits "12345" and exponent 5. The text must contain an 'e',
    // as the scientific form of a finite number does.
    Digits out;
    if (!s.empty() && s.front() == '-') {
        out.negative = true;
        s.remove_prefix(1);
    }
    const auto e = s.find('e');
    for (char c : s.substr(0, e))
        if (c != '.' && out.count < sizeof out.digits) out.digits[out.count++] = c;
    // std::from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), out.exponent);
    out.StripTrailingZeros();
    if (out.count == 0) out.negative = false;
    return out;
}

// Needs up to 20 bytes: the lowest 64-bit value has a sign and 19 digits.
char* PutInt(char* p, long long v) { return std::to_chars(p, p + 20, v).ptr; }

char* Put(char* p, std::string_view s)
{
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

// What a writer puts at the end of out, given room bytes.
template <class W>
void AppendWritten(std::string& out, std::size_t room, W write)
{
    // The string is first made longer by room, then cut back to where the writer stopped. The
    // writer must stay within room and must not change out itself, as p would then point into old
    // storage.
    const std::size_t before = out.size();
    out.resize(before + room);
    char* const end = write(out.data() + before);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

// Plain notation, or exponent notation below 1E-4 and from 1E15.
char* PutGeneral(char* p, const Digits& d, const std::string& sep)
{
    const std::string_view digits = d.View();
    if (digits.empty()) {
        *p++ = '0';
        return p;
    }
    if (d.negative) *p++ = '-';
    const int e = d.exponent;
    // With e = 15 the digit "1" gives "1E15", and "15" with e = -5 gives "1.5E-5": no plus sign
    // and no padding of the exponent. With e = -4 the value is still written plainly, as 0.0001.
    if (e < -4 || e >= 15) {
        *p++ = digits[0];
        if (digits.size() > 1) p = Put(Put(p, sep), digits.substr(1));
        *p++ = 'E';
        if (e < 0) *p++ = '-';
        return PutInt(p, std::abs(e));
    }
    if (e >= 0) {
        // The whole part has e + 1 digits. "12345" with e = 2 splits into 123 and 45; "12" with e
        // = 4 needs five, so three zeros are added to give 12000.
        const std::size_t whole = static_cast<std::size_t>(e) + 1;
        p = Put(p, digits.substr(0, whole));
        if (digits.size() < whole)
            p = static_cast<char*>(std::memset(p, '0', whole - digits.size())) + (whole - digits.size());
        if (digits.size() > whole) p = Put(Put(p, sep), digits.substr(whole));
        return p;
    }
    *p++ = '0';
    p = Put(p, sep);
    // "15" with e = -3 gets two zeros after the separator: 0.0015.
    const auto zeros = static_cast<std::size_t>(-e - 1);
    std::memset(p, '0', zeros);
    return Put(p + zeros, digits);
}

const char* NonFinite(double v)
{
    if (std::isnan(v)) return "NAN";
    return v < 0 ? "-INF" : "INF";
}

std::tm TmOf(DateParts d, TimeParts t)
{
    // struct tm counts years from 1900 and months from 0. The weekday and day of the year are
    // filled in because strftime reads them as given and does not work them out from the date.
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    const long days = DaysFromCivil(d.year, d.month, d.day);
    // The remainder is negative before 1970, and adding 11 (7 + 4) makes it positive: day 0 gives
    // 4, Thursday, and day -1 gives 10 % 7 = 3, Wednesday.
    tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    tm.tm_yday = static_cast<int>(days - DaysFromCivil(d.year, 1, 1));
    return tm;
}

void AppendStrftime(std::string& out, const std::string& format, const std::tm& tm)
{
    if (format.empty()) return;
    // A leading blank keeps a legitimately empty result apart from overflow.
    const std::string fmt = " " + format;
    // strftime returns 0 when the buffer is too small. The buffer is then made four times larger,
    // for four tries in all; if the last one fails too, nothing is appended.
    std::string buf(fmt.size() * 8 + 64, '\0');
    for (int tries = 0; tries < 4; ++tries) {
        const std::size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
        if (n > 0) {
            out.append(buf, 1, n - 1);
            return;
        }
        buf.resize(buf.size() * 4);
    }
}

// Writes the last two digits of a value that is not negative: 7 gives "07".
char* PutTwoDigits(char* p, int v)
{
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

// A format whose directives are all plain numbers (%d %m %Y %H %M %S %T %%)
// written at p without the C library, as strftime would write it (at most
// four bytes for each byte of the format); null for any other directive, or
// a year outside 1..9999, which strftime then formats.
char* PutNumbers(char* p, std::string_view format, DateParts d, TimeParts t)
{
    // Within this range the year is always four digits, written as two pairs: 987 gives 09 and 87.
    if (d.year < 1 || d.year > 9999) return nullptr;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            *p++ = format[i];
            continue;
        }
        // A '%' at the very end is no directive, so the format is left to strftime. Bytes may
        // already have been written at p when null is returned; callers start again from their own
        // p.
        if (++i == format.size()) return nullptr;
        switch (format[i]) {
        case 'd': p = PutTwoDigits(p, d.day); break;
        case 'm': p = PutTwoDigits(p, d.month); break;
        case 'Y': p = PutTwoDigits(PutTwoDigits(p, d.year / 100), d.year % 100); break;
        case 'H': p = PutTwoDigits(p, t.hour); break;
        case 'M': p = PutTwoDigits(p, t.minute); break;
        case 'S': p = PutTwoDigits(p, t.second); break;
        case 'T':
            p = PutTwoDigits(p, t.hour);
            *p++ = ':';
            p = PutTwoDigits(p, t.minute);
            *p++ = ':';
            p = PutTwoDigits(p, t.second);
            break;
        case '%': *p++ = '%'; break;
        default: return nullptr;
        }
    }
    return p;
}

// The same appended to out; false, with out as it was, where strftime must
// format it.
bool NumbersOnly(std::string_view format, DateParts d, TimeParts t, std::string& out)
{
    bool done = true;
    // On failure the writer returns p itself, so AppendWritten cuts out back to its old length.
    AppendWritten(out, format.size() * 4, [&](char* p) {
        char* const end = PutNumbers(p, format, d, t);
        done = end != nullptr;
        return done ? end : p;
    });
    return done;
}

// "-12.340" as sign, whole digits and fraction digits; false when it is not
// such a number.
struct DecimalParts {
    // The parts are views into the text that was split and are valid only as long as it is.
    bool negative = false;
    std::string_view whole, frac;
};

bool SplitDecimal(std::string_view s, DecimalParts& out)
{
    // Takes "5.", ".5" and "+5", but not "", "-" or "."; blanks, exponents and a second point fail
    // the digit check. The separator is always a point here, whatever the ValueFormat says.
    out = {};
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        out.negative = s.front() == '-';
        s.remove_prefix(1);
    }
    const auto dot = s.find('.');
    out.whole = s.substr(0, dot);
    out.frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    if (out.whole.empty() && out.frac.empty()) return false;
    for (std::string_view part : {out.whole, out.frac})
        for (char c : part)
            if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

long DaysFromCivil(int y, int m, int d)
{
    // The year is counted from March, so that the leap day comes last and the month lengths follow
    // one formula; January and February belong to the year before.
    y -= m <= 2;
    // An era is 400 years or 146097 days. Subtracting 399 first makes the division round down for
    // negative years, which keeps yoe within 0..399.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the count for 1970-01-01 itself: era 4, year 369 of it and day 306 give 4 * 146097
    // + 135080 = 719468, so that date returns 0.
    return era * 146097 + doe - 719468;
}

ValueFormat ValueFormat::Make(std::string decimalSeparator, std::string_view dateFormat, std::string timeFormat)
{
    // Changes only the date format: each year form becomes the four-digit %Y, so "%d.%m.%y" turns
    // into "%d.%m.%Y". An empty separator becomes a point, as numbers would otherwise run
    // together.
    ValueFormat f;
    f.decimalSeparator = decimalSeparator.empty() ? "." : std::move(decimalSeparator);
    f.timeFormat = std::move(timeFormat);
    f.dateFormat.clear();
    for (std::size_t i = 0; i < dateFormat.size(); ++i) {
        if (dateFormat[i] != '%' || i + 1 >= dateFormat.size()) {
            f.dateFormat += dateFormat[i];
            continue;
        }
        std::size_t j = i + 1;
        if ((dateFormat[j] == 'E' || dateFormat[j] == 'O') && j + 1 < dateFormat.size() &&
            (dateFormat[j + 1] == 'y' || dateFormat[j + 1] == 'Y'))
            ++j; // the alternative era forms: plain years here
        // %D stands for a date with a two-digit year, so it is spelled out. Other directives are
        // copied with their '%', and "%%" is taken as a pair, so its second half cannot start a
        // directive.
        switch (dateFormat[j]) {
        case 'y':
        case 'Y': f.dateFormat += "%Y"; break;
        case 'D': f.dateFormat += "%m/%d/%Y"; break;
        default: f.dateFormat.append(dateFormat.substr(i, j - i + 1));
        }
        i = j;
    }
    return f;
}

// nl_langinfo answers for the locale in force at the call, so setlocale must have run before if
// the user's settings are wanted.
ValueFormat ValueFormat::FromLocale() { return Make(nl_langinfo(RADIXCHAR), nl_langinfo(D_FMT), nl_langinfo(T_FMT)); }

char* WriteIntegerText(char* p, std::int64_t v) { return PutInt(p, v); }

namespace {
// Zero, infinities and NaN have texts of their own: null for any other value.
char* PutZeroOrNonFinite(char* p, double v)
{
    // Negative zero compares equal to 0 and so gives "0" without a sign.
    if (std::isfinite(v) && v != 0) return nullptr;
    return Put(p, v == 0 ? "0" : NonFinite(v));
}

// Rounds d to 15 significant digits.
void RoundTo15(Digits& d)
{
    // Rounds half away from zero on the digits alone. A nine becomes 0 and the carry moves left.
    // Fifteen nines followed by a 5 become 1 and fifteen zeros with the exponent one higher; that
    // leaves 16 digits, and the caller strips the zeros.
    if (d.count <= 15) return;
    const bool up = d.digits[15] >= '5';
    d.count = 15;
    for (std::size_t i = 15; up && i-- > 0;) {
        if (d.digits[i] != '9') {
            ++d.digits[i];
            break;
        }
        d.digits[i] = '0';
        if (i == 0) {
            std::memmove(d.digits + 1, d.digits, d.count);
            d.digits[0] = '1';
            ++d.count;
            ++d.exponent;
        }
    }
}
} // namespace

char* WriteFloatText(char* p, double v, const ValueFormat& f)
{
    if (char* end = PutZeroOrNonFinite(p, v)) return end;
    char buf[40];
    // For a normal double the shortest digits that give v back are, when
    // there are at most 15 of them, also v rounded to 15 digits; and they
    // come much faster.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    Digits d = FromScientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    // 0.1 + 0.2 has 17 shortest digits, ending in 4, and is formatted again to give 0.3. A
    // subnormal is formatted again however few digits it has: the smallest one is 5e-324 in the
    // shortest form but 4.94065645841247E-324 to 15 digits.
    if (d.count > 15 || !std::isnormal(v)) {
        // 14 digits after the point and one before it make 15. This rounds the exact value, where
        // cutting the shortest digits would round a second time.
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
        d = FromScientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
    return PutGeneral(p, d, f.decimalSeparator);
}

char* WriteRealText(char* p, float v, const ValueFormat& f)
{
    if (char* end = PutZeroOrNonFinite(p, v)) return end;
    char buf[40];
    // The overload for float gives at most 9 digits, so there is no need to round to 15. The value
    // must not be widened to double first: 0.1 would come out as 0.100000001490116.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return PutGeneral(p, FromScientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf))),
                      f.decimalSeparator);
}

char* WriteCurrencyText(char* p, std::int64_t tenThousandths, const ValueFormat& f)
{
    if (tenThousandths == 0) return Put(p, "0");
    Digits d;
    d.negative = tenThousandths < 0;
    // Negating as unsigned is defined for the lowest value too, whose magnitude does not fit a
    // signed 64-bit integer.
    const std::uint64_t mag =
        d.negative ? 0 - static_cast<std::uint64_t>(tenThousandths) : static_cast<std::uint64_t>(tenThousandths);
    d.count = static_cast<std::size_t>(std::to_chars(d.digits, d.digits + sizeof d.digits, mag).ptr - d.digits);
    // The last four digits are decimals, so 1234567 has 7 digits and exponent 2 and reads
    // 123.4567. The smallest amount, 1, has exponent -4 and the largest ones 14, so PutGeneral
    // never uses exponent notation here.
    d.exponent = static_cast<int>(d.count) - 5;
    RoundTo15(d);
    d.StripTrailingZeros();
    return PutGeneral(p, d, f.decimalSeparator);
}

char* WriteDecimalText(char* p, std::string_view text, const ValueFormat& f)
{
    DecimalParts d;
    if (!SplitDecimal(text, d)) return Put(p, text); // not a plain number: as delivered
    while (!d.whole.empty() && d.whole.front() == '0') d.whole.remove_prefix(1);
    while (!d.frac.empty() && d.frac.back() == '0') d.frac.remove_suffix(1);
    // Tested before the sign is written, so "-0.00" gives "0". Otherwise "-00.500" gives "-0.5"
    // with the format's separator, and every other digit is kept however long the number.
    if (d.whole.empty() && d.frac.empty()) return Put(p, "0");
    if (d.negative) *p++ = '-';
    p = Put(p, d.whole.empty() ? std::string_view("0") : d.whole);
    if (!d.frac.empty()) p = Put(Put(p, f.decimalSeparator), d.frac);
    return p;
}

char* WriteBooleanText(char* p, bool v) { return Put(p, v ? "True" : "False"); }

char* WriteDateText(char* p, DateParts d, const ValueFormat& f)
{
    // The fallback begins again at the unchanged p, over whatever PutNumbers wrote before it gave
    // up.
    if (char* end = PutNumbers(p, f.dateFormat, d, {})) return end;
    std::string text;
    AppendDateText(text, d, f);
    return Put(p, text);
}

char* WriteTimeText(char* p, TimeParts t, const ValueFormat& f)
{
    if (char* end = PutNumbers(p, f.timeFormat, {1970, 1, 1}, t)) return end;
    std::string text;
    AppendTimeText(text, t, f);
    return Put(p, text);
}

char* WriteDateTimeText(char* p, DateParts d, TimeParts t, const ValueFormat& f)
{
    p = WriteDateText(p, d, f);
    // A time of midnight is left out together with the blank before it, so such a value reads as a
    // plain date.
    if (t.hour == 0 && t.minute == 0 && t.second == 0) return p;
    *p++ = ' ';
    return WriteTimeText(p, t, f);
}

bool PlainNumberFormat(std::string_view format)
{
    // Any date in range shows whether the directives are all plain numbers.
    std::string probe;
    return NumbersOnly(format, {2000, 1, 1}, {}, probe);
}

// Covers the longest number made from Digits: sign, 15 digits, 'E', minus sign and three exponent
// digits are 21 bytes, plus the separator, which may be several bytes long. Decimal text has no
// such limit and uses DecimalTextRoom.
std::size_t NumberTextRoom(const ValueFormat& f) { return 40 + f.decimalSeparator.size(); }

// Puts a field in quotes only if it holds the separator, a quote or a line break, and doubles the
// quotes inside. The buffer must have room after end for two bytes and one more for each quote:
// a"b grows from 3 bytes to 6 and becomes "a""b".
char* QuoteInPlace(char* begin, char* end, const TLineFormat& format)
{
    if (!format.quoted) return end;
    std::size_t quotes = 0;
    bool needed = false;
    for (const char* c = begin; c < end; ++c) {
        quotes += *c == '"';
        needed = needed || *c == format.separator || *c == '"' || *c == '\r' || *c == '\n';
    }
    if (!needed) return end;
    // From the back, so that nothing is overwritten before it is moved.
    char* const quotedEnd = end + quotes + 2;
    char* out = quotedEnd;
    *--out = '"';
    for (const char* c = end; c > begin;) {
        *--out = *--c;
        if (*c == '"') *--out = '"';
    }
    *--out = '"';
    return quotedEnd;
}

// Four bytes for each byte of the format, as %T makes 8 out of 2, and one for the blank between
// date and time. The bound holds for formats PlainNumberFormat accepts: a weekday name from %A can
// be longer.
std::size_t DateTimeTextRoom(const ValueFormat& f) { return 4 * (f.dateFormat.size() + f.timeFormat.size()) + 1; }

void AppendIntegerText(std::string& out, std::int64_t v)
{
    AppendWritten(out, 20, [&](char* p) { return WriteIntegerText(p, v); });
}

void AppendFloatText(std::string& out, double v, const ValueFormat& f)
{
    AppendWritten(out, NumberTextRoom(f), [&](char* p) { return WriteFloatText(p, v, f); });
}

void AppendRealText(std::string& out, float v, const ValueFormat& f)
{
    AppendWritten(out, NumberTextRoom(f), [&](char* p) { return WriteRealText(p, v, f); });
}

void AppendCurrencyText(std::string& out, std::int64_t tenThousandths, const ValueFormat& f)
{
    AppendWritten(out, NumberTextRoom(f), [&](char* p) { return WriteCurrencyText(p, tenThousandths, f); });
}

void AppendDecimalText(std::string& out, std::string_view text, const ValueFormat& f)
{
    AppendWritten(out, DecimalTextRoom(text, f), [&](char* p) { return WriteDecimalText(p, text, f); });
}

void AppendBooleanText(std::string& out, bool v) { out += v ? "True" : "False"; }

void AppendDateText(std::string& out, DateParts d, const ValueFormat& f)
{
    if (NumbersOnly(f.dateFormat, d, {}, out)) return;
    // Every year with at least four digits, so that no century is lost.
    char year[16];
    const int mag = std::abs(d.year);
    // The year is put into the format as text, because strftime need not pad %Y: year 987 becomes
    // "0987". Digits and a minus sign mean nothing special to strftime.
    std::snprintf(year, sizeof year, "%s%04d", d.year < 0 ? "-" : "", mag);
    std::string fmt;
    for (std::size_t i = 0; i < f.dateFormat.size(); ++i) {
        if (f.dateFormat[i] == '%' && i + 1 < f.dateFormat.size()) {
            if (f.dateFormat[i + 1] == 'Y') {
                fmt += year;
            } else {
                // Both characters are copied at once, so that in "%%Y" the Y is not taken for a
                // year.
                fmt.append(f.dateFormat, i, 2);
            }
            ++i;
        } else {
            fmt += f.dateFormat[i];
        }
    }
    AppendStrftime(out, fmt, TmOf(d, {}));
}

void AppendTimeText(std::string& out, TimeParts t, const ValueFormat& f)
{
    // The date is only a filler, needed because TmOf and PutNumbers take one.
    if (NumbersOnly(f.timeFormat, {1970, 1, 1}, t, out)) return;
    AppendStrftime(out, f.timeFormat, TmOf({1970, 1, 1}, t));
}

void AppendDateTimeText(std::string& out, DateParts d, TimeParts t, const ValueFormat& f)
{
    AppendDateText(out, d, f);
    if (t.hour != 0 || t.minute != 0 || t.second != 0) {
        out += ' ';
        AppendTimeText(out, t, f);
    }
}

// The texts on their own, for callers that keep one.
namespace {
// Runs one of the Append functions on an empty string, so these texts cannot differ from the
// appended ones.
template <class F>
std::string TextOf(F append)
{
    std::string out;
    append(out);
    return out;
}
} // namespace

std::string IntegerText(std::int64_t v)
{
    return TextOf([&](std::string& o) { AppendIntegerText(o, v); });
}
std::string FloatText(double v, const ValueFormat& f)
{
    return TextOf([&](std::string& o) { AppendFloatText(o, v, f); });
}
std::string RealText(float v, const ValueFormat& f)
{
    return TextOf([&](std::string& o) { AppendRealText(o, v, f); });
}
std::string CurrencyText(std::int64_t tenThousandths, const ValueFormat& f)
{
    return TextOf([&](std::string& o) { AppendCurrencyText(o, tenThousandths, f); });
}
std::string DecimalText(std::string_view driverText, const ValueFormat& f)
{
    return TextOf([&](std::string& o) { AppendDecimalText(o, driverText, f); });
}
std::string BooleanText(bool v) { return v ? "True" : "False"; }
std::string DateText(DateParts d, const ValueFormat& f)
{
    return TextOf([&](std::string& o) { AppendDateText(o, d, f); });
}
std::string TimeText(TimeParts t, const ValueFormat& f)
{
    return TextOf([&](std::string& o) { AppendTimeText(o, t, f); });
}
std::string DateTimeText(DateParts d, TimeParts t, const ValueFormat& f)
{
    return TextOf([&](std::string& o) { AppendDateTimeText(o, d, t, f); });
}

bool ParseCurrency(std::string_view text, std::int64_t& tenThousandths)
{
    DecimalParts d;
    // tenThousandths is left as it was on every path that returns false.
    if (!SplitDecimal(text, d)) return false;
    while (d.frac.size() > 4 && d.frac.back() == '0') d.frac.remove_suffix(1);
    // More than four decimals are refused, not rounded: "1.23450" passes once its last zero is
    // dropped, "1.00001" does not.
    if (d.frac.size() > 4) return false;
    std::string digits(d.whole.empty() ? std::string_view("0") : d.whole);
    digits += d.frac;
    // Padding to four decimals makes the digits a count of ten-thousandths: "-12.34" becomes
    // "123400" and then -123400.
    digits.append(4 - d.frac.size(), '0');
    std::uint64_t mag = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
    // The negative side reaches one further than the positive, so the lowest 64-bit value can be
    // read back. Larger numbers that still fit 64 unsigned bits stop here; longer ones already
    // failed in from_chars.
    if (mag > static_cast<std::uint64_t>(INT64_MAX) + (d.negative ? 1 : 0)) return false;
    tenThousandths = d.negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
    return true;
}
