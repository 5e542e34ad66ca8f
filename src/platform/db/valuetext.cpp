#include "platform/db/valuetext.h"

#include <langinfo.h>

#include <charconv>
#include <cmath>
#include <ctime>

namespace {

// A number as significant digits (no leading or trailing zeros) and the
// decimal exponent of the first one.
struct Digits {
    bool negative = false;
    std::string digits; // empty: zero
    int exponent = 0;
};

void StripTrailingZeros(std::string& d)
{
    while (!d.empty() && d.back() == '0') d.pop_back();
}

// "-1.2345e+05" as std::to_chars writes the scientific form.
Digits FromScientific(std::string_view s)
{
    Digits out;
    if (!s.empty() && s.front() == '-') {
        out.negative = true;
        s.remove_prefix(1);
    }
    const auto e = s.find('e');
    for (char c : s.substr(0, e))
        if (c != '.') out.digits += c;
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), out.exponent);
    StripTrailingZeros(out.digits);
    if (out.digits.empty()) out.negative = false;
    return out;
}

// Plain notation, or exponent notation below 1E-4 and from 1E15.
std::string General(const Digits& d, const std::string& sep)
{
    if (d.digits.empty()) return "0";
    std::string out = d.negative ? "-" : "";
    const int e = d.exponent;
    if (e < -4 || e >= 15) {
        out += d.digits[0];
        if (d.digits.size() > 1) out += sep + d.digits.substr(1);
        out += 'E';
        if (e < 0) out += '-';
        out += std::to_string(std::abs(e));
    } else if (e >= 0) {
        const std::size_t whole = static_cast<std::size_t>(e) + 1;
        out += d.digits.substr(0, whole);
        if (d.digits.size() < whole) out.append(whole - d.digits.size(), '0');
        if (d.digits.size() > whole) out += sep + d.digits.substr(whole);
    } else {
        out += "0" + sep;
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out += d.digits;
    }
    return out;
}

std::string NonFinite(double v)
{
    if (std::isnan(v)) return "NAN";
    return v < 0 ? "-INF" : "INF";
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long DaysFromCivil(int y, int m, int d)
{
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::tm TmOf(DateParts d, TimeParts t)
{
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    const long days = DaysFromCivil(d.year, d.month, d.day);
    tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    tm.tm_yday = static_cast<int>(days - DaysFromCivil(d.year, 1, 1));
    return tm;
}

std::string Strftime(const std::string& format, const std::tm& tm)
{
    if (format.empty()) return {};
    // A leading blank keeps a legitimately empty result apart from overflow.
    const std::string fmt = " " + format;
    std::string buf(fmt.size() * 8 + 64, '\0');
    for (int tries = 0; tries < 4; ++tries) {
        const std::size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
        if (n > 0) return buf.substr(1, n - 1);
        buf.resize(buf.size() * 4);
    }
    return {};
}

void PutTwoDigits(std::string& out, int v)
{
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

// A format whose directives are all plain numbers (%d %m %Y %H %M %S %T %%)
// written without the C library, as strftime would write it; false for any
// other directive, or a year outside 1..9999, which strftime then formats.
bool NumbersOnly(std::string_view format, DateParts d, TimeParts t, std::string& out)
{
    if (d.year < 1 || d.year > 9999) return false;
    out.clear();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (++i == format.size()) return false;
        switch (format[i]) {
        case 'd': PutTwoDigits(out, d.day); break;
        case 'm': PutTwoDigits(out, d.month); break;
        case 'Y':
            PutTwoDigits(out, d.year / 100);
            PutTwoDigits(out, d.year % 100);
            break;
        case 'H': PutTwoDigits(out, t.hour); break;
        case 'M': PutTwoDigits(out, t.minute); break;
        case 'S': PutTwoDigits(out, t.second); break;
        case 'T':
            PutTwoDigits(out, t.hour);
            out += ':';
            PutTwoDigits(out, t.minute);
            out += ':';
            PutTwoDigits(out, t.second);
            break;
        case '%': out += '%'; break;
        default: return false;
        }
    }
    return true;
}

// "-12.340" as sign, whole digits and fraction digits; false when it is not
// such a number.
struct DecimalParts {
    bool negative = false;
    std::string_view whole, frac;
};

bool SplitDecimal(std::string_view s, DecimalParts& out)
{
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

ValueFormat ValueFormat::Make(std::string decimalSeparator, std::string_view dateFormat, std::string timeFormat)
{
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

ValueFormat ValueFormat::FromLocale()
{
    return Make(nl_langinfo(RADIXCHAR), nl_langinfo(D_FMT), nl_langinfo(T_FMT));
}

std::string IntegerText(std::int64_t v)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string FloatText(double v, const ValueFormat& f)
{
    if (!std::isfinite(v)) return NonFinite(v);
    if (v == 0) return "0";
    char buf[40];
    // For a normal double the shortest digits that give v back are, when
    // there are at most 15 of them, also v rounded to 15 digits; and they
    // come much faster.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    Digits d = FromScientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    if (d.digits.size() > 15 || !std::isnormal(v)) {
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
        d = FromScientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
    return General(d, f.decimalSeparator);
}

std::string RealText(float v, const ValueFormat& f)
{
    if (!std::isfinite(v)) return NonFinite(v);
    if (v == 0) return "0";
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return General(FromScientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf))), f.decimalSeparator);
}

std::string CurrencyText(std::int64_t tenThousandths, const ValueFormat& f)
{
    Digits d;
    d.negative = tenThousandths < 0;
    const std::uint64_t mag = d.negative ? 0 - static_cast<std::uint64_t>(tenThousandths)
                                         : static_cast<std::uint64_t>(tenThousandths);
    d.digits = std::to_string(mag);
    d.exponent = static_cast<int>(d.digits.size()) - 5;
    if (d.digits.size() > 15) {
        const bool up = d.digits[15] >= '5';
        d.digits.resize(15);
        for (std::size_t i = 15; up && i-- > 0;) {
            if (d.digits[i] != '9') {
                ++d.digits[i];
                break;
            }
            d.digits[i] = '0';
            if (i == 0) {
                d.digits.insert(d.digits.begin(), '1');
                ++d.exponent;
            }
        }
    }
    StripTrailingZeros(d.digits);
    if (mag == 0) d = Digits{};
    return General(d, f.decimalSeparator);
}

std::string DecimalText(std::string_view text, const ValueFormat& f)
{
    DecimalParts d;
    if (!SplitDecimal(text, d)) return std::string(text); // not a plain number: as delivered
    while (!d.whole.empty() && d.whole.front() == '0') d.whole.remove_prefix(1);
    while (!d.frac.empty() && d.frac.back() == '0') d.frac.remove_suffix(1);
    if (d.whole.empty() && d.frac.empty()) return "0";
    std::string out = d.negative ? "-" : "";
    out += d.whole.empty() ? std::string_view("0") : d.whole;
    if (!d.frac.empty()) {
        out += f.decimalSeparator;
        out += d.frac;
    }
    return out;
}

std::string BooleanText(bool v) { return v ? "True" : "False"; }

std::string DateText(DateParts d, const ValueFormat& f)
{
    if (std::string out; NumbersOnly(f.dateFormat, d, {}, out)) return out;
    // Every year with at least four digits, so that no century is lost.
    char year[16];
    const int mag = std::abs(d.year);
    std::snprintf(year, sizeof year, "%s%04d", d.year < 0 ? "-" : "", mag);
    std::string fmt;
    for (std::size_t i = 0; i < f.dateFormat.size(); ++i) {
        if (f.dateFormat[i] == '%' && i + 1 < f.dateFormat.size()) {
            if (f.dateFormat[i + 1] == 'Y') {
                fmt += year;
            } else {
                fmt.append(f.dateFormat, i, 2);
            }
            ++i;
        } else {
            fmt += f.dateFormat[i];
        }
    }
    return Strftime(fmt, TmOf(d, {}));
}

std::string TimeText(TimeParts t, const ValueFormat& f)
{
    if (std::string out; NumbersOnly(f.timeFormat, {1970, 1, 1}, t, out)) return out;
    return Strftime(f.timeFormat, TmOf({1970, 1, 1}, t));
}

std::string DateTimeText(DateParts d, TimeParts t, const ValueFormat& f)
{
    std::string out = DateText(d, f);
    if (t.hour != 0 || t.minute != 0 || t.second != 0) out += ' ' + TimeText(t, f);
    return out;
}

bool ParseCurrency(std::string_view text, std::int64_t& tenThousandths)
{
    DecimalParts d;
    if (!SplitDecimal(text, d)) return false;
    while (d.frac.size() > 4 && d.frac.back() == '0') d.frac.remove_suffix(1);
    if (d.frac.size() > 4) return false;
    std::string digits(d.whole.empty() ? std::string_view("0") : d.whole);
    digits += d.frac;
    digits.append(4 - d.frac.size(), '0');
    std::uint64_t mag = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
    if (mag > static_cast<std::uint64_t>(INT64_MAX) + (d.negative ? 1 : 0)) return false;
    tenThousandths = d.negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
    return true;
}
