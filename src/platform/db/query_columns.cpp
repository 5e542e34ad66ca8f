// Column mapping: what the driver says of each column becomes a field kind,
// a storage in the row store and a fetch buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/db/query_impl.h"
#include "platform/text.h"

namespace {

// A size of exactly 8000 still gets a bound buffer and 8001 does not. One long column is enough to
// make MakeResult switch the whole result to fetching row by row.
constexpr SQLULEN kLongThreshold = 8000; // larger columns are large objects

// Type codes of the SQL Server driver, outside the standard ODBC set.
constexpr SQLSMALLINT kSsXml = -152;
constexpr SQLSMALLINT kSsTime2 = -154;

// The buffer and the stored cell may differ in form: money comes as text in 48 bytes and is stored
// as a 64-bit integer. Flags already set on c, such as isReal, pass through.
ColumnInfo Fixed(ColumnInfo c, TFieldType kind, CellStorage storage, SQLSMALLINT cType, SQLLEN bytes)
{
    c.kind = kind;
    c.storage = storage;
    c.cType = cType;
    c.bufferBytes = bytes;
    return c;
}

ColumnInfo Variable(ColumnInfo c, TFieldType kind, SQLSMALLINT cType, SQLULEN size, SQLLEN bytes)
{
    c.kind = kind;
    c.storage = CellStorage::Bytes;
    c.cType = cType;
    // A size of 0 means that the driver gave no limit, so the column is treated as long. The bytes
    // argument is then ignored and values are read in pieces.
    c.isLong = size == 0 || size > kLongThreshold;
    c.bufferBytes = c.isLong ? kPieceBytes : bytes;
    return c;
}

// A decimal comes in the driver's binary form: FreeTDS gives a SQL_C_BINARY
// bind of a decimal as a SQL_NUMERIC_STRUCT with the column's own scale
// (its SQL_C_NUMERIC would be cut to scale 0), and NumericText makes the
// text its SQL_C_CHAR would have had, without the driver's conversion to
// text and measuring of it for every value.
ColumnInfo Decimal(ColumnInfo c)
{
    c = Variable(c, TFieldType::ftBCD, SQL_C_BINARY, 64, sizeof(SQL_NUMERIC_STRUCT));
    c.numericStruct = true;
    return c;
}

bool SameNoCase(std::string_view a, std::string_view b) { return AnsiUpperCase(a) == AnsiUpperCase(b); }

} // namespace

ColumnInfo DescribeColumn(std::string name, SQLSMALLINT sqlType, SQLULEN size, std::string_view typeName)
{
    ColumnInfo c;
    c.name = std::move(name);
    // Characters can grow on the way to the client character set: at most
    // four bytes for each character (or UTF-16 unit) the server counts.
    const auto chars = static_cast<SQLLEN>(std::min<SQLULEN>(size, kLongThreshold)) * 4 + 1;
    switch (sqlType) {
    case SQL_BIT: return Fixed(c, TFieldType::ftBoolean, CellStorage::Bool, SQL_C_BIT, 1);
    case SQL_TINYINT:
    case SQL_SMALLINT: return Fixed(c, TFieldType::ftSmallint, CellStorage::Int16, SQL_C_SSHORT, 2);
    case SQL_INTEGER: return Fixed(c, TFieldType::ftInteger, CellStorage::Int32, SQL_C_SLONG, 4);
    case SQL_BIGINT: return Fixed(c, TFieldType::ftLargeint, CellStorage::Int64, SQL_C_SBIGINT, 8);
    case SQL_REAL: c.isReal = true; return Fixed(c, TFieldType::ftFloat, CellStorage::Float, SQL_C_FLOAT, 4);
    case SQL_FLOAT:
    case SQL_DOUBLE: return Fixed(c, TFieldType::ftFloat, CellStorage::Double, SQL_C_DOUBLE, 8);
    case SQL_DECIMAL:
    case SQL_NUMERIC:
        if (SameNoCase(typeName, "money") || SameNoCase(typeName, "smallmoney")) {
            c.isMoney = true;
            return Fixed(c, TFieldType::ftCurrency, CellStorage::Int64, SQL_C_CHAR, 48);
        }
        return Decimal(c);
    case SQL_TYPE_DATE:
    case SQL_DATE: return Fixed(c, TFieldType::ftDate, CellStorage::Date, SQL_C_TYPE_DATE, sizeof(SQL_DATE_STRUCT));
    case SQL_TYPE_TIME:
    case SQL_TIME:
    case kSsTime2: return Fixed(c, TFieldType::ftTime, CellStorage::Time, SQL_C_TYPE_TIME, sizeof(SQL_TIME_STRUCT));
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
        return Fixed(c, TFieldType::ftDateTime, CellStorage::Timestamp, SQL_C_TYPE_TIMESTAMP,
                     sizeof(SQL_TIMESTAMP_STRUCT));
    case SQL_GUID: return Variable(c, TFieldType::ftGuid, SQL_C_CHAR, 36, 40);
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR: {
        ColumnInfo v = Variable(c, TFieldType::ftString, SQL_C_CHAR, size, chars);
        if (v.isLong) v.kind = TFieldType::ftMemo;
        return v;
    }
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR:
    case kSsXml: return Variable(c, TFieldType::ftMemo, SQL_C_CHAR, 0, 0);
    case SQL_BINARY:
    case SQL_VARBINARY: {
        ColumnInfo v =
            Variable(c, TFieldType::ftBytes, SQL_C_BINARY, size, static_cast<SQLLEN>(std::max<SQLULEN>(size, 1)));
        if (v.isLong) v.kind = TFieldType::ftBlob;
        return v;
    }
    case SQL_LONGVARBINARY: return Variable(c, TFieldType::ftBlob, SQL_C_BINARY, 0, 0);
    default:
        // datetimeoffset, sql_variant and whatever else: the driver's text.
        return Variable(c, TFieldType::ftString, SQL_C_CHAR, size, std::max<SQLLEN>(chars, 128));
    }
}

std::size_t NumericText(const char* data, char* out)
{
    SQL_NUMERIC_STRUCT n;
    std::memcpy(&n, data, sizeof n);
    unsigned __int128 v = 0;
    for (int i = SQL_MAX_NUMERIC_LEN; i-- > 0;) v = v << 8 | n.val[i];
    // In pieces of 19 digits, each of which 64 bits hold: a 128-bit division is slow.
    constexpr std::uint64_t kPiece = 10'000'000'000'000'000'000u;
    char digits[48];
    char* d = digits + sizeof digits;
    while (v > ~std::uint64_t{0}) {
        auto piece = static_cast<std::uint64_t>(v % kPiece);
        v /= kPiece;
        for (int i = 0; i < 19; ++i, piece /= 10) *--d = static_cast<char>('0' + piece % 10);
    }
    for (auto low = static_cast<std::uint64_t>(v); low != 0; low /= 10) *--d = static_cast<char>('0' + low % 10);
    const auto count = static_cast<std::size_t>(digits + sizeof digits - d);
    const auto scale = static_cast<std::size_t>(std::max<int>(n.scale, 0));
    char* p = out;
    if (n.sign == 0) *p++ = '-';
    if (count <= scale) {
        // Zero, or a fraction alone: "0", "0.00", "0.05".
        *p++ = '0';
        if (scale == 0) return static_cast<std::size_t>(p - out);
        *p++ = '.';
        p = std::fill_n(p, scale - count, '0');
        return static_cast<std::size_t>(std::copy_n(d, count, p) - out);
    }
    p = std::copy_n(d, count - scale, p);
    if (scale > 0) *p++ = '.';
    return static_cast<std::size_t>(std::copy_n(d + count - scale, scale, p) - out);
}

namespace {

std::string ColumnName(const OdbcHandle& stmt, SQLUSMALLINT col, SQLSMALLINT& type, SQLULEN& size)
{
    std::vector<SQLCHAR> name(512);
    SQLSMALLINT length = 0, digits = 0, nullable = 0;
    for (;;) {
        Check(SQLDescribeCol(stmt.get(), col, name.data(), static_cast<SQLSMALLINT>(name.size()), &length, &type, &size,
                             &digits, &nullable),
              stmt, "SQLDescribeCol");
        // The length leaves out the NUL, so a name of 512 bytes was cut in a buffer of 512. It is
        // asked for again with 513.
        if (static_cast<std::size_t>(length) < name.size()) break;
        name.resize(static_cast<std::size_t>(length) + 1);
    }
    return std::string(reinterpret_cast<const char*>(name.data()), static_cast<std::size_t>(length));
}

std::string ColumnTypeName(const OdbcHandle& stmt, SQLUSMALLINT col)
{
    char name[128] = {};
    SQLSMALLINT length = 0;
    Check(SQLColAttribute(stmt.get(), col, SQL_DESC_TYPE_NAME, name, sizeof name, &length, nullptr), stmt,
          "SQLColAttribute");
    // The driver reports the full length even when it cut the name, so it is held to the 127 bytes
    // that can be there.
    return std::string(
        name, std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)), sizeof name - 1));
}

} // namespace

std::vector<ColumnInfo> DescribeColumns(const OdbcHandle& stmt, SQLSMALLINT count)
{
    std::vector<ColumnInfo> cols;
    // ODBC numbers result columns from 1. A count of 0 gives an empty list.
    for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(count); ++i) {
        SQLSMALLINT type = 0;
        SQLULEN size = 0;
        // This call also fills type and size, so it has to come before DescribeColumn uses them.
        std::string name = ColumnName(stmt, i, type, size);
        cols.push_back(DescribeColumn(std::move(name), type, size, ColumnTypeName(stmt, i)));
    }
    return cols;
}
