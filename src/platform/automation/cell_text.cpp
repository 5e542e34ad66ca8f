#include "platform/automation/cell_text.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <string>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t SkipDigits(std::string_view s, std::size_t i)
{
    while (i < s.size() && IsDigit(s[i]))
        ++i;
    return i;
}

} // namespace

std::optional<double> PlainNumber(std::string_view text, std::string_view decimalPoint)
{
    constexpr int kMaxSignificant = 15;
    std::string ascii; // the same number with "." as the decimal point
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-')
        ++i;
    const std::size_t intBegin = i;
    i = SkipDigits(text, i);
    const std::size_t intEnd = i;
    if (intEnd == intBegin || (text[intBegin] == '0' && intEnd - intBegin > 1))
        return std::nullopt;
    ascii.append(text.substr(0, intEnd));

    std::size_t fracBegin = i, fracEnd = i;
    if (!decimalPoint.empty() && text.substr(i, decimalPoint.size()) == decimalPoint) {
        fracBegin = i + decimalPoint.size();
        fracEnd = SkipDigits(text, fracBegin);
        if (fracEnd == fracBegin)
            return std::nullopt;
        ascii += '.';
        ascii.append(text.substr(fracBegin, fracEnd - fracBegin));
        i = fracEnd;
    }

    if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '-' || text[j] == '+'))
            ++j;
        const std::size_t expEnd = SkipDigits(text, j);
        if (expEnd == j)
            return std::nullopt;
        ascii.append(text.substr(i, expEnd - i));
        i = expEnd;
    }
    if (i != text.size())
        return std::nullopt;

    // Significant digits: all of them but the zeros ahead of the first other digit.
    int significant = 0;
    bool seenNonZero = false;
    for (std::size_t k = intBegin; k < fracEnd; ++k) {
        if (!IsDigit(text[k]))
            continue;
        seenNonZero = seenNonZero || text[k] != '0';
        significant += seenNonZero ? 1 : 0;
    }
    if (significant > kMaxSignificant)
        return std::nullopt;

    double value = 0;
    auto r = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (r.ec != std::errc() || r.ptr != ascii.data() + ascii.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<double> PlainNumber(std::string_view text)
{
    const char* point = std::localeconv()->decimal_point;
    return PlainNumber(text, point ? std::string_view(point) : std::string_view("."));
}
