#pragma once
// What a text put into a spreadsheet cell becomes: a number when it is a plain
// number in the locale's notation, otherwise the text itself (never a formula).
#include <optional>
#include <string_view>

// The number text stands for, or none. Plain: an optional "-", digits
// without a superfluous leading zero, optionally the decimal point and more
// digits, optionally "E" (or "e"), a sign and exponent digits. No blanks, no
// grouping. A number that a double cannot hold exactly to its last digit
// (more than 15 significant digits, or out of range) stays text, so that no
// digit of the value is lost.
std::optional<double> PlainNumber(std::string_view text, std::string_view decimalPoint);

// The same with the C library's locale's decimal point (localeconv).
std::optional<double> PlainNumber(std::string_view text);

// ---- dates and times ----

struct ValueFormat;

enum class DateTimeKind { Date, Time, DateTime };

// A date or time as a spreadsheet holds it: days since 1899-12-30, the
// time of day as the fraction.
struct DateTimeCell {
    double serial;
    DateTimeKind kind;
};

// The value of a text that reads exactly as the grid shows a date, a time
// or a date and time in f (the short date, the long time, or both with a
// blank between); none for any other text, or for a format with parts that
// no spreadsheet format shows alike.
std::optional<DateTimeCell> DateTimeValue(std::string_view text, const ValueFormat& f);

// The spreadsheet's number format (English keywords) that shows a value of
// that kind as f writes it; empty when there is none.
std::string DateTimeFormatCode(DateTimeKind kind, const ValueFormat& f);
