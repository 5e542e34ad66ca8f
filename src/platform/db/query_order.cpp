// Orders of the cached rows for a view that sorts or filters them; the
// result itself, its current record and its order stay as they are.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <numeric>

#include "platform/db/query_impl.h"
#include "platform/db/rowstore_datetime.h"
#include "platform/text.h"

namespace {

// Rows whose cells are copied under one hold of the cache's lock: a repaint,
// which reads every cell it shows under that lock, waits a few tens of
// microseconds at most. The keys and texts are made from the copies, with
// the lock free.
constexpr int kRowsPerHold = 512;

// A slice's cells of the columns asked for, copied out of the cache.
struct CopiedCells {
    std::string bytes;
    std::vector<std::size_t> ends; // of each cell in bytes
    std::vector<char> null;
    std::string_view Cell(std::size_t i) const
    {
        const std::size_t from = i ? ends[i - 1] : 0;
        return std::string_view(bytes).substr(from, ends[i] - from);
    }
};

// Runs each(row, i, value) for the cols[i] of every row in [0, rows), a
// null value as none; poll between slices.
template <class Each>
void ForEachCell(const TQuery::Cursor& cursor, int rows, const std::vector<int>& cols,
                 const std::function<void()>& poll, Each each)
{
    const QueryResult& r = *cursor.shown;
    CopiedCells copy;
    for (int from = 0; from < rows; from += kRowsPerHold) {
        if (poll) poll();
        const int to = std::min(rows, from + kRowsPerHold);
        copy.bytes.clear();
        copy.ends.clear();
        copy.null.clear();
        {
            std::lock_guard lock(cursor.rowsMu);
            for (int row = from; row < to; ++row) {
                const RowStore::RowRef ref = r.rows.Row(row);
                for (const int col : cols) {
                    const std::optional<std::string_view> v = ref.Value(col);
                    copy.null.push_back(!v);
                    if (v) copy.bytes += *v;
                    copy.ends.push_back(copy.bytes.size());
                }
            }
        }
        for (int row = from, i = 0; row < to; ++row)
            for (std::size_t c = 0; c < cols.size(); ++c, ++i)
                each(row, c, copy.null[i] ? std::nullopt : std::optional<std::string_view>(copy.Cell(i)));
    }
}

// A decimal's text as the driver gives it ("-12.50", ".5") made into bytes
// that compare as the numbers do: the sign, the count of integer digits,
// the digits (negative ones turned over, with an end that sorts last).
std::string DecimalKey(std::string_view text)
{
    const bool negative = !text.empty() && text.front() == '-';
    if (negative || (!text.empty() && text.front() == '+')) text.remove_prefix(1);
    const std::size_t point = std::min(text.find('.'), text.size());
    std::string_view whole = text.substr(0, point);
    std::string_view part = point < text.size() ? text.substr(point + 1) : std::string_view();
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
    while (!part.empty() && part.back() == '0') part.remove_suffix(1);
    if (whole.empty() && part.empty()) return "1"; // zero, of either sign
    std::string key(1, negative ? '0' : '2');
    const auto digits = static_cast<unsigned char>(std::min<std::size_t>(whole.size(), 120));
    key += static_cast<char>(negative ? 0xFF - digits : digits);
    for (std::string_view piece : {whole, part})
        for (const char c : piece) key += negative ? static_cast<char>('9' - (c - '0')) : c;
    if (negative) key += '\xFF';
    return key;
}

std::int64_t DateKey(const char* p)
{
    const DateParts d = UnpackDate(p);
    return (static_cast<std::int64_t>(d.year) * 13 + d.month) * 32 + d.day;
}

std::int64_t TimeKey(const char* p)
{
    const TimeParts t = UnpackTime(p);
    return (t.hour * 60 + t.minute) * 60 + t.second;
}

// What a cell is compared by: a number for the kinds that are numbers,
// dates or times, else bytes (text as the locale collates it).
enum class KeyKind { Integer, Real, Bytes };

KeyKind KeyKindOf(const ColumnInfo& c)
{
    switch (c.kind) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
    case TFieldType::ftBoolean:
    case TFieldType::ftCurrency:
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: return KeyKind::Integer;
    case TFieldType::ftFloat: return KeyKind::Real;
    default: return KeyKind::Bytes;
    }
}

std::int64_t IntegerKey(const ColumnInfo& c, std::string_view cell)
{
    switch (c.kind) {
    case TFieldType::ftSmallint: return LoadAt<std::int16_t>(cell);
    case TFieldType::ftInteger: return LoadAt<std::int32_t>(cell);
    case TFieldType::ftBoolean: return cell[0] != 0;
    case TFieldType::ftDate: return DateKey(cell.data());
    case TFieldType::ftTime: return TimeKey(cell.data());
    case TFieldType::ftDateTime: return DateKey(cell.data()) * 86400 + TimeKey(cell.data() + kPackedDateBytes);
    default: return LoadAt<std::int64_t>(cell); // bigint, money in 1/10000
    }
}

std::string CollationKey(std::string_view text)
{
    const std::string s(text); // NUL-terminated for the C library
    std::string key(s.size() * 4 + 16, '\0');
    std::size_t n = std::strxfrm(key.data(), s.c_str(), key.size());
    if (n >= key.size()) {
        key.resize(n + 1);
        n = std::strxfrm(key.data(), s.c_str(), key.size());
    }
    key.resize(n);
    return key;
}

std::string BytesKey(const ColumnInfo& c, std::string_view cell)
{
    switch (c.kind) {
    case TFieldType::ftBCD: return DecimalKey(cell);
    case TFieldType::ftString:
    case TFieldType::ftMemo:
    case TFieldType::ftGuid: return CollationKey(cell);
    default: return std::string(cell); // binary: byte by byte
    }
}

// The keys of one column, NULL apart; then the stable order of rows by them.
struct ColumnKeys {
    std::vector<char> null;
    std::vector<std::int64_t> integer;
    std::vector<double> real;
    std::vector<std::string> bytes;

    template <class Less>
    bool Before(int a, int b, Less less) const
    {
        if (null[a] || null[b]) return null[a] && !null[b]; // NULL first, as the server sorts it
        return less(a, b);
    }
};

// Unicode letters in one case, for a search in any case (the C library's
// locale; bytes that are no character stay as they are).
void AppendFolded(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = Utf8SequenceLength(text, i, cp);
        if (n == 0) {
            out += text[i++];
            continue;
        }
        AppendUtf8(out, static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp))));
        i += n;
    }
}

} // namespace

std::vector<int> TQuery::RowsSortedBy(int col, bool descending, const std::function<void()>& poll) const
{
    if (!active_ || col < 0 || col >= FieldCount()) return {};
    const int rows = FetchedRows();
    const ColumnInfo& c = cursor_->shown->columns[static_cast<std::size_t>(col)];
    const KeyKind kind = KeyKindOf(c);
    ColumnKeys keys;
    keys.null.resize(static_cast<std::size_t>(rows));
    if (kind == KeyKind::Integer) keys.integer.resize(static_cast<std::size_t>(rows));
    if (kind == KeyKind::Real) keys.real.resize(static_cast<std::size_t>(rows));
    if (kind == KeyKind::Bytes) keys.bytes.resize(static_cast<std::size_t>(rows));
    ForEachCell(*cursor_, rows, {col}, poll, [&](int row, std::size_t, std::optional<std::string_view> v) {
        keys.null[row] = !v;
        if (!v) return;
        if (kind == KeyKind::Integer)
            keys.integer[row] = IntegerKey(c, *v);
        else if (kind == KeyKind::Real)
            keys.real[row] = c.isReal ? LoadAt<float>(*v) : LoadAt<double>(*v);
        else
            keys.bytes[row] = BytesKey(c, *v);
    });
    if (poll) poll();
    std::vector<int> order(static_cast<std::size_t>(rows));
    std::iota(order.begin(), order.end(), 0);
    auto sortBy = [&](auto less) {
        if (descending)
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys.Before(b, a, less); });
        else
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return keys.Before(a, b, less); });
    };
    if (kind == KeyKind::Integer)
        sortBy([&](int a, int b) { return keys.integer[a] < keys.integer[b]; });
    else if (kind == KeyKind::Real)
        sortBy([&](int a, int b) { return keys.real[a] < keys.real[b]; });
    else
        sortBy([&](int a, int b) { return keys.bytes[a] < keys.bytes[b]; });
    return order;
}

std::vector<int> TQuery::RowsContaining(std::string_view text, const std::function<void()>& poll) const
{
    if (!active_) return {};
    std::string needle;
    AppendFolded(needle, text);
    const int rows = FetchedRows();
    std::vector<int> found;
    std::vector<int> cols(static_cast<std::size_t>(FieldCount()));
    std::iota(cols.begin(), cols.end(), 0);
    std::string value, folded;
    const QueryResult& r = *cursor_->shown;
    ForEachCell(*cursor_, rows, cols, poll, [&](int row, std::size_t col, std::optional<std::string_view> v) {
        if (!v || (!found.empty() && found.back() == row)) return;
        value.clear();
        folded.clear();
        AppendValueText(value, r, static_cast<int>(col), *v);
        AppendFolded(folded, value);
        if (folded.find(needle) != std::string::npos) found.push_back(row);
    });
    return found;
}
