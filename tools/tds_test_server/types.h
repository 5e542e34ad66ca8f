#pragma once
// SQL Server column types: chosen from SQLite's declared types (or the
// first value), written as TYPE_INFO, and values encoded from SQLite cells.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bytes.h"

struct sqlite3_stmt;
struct sqlite3_value;

namespace tds {

// A statement failure the client sees as an ERROR token.
struct SqlError {
    int number;
    int severity;
    int state;
    std::string message;
    int line = 1;
};

struct Collation {
    uint32_t info = 0x00D00409; // LCID | flags << 20 | version << 28
    uint8_t sortId = 52;
    const char* charset = "CP1252"; // iconv name of the code page
    bool caseInsensitive = true;
};
// SQL_Latin1_General_CP1_CI_AS, the server's default.
Collation defaultCollation();
// Known names only (Latin1_General_*, Cyrillic_General_*, SQL_Latin1_General_CP1_*, ...).
bool collationByName(std::string_view name, Collation& out);

enum class Kind : uint8_t {
    Int,       // INTN, size 1/2/4/8
    Bit,       // BITN
    Float,     // FLTN, size 4/8
    Decimal,   // DECIMALN / NUMERICN
    Money,     // MONEYN, size 4/8
    Date,      // DATEN
    DateTime,  // DATETIMN, size 4/8
    DateTime2, // DATETIME2N
    DateTimeOffset,
    Time,   // TIMEN
    Char,   // BIGVARCHR / BIGCHAR, collation code page
    NChar,  // NVARCHAR / NCHAR
    Binary, // BIGVARBIN / BIGBINARY
    Guid,   // GUIDN
    Text,   // TEXT
    NText,  // NTEXT
    Image,  // IMAGE
};

struct ColumnType {
    Kind kind = Kind::NChar;
    int size = 4000;      // bytes for fixed kinds, characters for text, bytes for binary; -1 = MAX
    bool fixed = false;   // CHAR / NCHAR / BINARY
    bool numeric = false; // NUMERIC rather than DECIMAL
    int precision = 18;
    int scale = 0;
    Collation collation = defaultCollation();
    std::string name() const; // e.g. "nvarchar(40)", for messages and logs
};

// Parses a declared type such as "DECIMAL(12,4)" or "NVARCHAR(MAX)".
// False when the name is not one of SQL Server's types.
bool typeFromDeclared(std::string_view decl, ColumnType& out);

// A value from SQLite, without copying.
struct Cell {
    int type = 5; // SQLITE_INTEGER=1, FLOAT=2, TEXT=3, BLOB=4, NULL=5
    int64_t i = 0;
    double d = 0;
    std::string_view bytes;
    unsigned subtype = 0;
};
// utf8: the database keeps text as UTF-8 (SQLite's default encoding).
Cell cellFromColumn(sqlite3_stmt* stmt, int col, bool utf8);
Cell cellFromValue(sqlite3_value* v);

// The type a column without a declared type gets from its first value.
ColumnType typeFromValue(const Cell& c);

// Subtype that marks a value as a date and time (GETDATE and friends).
constexpr unsigned kDateTimeSubtype = 'D';
// And as a datetime2(7) (SYSDATETIME).
constexpr unsigned kDateTime2Subtype = 'T';
// And a BLOB as the exact text of a decimal literal (kExactDecimalFunction):
// SQLite would keep its digits only as a double, and affinity leaves a BLOB
// as it is, also in a DECIMAL column.
constexpr unsigned kDecimalSubtype = 'N';
constexpr const char* kExactDecimalFunction = "tds_exact_decimal";

// TYPE_INFO as in COLMETADATA and RETURNVALUE.
void putTypeInfo(Bytes& b, const ColumnType& t);

// Converts UTF-8 to one collation's code page (unmappable characters become '?').
class CodePage {
public:
    explicit CodePage(const char* charset);
    ~CodePage();
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;
    void convert(std::string_view utf8, std::string& out);
    // The other way, for parameters and literals sent as VARCHAR.
    static std::string toUtf8(const char* charset, std::string_view bytes);

private:
    void* cd_; // iconv_t
};

// Per-column encoder state for one result set.
struct ColumnEncoder {
    ColumnType type;
    std::unique_ptr<CodePage> codePage; // Char and Text kinds
    std::string scratch;
};
void prepareEncoder(ColumnEncoder& e);

// Whether a value is sent as NULL (a NULL cell).
inline bool isNull(const Cell& c) { return c.type == 5; }
// Appends the value of one non-NULL or NULL cell in ROW format.
// textSize limits large types (SET TEXTSIZE); 0 = no limit.
void putValue(Bytes& b, ColumnEncoder& e, const Cell& c, uint32_t textSize);

// Text forms used for conversions and parameters.
bool parseDateTime(std::string_view s, int64_t& days, int64_t& ticks100ns, bool& hasDate, bool& hasTime,
                   int& offsetMinutes);
// Days from 0001-01-01 to y-m-d (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
std::string civilText(int64_t days);                 // "YYYY-MM-DD"
size_t civilChars(int64_t days, char* out);          // the same into out[10]
std::string timeText(int64_t ticks100ns, int scale); // "HH:MM:SS[.fffffff]"
std::string decimalText(bool negative, unsigned __int128 magnitude, int scale);

} // namespace tds
