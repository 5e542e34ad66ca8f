#pragma once
// The texts of field values as a user sees them: separators and date and
// time formats from the C library's locale, no display formats.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct ValueFormat {
    std::string decimalSeparator = ".";
    std::string dateFormat = "%m/%d/%Y"; // strftime form, four-digit year
    std::string timeFormat = "%H:%M:%S";

    // From the current locale (nl_langinfo after setlocale).
    static ValueFormat FromLocale();
    // A two-digit year in dateFormat is written with four digits.
    static ValueFormat Make(std::string decimalSeparator, std::string_view dateFormat, std::string timeFormat);
};

std::string IntegerText(std::int64_t v);
// At most 15 significant digits; exponent form below 1E-4 and from 1E15.
std::string FloatText(double v, const ValueFormat& f);
// A 4-byte real: the shortest digits that give the stored value back.
std::string RealText(float v, const ValueFormat& f);
// A currency value in units of 1/10000.
std::string CurrencyText(std::int64_t tenThousandths, const ValueFormat& f);
// A fixed-point decimal as the driver writes it ("-12.3400"): every
// significant digit kept, in plain notation.
std::string DecimalText(std::string_view driverText, const ValueFormat& f);
std::string BooleanText(bool v);

struct DateParts {
    int year = 1, month = 1, day = 1;
};
struct TimeParts {
    int hour = 0, minute = 0, second = 0;
};
std::string DateText(DateParts d, const ValueFormat& f);
std::string TimeText(TimeParts t, const ValueFormat& f);
// The date; a blank and the time follow unless the time is midnight.
std::string DateTimeText(DateParts d, TimeParts t, const ValueFormat& f);

// The same texts appended to out, so that a whole line is built in one buffer.
void AppendIntegerText(std::string& out, std::int64_t v);
void AppendFloatText(std::string& out, double v, const ValueFormat& f);
void AppendRealText(std::string& out, float v, const ValueFormat& f);
void AppendCurrencyText(std::string& out, std::int64_t tenThousandths, const ValueFormat& f);
void AppendDecimalText(std::string& out, std::string_view driverText, const ValueFormat& f);
void AppendBooleanText(std::string& out, bool v);
void AppendDateText(std::string& out, DateParts d, const ValueFormat& f);
void AppendTimeText(std::string& out, TimeParts t, const ValueFormat& f);
void AppendDateTimeText(std::string& out, DateParts d, TimeParts t, const ValueFormat& f);

// The same texts written at p, for a line built straight in a file's
// buffer; each returns the end. The room each needs: NumberTextRoom for
// the numbers, DecimalTextRoom for a decimal, the value's size for the
// others, and DateTimeTextRoom for dates and times whose formats are plain
// numbers (PlainNumberFormat); other formats have no bound.
char* WriteIntegerText(char* p, std::int64_t v);
char* WriteFloatText(char* p, double v, const ValueFormat& f);
char* WriteRealText(char* p, float v, const ValueFormat& f);
char* WriteCurrencyText(char* p, std::int64_t tenThousandths, const ValueFormat& f);
char* WriteDecimalText(char* p, std::string_view driverText, const ValueFormat& f);
char* WriteBooleanText(char* p, bool v);
char* WriteDateText(char* p, DateParts d, const ValueFormat& f);
char* WriteTimeText(char* p, TimeParts t, const ValueFormat& f);
char* WriteDateTimeText(char* p, DateParts d, TimeParts t, const ValueFormat& f);
std::size_t NumberTextRoom(const ValueFormat& f);
inline std::size_t DecimalTextRoom(std::string_view driverText, const ValueFormat& f)
{
    return driverText.size() + f.decimalSeparator.size() + 1;
}
std::size_t DateTimeTextRoom(const ValueFormat& f);
// How the text export lays out its lines: ';' between the texts as they
// come, or RFC 4180 (',' and a value that holds the separator, a quote or
// a line break in quotes, its quotes doubled).
struct TLineFormat {
    char separator = ';';
    bool quoted = false;
};
inline constexpr TLineFormat kSemicolonLines{';', false};
inline constexpr TLineFormat kCsvLines{',', true};
// The room a text of room bytes needs in format.
inline std::size_t QuotedRoom(std::size_t room, const TLineFormat& format)
{
    return format.quoted ? 2 * room + 2 : room;
}
// The text at [begin, end) quoted in place where format asks for it, within
// QuotedRoom of it; returns the end.
char* QuoteInPlace(char* begin, char* end, const TLineFormat& format);

// Every directive of format is a number (%d %m %Y %H %M %S %T, or %%).
bool PlainNumberFormat(std::string_view format);

// Days since 1970-01-01 of a proleptic Gregorian date.
long DaysFromCivil(int year, int month, int day);

// "1234.5600" or "-0.5" as the driver writes a money value, in units of 1/10000.
bool ParseCurrency(std::string_view text, std::int64_t& tenThousandths);
