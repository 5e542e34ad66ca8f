#include "platform/automation/cell_text.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <langinfo.h>
#include <string>

#include "platform/db/valuetext.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t SkipDigits(std::string_view s, std::size_t i)
{
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i;
}

} // namespace

std::optional<double> PlainNumber(std::string_view text, std::string_view decimalPoint)
{
    constexpr int kMaxSignificant = 15;
    std::string ascii; // the same number with "." as the decimal point
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    const std::size_t intBegin = i;
    i = SkipDigits(text, i);
    const std::size_t intEnd = i;
    if (intEnd == intBegin || (text[intBegin] == '0' && intEnd - intBegin > 1)) return std::nullopt;
    ascii.append(text.substr(0, intEnd));

    std::size_t fracBegin = i, fracEnd = i;
    if (!decimalPoint.empty() && text.substr(i, decimalPoint.size()) == decimalPoint) {
        fracBegin = i + decimalPoint.size();
        fracEnd = SkipDigits(text, fracBegin);
        if (fracEnd == fracBegin) return std::nullopt;
        ascii += '.';
        ascii.append(text.substr(fracBegin, fracEnd - fracBegin));
        i = fracEnd;
    }

    if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
        const std::size_t expEnd = SkipDigits(text, j);
        if (expEnd == j) return std::nullopt;
        ascii.append(text.substr(i, expEnd - i));
        i = expEnd;
    }
    if (i != text.size()) return std::nullopt;

    // Significant digits: all of them but the zeros ahead of the first other digit.
    int significant = 0;
    bool seenNonZero = false;
    for (std::size_t k = intBegin; k < fracEnd; ++k) {
        if (!IsDigit(text[k])) continue;
        seenNonZero = seenNonZero || text[k] != '0';
        significant += seenNonZero ? 1 : 0;
    }
    if (significant > kMaxSignificant) return std::nullopt;

    double value = 0;
    auto r = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (r.ec != std::errc() || r.ptr != ascii.data() + ascii.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<double> PlainNumber(std::string_view text)
{
    const char* point = std::localeconv()->decimal_point;
    return PlainNumber(text, point ? std::string_view(point) : std::string_view("."));
}

// ---- dates and times ----

namespace {

// The strftime directives that a format may use, each expanded to plain
// ones; false for anything else (names of days and months, say, or %e,
// whose blank no spreadsheet format shows).
bool Expand(std::string_view format, std::string& out, int depth = 0)
{
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (++i == format.size()) return false;
        switch (format[i]) {
        case 'd':
        case 'm':
        case 'Y':
        case 'H':
        case 'I':
        case 'M':
        case 'S':
        case 'p':
            out += '%';
            out += format[i];
            break;
        case '%': out += "%%"; break;
        case 'T': out += "%H:%M:%S"; break;
        case 'R': out += "%H:%M"; break;
        case 'D': out += "%m/%d/%Y"; break;
        case 'r':
            if (depth > 0 || !Expand(nl_langinfo(T_FMT_AMPM), out, depth + 1)) return false;
            break;
        default: return false;
        }
    }
    return true;
}

// The spreadsheet shows "AM"/"PM" only; other day-half names stay text.
bool PlainDayHalves()
{
    return std::string_view(nl_langinfo(AM_STR)) == "AM" && std::string_view(nl_langinfo(PM_STR)) == "PM";
}

struct Parsed {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0;
    int pm = -1; // -1: no day half
};

bool Number(std::string_view text, std::size_t& pos, std::size_t width, int& out)
{
    if (pos + width > text.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < width; ++k) {
        const char c = text[pos + k];
        if (!IsDigit(c)) return false;
        out = out * 10 + (c - '0');
    }
    pos += width;
    return true;
}

// text against an expanded format, the whole of it.
bool Parse(std::string_view format, std::string_view text, std::size_t& pos, Parsed& p)
{
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || format[i + 1] == '%') {
            i += format[i] == '%';
            if (pos >= text.size() || text[pos] != format[i]) return false;
            ++pos;
            continue;
        }
        bool ok = true;
        switch (format[++i]) {
        case 'd': ok = Number(text, pos, 2, p.day); break;
        case 'm': ok = Number(text, pos, 2, p.month); break;
        case 'Y': ok = Number(text, pos, 4, p.year); break;
        case 'H': ok = Number(text, pos, 2, p.hour); break;
        case 'I': ok = Number(text, pos, 2, p.hour) && p.hour >= 1 && p.hour <= 12; break;
        case 'M': ok = Number(text, pos, 2, p.minute); break;
        case 'S': ok = Number(text, pos, 2, p.second); break;
        case 'p':
            ok = PlainDayHalves() && text.substr(pos, 2).size() == 2 &&
                 (text.substr(pos, 2) == "AM" || text.substr(pos, 2) == "PM");
            if (ok) {
                p.pm = text.substr(pos, 2) == "PM";
                pos += 2;
            }
            break;
        default: return false;
        }
        if (!ok) return false;
    }
    return true;
}

bool HasDirective(std::string_view expanded, char d)
{
    for (std::size_t i = 0; i + 1 < expanded.size(); ++i) {
        if (expanded[i] == '%') {
            if (expanded[i + 1] == d) return true;
            ++i;
        }
    }
    return false;
}

// A date needs its day, month and year, a time its hours and minutes, and
// 12-hour clocks their day half.
bool Complete(std::string_view date, std::string_view time)
{
    const bool dateOk = HasDirective(date, 'Y') && HasDirective(date, 'm') && HasDirective(date, 'd');
    const bool timeOk =
        (HasDirective(time, 'H') || (HasDirective(time, 'I') && HasDirective(time, 'p'))) && HasDirective(time, 'M');
    return dateOk && timeOk;
}

int DaysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Before 1582-10-15 the sheet counts days in the Julian calendar, so the
// same value would show another date there: such dates stay text.
bool Valid(const Parsed& p)
{
    const bool gregorian = p.year > 1582 || (p.year == 1582 && (p.month > 10 || (p.month == 10 && p.day >= 15)));
    return gregorian && p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= DaysInMonth(p.year, p.month) &&
           p.hour >= 0 && p.hour <= 23 && p.minute >= 0 && p.minute <= 59 && p.second >= 0 && p.second <= 59;
}

// The format's keywords: day, month, year, hours, minutes, seconds, day
// half; everything else shown as it stands.
std::string Code(std::string_view expanded)
{
    std::string code;
    for (std::size_t i = 0; i < expanded.size(); ++i) {
        if (expanded[i] != '%' || expanded[i + 1] == '%') {
            i += expanded[i] == '%';
            code += '\\';
            code += expanded[i];
            continue;
        }
        switch (expanded[++i]) {
        case 'd': code += "DD"; break;
        case 'm': code += "MM"; break;
        case 'Y': code += "YYYY"; break;
        case 'H':
        case 'I': code += "HH"; break;
        case 'M': code += "MM"; break;
        case 'S': code += "SS"; break;
        case 'p': code += "AM/PM"; break;
        }
    }
    return code;
}

// The nearest double to a whole second can lie just below it, and the sheet
// cuts a time down to the second it shows: the value is the least double
// that is not below the exact one.
double SerialOfSeconds(long long seconds)
{
    const double exact = static_cast<double>(seconds); // whole seconds: exact
    double serial = exact / 86400.0;
    if (std::fma(serial, 86400.0, -exact) < 0) serial = std::nextafter(serial, HUGE_VAL);
    return serial;
}

} // namespace

std::optional<DateTimeCell> DateTimeValue(std::string_view text, const ValueFormat& f)
{
    if (text.empty() || !IsDigit(text.front())) return std::nullopt; // the quick way out for most texts
    std::string date, time;
    if (!Expand(f.dateFormat, date) || !Expand(f.timeFormat, time) || !Complete(date, time)) return std::nullopt;
    const std::pair<DateTimeKind, std::string> forms[] = {
        {DateTimeKind::Date, date}, {DateTimeKind::Time, time}, {DateTimeKind::DateTime, date + ' ' + time}};
    for (const auto& [kind, form] : forms) {
        Parsed p;
        std::size_t pos = 0;
        if (!Parse(form, text, pos, p) || pos != text.size() || !Valid(p)) continue;
        if (p.pm >= 0) p.hour = p.hour % 12 + (p.pm ? 12 : 0);
        const long long days =
            kind == DateTimeKind::Time ? 0 : DaysFromCivil(p.year, p.month, p.day) - DaysFromCivil(1899, 12, 30);
        return DateTimeCell{SerialOfSeconds(days * 86400 + p.hour * 3600 + p.minute * 60 + p.second), kind};
    }
    return std::nullopt;
}

std::string DateTimeFormatCode(DateTimeKind kind, const ValueFormat& f)
{
    std::string date, time;
    if (!Expand(f.dateFormat, date) || !Expand(f.timeFormat, time) || !Complete(date, time)) return {};
    switch (kind) {
    case DateTimeKind::Date: return Code(date);
    case DateTimeKind::Time: return Code(time);
    case DateTimeKind::DateTime: return Code(date + ' ' + time);
    }
    return {};
}
