// The value texts: whatever the driver delivers (numbers in their binary
// form, money and decimals as the driver's text, dates and times as parts,
// large values as bytes) is kept in the row store and turned into the text a
// user sees. Each text is read back and compared with the value it came from.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/db/rowstore.h"
#include "platform/db/valuetext.h"

namespace {

const char* const kSeparators[] = {".", ",", "\xd9\xab"}; // the last: Arabic decimal separator, two bytes

struct Number {
    bool negative = false;
    std::string digits; // significant digits, no leading or trailing zeros; empty for zero
    int exponent = 0;   // of the first digit
    bool exponentForm = false;
};

// Reads a value text back, checking its shape on the way: "-" only before a
// non-zero value, no leading zeros, no trailing zeros after the separator,
// no digit grouping, and an exponent without a plus sign or leading zeros.
Number ReadBack(const std::string& text, const std::string& sep)
{
    Number n;
    std::string_view s = text;
    auto bad = [&](const char* why) { fuzz::Fail(why, text); };
    if (s == "0") return n;
    if (!s.empty() && s.front() == '-') {
        n.negative = true;
        s.remove_prefix(1);
    }
    std::string whole, frac;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        whole += s.front();
        s.remove_prefix(1);
    }
    if (s.substr(0, sep.size()) == sep) {
        s.remove_prefix(sep.size());
        while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
            frac += s.front();
            s.remove_prefix(1);
        }
        if (frac.empty() || frac.back() == '0') bad("trailing zero or nothing after the separator");
    }
    if (whole.empty()) bad("no digit before the separator");
    if (whole.size() > 1 && whole.front() == '0') bad("leading zero");
    int exp10 = 0;
    if (!s.empty() && s.front() == 'E') {
        n.exponentForm = true;
        s.remove_prefix(1);
        const bool negExp = !s.empty() && s.front() == '-';
        if (negExp) s.remove_prefix(1);
        if (s.empty() || s.front() == '0') bad("exponent with a leading zero or no digits");
        const auto r = std::from_chars(s.data(), s.data() + s.size(), exp10);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) bad("exponent digits");
        s = {};
        if (whole.size() != 1 || whole == "0") bad("exponent form needs one non-zero digit first");
        if (negExp) exp10 = -exp10;
    }
    if (!s.empty()) bad("bytes after the number");
    std::string all = whole + frac;
    const std::size_t lead = all.find_first_not_of('0');
    if (lead == std::string::npos) bad("zero written other than \"0\"");
    n.exponent = exp10 + static_cast<int>(whole.size()) - 1 - static_cast<int>(lead);
    all.erase(0, lead);
    while (!all.empty() && all.back() == '0') all.pop_back();
    n.digits = all;
    return n;
}

// Long double: 15 digits of the largest double round up beyond its range.
long double ToDouble(const Number& n)
{
    const std::string s = (n.negative ? "-0." : "0.") + n.digits + "e" + std::to_string(n.exponent + 1);
    return std::strtold(s.c_str(), nullptr);
}

void CheckExponentRule(const Number& n, const std::string& text)
{
    const bool wanted = n.exponent < -4 || n.exponent >= 15;
    fuzz::Check(n.exponentForm == wanted, "exponent form below 1E-4 and from 1E15 only", text);
}

void CheckFloat(double v, const std::string& sep)
{
    const ValueFormat f = ValueFormat::Make(sep, "%m/%d/%Y", "%H:%M:%S");
    const std::string text = FloatText(v, f);
    std::string line = "x;";
    AppendFloatText(line, v, f);
    fuzz::Check(line == "x;" + text, "appended float text", line);
    if (!std::isfinite(v)) return;
    const Number n = ReadBack(text, sep);
    CheckExponentRule(n, text);
    fuzz::Check(n.digits.size() <= 15, "more than 15 significant digits", text);
    const long double back = ToDouble(n);
    fuzz::Check(std::fabs(back - v) <= std::fabs(static_cast<long double>(v)) * 1e-14L, "the text is not the value",
                text);
}

void CheckReal(float v, const std::string& sep)
{
    const ValueFormat f = ValueFormat::Make(sep, "%m/%d/%Y", "%H:%M:%S");
    const std::string text = RealText(v, f);
    if (!std::isfinite(v)) return;
    const Number n = ReadBack(text, sep);
    CheckExponentRule(n, text);
    fuzz::Check(static_cast<float>(ToDouble(n)) == v, "the text does not give the real back", text);
}

// Money and decimals: the driver's text, read as an exact decimal.
struct Exact {
    bool negative = false;
    std::string digits; // no leading zeros
    int scale = 0;      // digits after the point
};

bool PlainDecimal(std::string_view s, Exact& out)
{
    out = {};
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        out.negative = s.front() == '-';
        s.remove_prefix(1);
    }
    bool point = false, any = false;
    for (char c : s) {
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            out.digits += c;
            any = true;
            if (point) ++out.scale;
        } else {
            return false;
        }
    }
    out.digits.erase(0, std::min(out.digits.find_first_not_of('0'), out.digits.size()));
    return any;
}

// The exact decimal as significant digits and the exponent of the first.
Number Significant(const Exact& e)
{
    Number n;
    n.digits = e.digits;
    while (!n.digits.empty() && n.digits.back() == '0') n.digits.pop_back();
    if (n.digits.empty()) return n;
    n.negative = e.negative;
    n.exponent = static_cast<int>(e.digits.size()) - 1 - e.scale;
    return n;
}

void CheckDecimal(const std::string& driverText, const std::string& sep)
{
    const ValueFormat f = ValueFormat::Make(sep, "%m/%d/%Y", "%H:%M:%S");
    const std::string text = DecimalText(driverText, f);
    Exact e;
    if (!PlainDecimal(driverText, e)) {
        fuzz::Check(text == driverText, "a text that is no number is not shown as delivered", text);
        return;
    }
    const Number n = ReadBack(text, sep);
    fuzz::Check(!n.exponentForm, "a decimal in exponent form", text);
    const Number want = Significant(e);
    fuzz::Check(n.digits == want.digits && n.exponent == want.exponent && n.negative == want.negative,
                "the decimal's text is another number", text);

    std::int64_t money = 0;
    if (!ParseCurrency(driverText, money)) return;
    const std::string moneyText = CurrencyText(money, f);
    std::string line = "x;";
    AppendCurrencyText(line, money, f);
    fuzz::Check(line == "x;" + moneyText, "appended currency text", line);
    const Number m = ReadBack(moneyText, sep);
    fuzz::Check(!m.exponentForm, "money in exponent form", moneyText);
    fuzz::Check(m.digits.size() <= 15, "money with more than 15 significant digits", moneyText);
    // The money text is the value rounded to 15 digits: it agrees with the
    // exact decimal in every digit it has, up to a carry in the last one.
    if (want.digits.size() <= 15)
        fuzz::Check(m.digits == want.digits && m.exponent == want.exponent && m.negative == want.negative,
                    "money text is another number", moneyText);
    else
        fuzz::Check(std::fabs(ToDouble(m) - ToDouble(want)) <= std::fabs(ToDouble(want)) * 1e-14L &&
                        m.negative == want.negative,
                    "money text is not the value rounded", moneyText);
}

int DaysIn(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

void CheckDateTime(DateParts d, TimeParts t, FuzzedDataProvider& in)
{
    const ValueFormat plain = ValueFormat::Make(".", "%m/%d/%y", "%H:%M:%S");
    const bool validDate = d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
                           d.day <= DaysIn(d.year, d.month);
    const bool validTime = t.hour < 24 && t.minute < 60 && t.second < 60;
    char want[64];
    if (validDate) {
        std::snprintf(want, sizeof want, "%02d/%02d/%04d", d.month, d.day, d.year);
        fuzz::Check(DateText(d, plain) == want, "date text with a four-digit year", DateText(d, plain));
    }
    if (validTime) {
        std::snprintf(want, sizeof want, "%02d:%02d:%02d", t.hour, t.minute, t.second);
        fuzz::Check(TimeText(t, plain) == want, "time text", TimeText(t, plain));
    }
    if (validDate && validTime) {
        const std::string both = DateTimeText(d, t, plain);
        const bool midnight = t.hour == 0 && t.minute == 0 && t.second == 0;
        fuzz::Check(both == (midnight ? DateText(d, plain) : DateText(d, plain) + " " + TimeText(t, plain)),
                    "date and time text", both);
    }
    // Any parts, with any formats a locale could give: no crash, no hang.
    const ValueFormat any = ValueFormat::Make(in.ConsumeRandomLengthString(4), in.ConsumeRandomLengthString(24),
                                              in.ConsumeRandomLengthString(24));
    // Appended to a line that holds text already, a value adds exactly its
    // own text: a format that the fast path gives up on leaves nothing behind.
    const std::string line = in.ConsumeRandomLengthString(8);
    std::string appended = line;
    AppendDateTimeText(appended, d, t, any);
    fuzz::Check(appended == line + DateTimeText(d, t, any), "appended date and time text", appended);
    appended = line;
    AppendTimeText(appended, t, any);
    fuzz::Check(appended == line + TimeText(t, any), "appended time text", appended);
}

// Rows of any columns into the row store, then every cell read back.
void CheckRowStore(FuzzedDataProvider& in)
{
    const CellStorage kinds[] = {CellStorage::Int16,     CellStorage::Int32, CellStorage::Int64, CellStorage::Bool,
                                 CellStorage::Double,    CellStorage::Float, CellStorage::Date,  CellStorage::Time,
                                 CellStorage::Timestamp, CellStorage::Bytes};
    std::vector<CellStorage> columns(in.ConsumeIntegralInRange<std::size_t>(0, 12));
    for (auto& c : columns) c = kinds[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kinds) - 1)];
    RowStore store(columns);

    struct Cell {
        bool null = true;
        std::string bytes;
    };
    using Row = std::vector<Cell>;
    std::vector<Row> rows;
    while (in.remaining_bytes() > 0 && rows.size() < 64) {
        Row row(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (in.ConsumeBool()) continue;
            row[i].null = false;
            if (columns[i] == CellStorage::Bytes) {
                row[i].bytes = in.ConsumeRandomLengthString(512);
            } else {
                row[i].bytes = in.ConsumeBytesAsString(FixedSize(columns[i]));
                row[i].bytes.resize(FixedSize(columns[i]), '\0');
            }
        }
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (row[i].null)
                store.PutNull();
            else if (columns[i] == CellStorage::Bytes)
                store.PutBytes(row[i].bytes);
            else
                store.PutFixed(row[i].bytes.data());
        }
        store.Commit();
        rows.push_back(std::move(row));
    }
    // Block boundaries need megabytes of rows: the row store's own test
    // crosses them.
    for (int r = 0; r < store.Rows(); ++r) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const Cell& want = rows[static_cast<std::size_t>(r)][i];
            const int col = static_cast<int>(i);
            fuzz::Check(store.IsNull(r, col) == want.null, "null flag read back");
            if (!want.null) fuzz::Check(store.Cell(r, col) == want.bytes, "cell read back", store.Cell(r, col));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string sep = kSeparators[in.ConsumeIntegralInRange<int>(0, 2)];
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: CheckFloat(in.ConsumeFloatingPoint<double>(), sep); break;
    case 1: CheckReal(in.ConsumeFloatingPoint<float>(), sep); break;
    case 2: CheckDecimal(in.ConsumeRandomLengthString(80), sep); break;
    case 3: {
        DateParts d{in.ConsumeIntegral<std::int16_t>(), in.ConsumeIntegral<std::uint8_t>(),
                    in.ConsumeIntegral<std::uint8_t>()};
        TimeParts t{in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint8_t>(),
                    in.ConsumeIntegral<std::uint8_t>()};
        CheckDateTime(d, t, in);
        break;
    }
    default: CheckRowStore(in); break;
    }
    return 0;
}
