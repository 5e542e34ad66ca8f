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
