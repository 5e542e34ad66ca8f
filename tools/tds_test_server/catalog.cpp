#include "catalog.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <sys/stat.h>
#include <variant>

#include "server.h"
#include "sqlite_db.h"

namespace tds {

namespace {

using Value = std::variant<std::monostate, int64_t, std::string>;
using Row = std::vector<Value>;
using Args = std::vector<std::optional<std::string>>;

std::string lowerCase(std::string s)
{
    // The cast matters: tolower is undefined for a negative char, which bytes above 0x7F can be.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upperCase(std::string s)
{
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Reported for the databases and the collated system types, and for a column whose own collation
// is not a known one.
const char* const kDefaultCollation = "SQL_Latin1_General_CP1_CI_AS";

// ------------------------------------------------------------ types

// SQL Server's own types, as sys.types lists them.
struct SystemType {
    const char* name;
    int systemTypeId;
    // Equal to systemTypeId except for sysname, which shares 231 with nvarchar and has 256 of its
    // own.
    int userTypeId;
    int maxLength;
    int precision;
    int scale;
    // Whether sys.types gives the type a collation name or NULL.
    bool collated;
};

// Serves both as the rows of sys.types and as the lookup table for column types. TypeFacts keeps
// pointers into it, which stay valid because the array has static storage.
const SystemType kSystemTypes[] = {
    {"image", 34, 34, 16, 0, 0, false},
    {"text", 35, 35, 16, 0, 0, true},
    {"uniqueidentifier", 36, 36, 16, 0, 0, false},
    {"date", 40, 40, 3, 10, 0, false},
    {"time", 41, 41, 5, 16, 7, false},
    {"datetime2", 42, 42, 8, 27, 7, false},
    {"datetimeoffset", 43, 43, 10, 34, 7, false},
    {"tinyint", 48, 48, 1, 3, 0, false},
    {"smallint", 52, 52, 2, 5, 0, false},
    {"int", 56, 56, 4, 10, 0, false},
    {"smalldatetime", 58, 58, 4, 16, 0, false},
    {"real", 59, 59, 4, 24, 0, false},
    {"money", 60, 60, 8, 19, 4, false},
    {"datetime", 61, 61, 8, 23, 3, false},
    {"float", 62, 62, 8, 53, 0, false},
    {"sql_variant", 98, 98, 8016, 0, 0, false},
    {"ntext", 99, 99, 16, 0, 0, true},
    {"bit", 104, 104, 1, 1, 0, false},
    {"decimal", 106, 106, 17, 38, 38, false},
    {"numeric", 108, 108, 17, 38, 38, false},
    {"smallmoney", 122, 122, 4, 10, 4, false},
    {"bigint", 127, 127, 8, 19, 0, false},
    {"varbinary", 165, 165, 8000, 0, 0, false},
    {"varchar", 167, 167, 8000, 0, 0, true},
    {"binary", 173, 173, 8000, 0, 0, false},
    {"char", 175, 175, 8000, 0, 0, true},
    {"timestamp", 189, 189, 8, 0, 0, false},
    {"nvarchar", 231, 231, 8000, 0, 0, true},
    {"nchar", 239, 239, 8000, 0, 0, true},
    {"xml", 241, 241, -1, 0, 0, false},
    {"sysname", 231, 256, 256, 0, 0, true},
};

// The comparison is exact and the table is in lower case, so callers must fold the name first. An
// unknown name gives nullptr.
const SystemType* systemType(const std::string& name)
{
    for (const auto& t : kSystemTypes)
        if (name == t.name) return &t;
    return nullptr;
}

// A column's type as SQL Server describes it.
struct TypeFacts {
    // The name shown to clients. It also tells xml apart, for which nameOf knows no kind.
    std::string name;
    ColumnType t;
    // The entry for name in kSystemTypes, or null if it has none.
    const SystemType* sys = nullptr;
};

// Several SQL Server types share one kind, so size, fixed or numeric picks the name: an Int of 8
// bytes is bigint, and one of no listed size is int.
std::string nameOf(const ColumnType& t)
{
    switch (t.kind) {
    case Kind::Int: return t.size == 8 ? "bigint" : t.size == 2 ? "smallint" : t.size == 1 ? "tinyint" : "int";
    case Kind::Bit: return "bit";
    case Kind::Float: return t.size == 4 ? "real" : "float";
    case Kind::Decimal: return t.numeric ? "numeric" : "decimal";
    case Kind::Money: return t.size == 4 ? "smallmoney" : "money";
    case Kind::Date: return "date";
    case Kind::DateTime: return t.size == 4 ? "smalldatetime" : "datetime";
    case Kind::DateTime2: return "datetime2";
    case Kind::DateTimeOffset: return "datetimeoffset";
    case Kind::Time: return "time";
    case Kind::Char: return t.fixed ? "char" : "varchar";
    case Kind::NChar: return t.fixed ? "nchar" : "nvarchar";
    case Kind::Binary: return t.fixed ? "binary" : "varbinary";
    case Kind::Guid: return "uniqueidentifier";
    case Kind::Text: return "text";
    case Kind::NText: return "ntext";
    case Kind::Image: return "image";
    }
    return "sql_variant";
}

// Describes a declared type in two parts: sizes and kind come from typeFromDeclared, the name from
// the declaration itself where SQL Server has that name. The sys entry follows from the name, so
// the ids in sys.columns agree with the type name shown elsewhere.
TypeFacts typeFacts(const std::string& declared)
{
    TypeFacts f;
    // A declaration that cannot be mapped is still listed, as sql_variant, so one odd column does
    // not hide its table.
    if (!typeFromDeclared(declared, f.t)) {
        f.name = "sql_variant";
    } else {
        // SQL Server's own spelling where it is one, else the nearest type
        // (INTEGER is int, DOUBLE is float).
        std::string base = lowerCase(declared.substr(0, declared.find('(')));
        while (!base.empty() && std::isspace(static_cast<unsigned char>(base.back()))) base.pop_back();
        // "Numeric (10,2)" is cut at the bracket, folded and trimmed to "numeric", which is in the
        // table and stays. Without the trimming the space before the bracket would make the lookup
        // fail.
        f.name = systemType(base) ? base : nameOf(f.t);
    }
    f.sys = systemType(f.name);
    return f;
}

bool isCharKind(Kind k) { return k == Kind::Char || k == Kind::NChar || k == Kind::Text || k == Kind::NText; }
bool isXml(const TypeFacts& f) { return f.name == "xml"; }

// Length in characters (bytes for binary types), -1 for MAX and for xml, and no value for types
// without a length, which ends up as NULL. Here xml is tested by name first, because the kind
// cannot tell it from others.
std::optional<int64_t> charMaxLength(const TypeFacts& f)
{
    if (isXml(f)) return -1;
    switch (f.t.kind) {
    case Kind::Char:
    case Kind::NChar:
    case Kind::Binary: return f.t.size;
    case Kind::Text:
    case Kind::Image: return 2147483647;
    case Kind::NText: return 1073741823;
    default: return std::nullopt;
    }
}

// Length in bytes. It differs from charMaxLength for the national types, whose characters take two
// bytes: NVARCHAR(50) gives 100.
std::optional<int64_t> charOctetLength(const TypeFacts& f)
{
    if (isXml(f)) return -1;
    switch (f.t.kind) {
    case Kind::Char:
    case Kind::Binary: return f.t.size;
    // MAX is a negative size and must stay -1, not be doubled to -2.
    case Kind::NChar: return f.t.size < 0 ? -1 : 2 * int64_t(f.t.size);
    case Kind::Text:
    case Kind::Image: return 2147483647;
    case Kind::NText: return 2147483646;
    default: return std::nullopt;
    }
}

// Digits of a number type; of a date or time type its text's length.
int precisionOf(const ColumnType& t)
{
    // A fraction adds its digits and the point: time(7) is 8 + 8 = 16 and datetime2(7) is 19 + 8 =
    // 27, as in kSystemTypes, while datetime2(0) stays at 19.
    auto fraction = [&](int base) { return base + (t.scale > 0 ? t.scale + 1 : 0); };
    switch (t.kind) {
    case Kind::Int: return t.size == 8 ? 19 : t.size == 2 ? 5 : t.size == 1 ? 3 : 10;
    case Kind::Decimal: return t.precision;
    case Kind::Money: return t.size == 4 ? 10 : 19;
    case Kind::Float: return t.size == 4 ? 24 : 53;
    case Kind::Bit: return 1;
    case Kind::Date: return 10;
    case Kind::DateTime: return t.size == 4 ? 16 : 23;
    case Kind::Time: return fraction(8);
    case Kind::DateTime2: return fraction(19);
    case Kind::DateTimeOffset: return fraction(26);
    default: return 0;
    }
}

// Digits after the point. For money and the older date types they are fixed by the type, for
// decimal and the newer time types they come from the declaration.
int scaleOf(const ColumnType& t)
{
    switch (t.kind) {
    case Kind::Decimal: return t.scale;
    case Kind::Money: return 4;
    case Kind::DateTime: return t.size == 4 ? 0 : 3;
    case Kind::Time:
    case Kind::DateTime2:
    case Kind::DateTimeOffset: return t.scale;
    default: return 0;
    }
}

// Bytes as sys.columns counts them (-1 for MAX).
int maxLengthOf(const TypeFacts& f)
{
    const ColumnType& t = f.t;
    if (isXml(f)) return -1;
    switch (t.kind) {
    case Kind::Char:
    case Kind::Binary: return t.size;
    case Kind::NChar: return t.size < 0 ? -1 : 2 * t.size;
    // These report 16 whatever they hold, the same figure as in kSystemTypes.
    case Kind::Text:
    case Kind::NText:
    case Kind::Image:
    case Kind::Guid: return 16;
    case Kind::Bit: return 1;
    case Kind::Date: return 3;
    // The time part takes 3, 4 or 5 bytes depending on its scale. The next two kinds add 3 bytes
    // for the date, and the last another 2 for the offset: datetime2(3) is 4 + 3 = 7.
    case Kind::Time: return t.scale <= 2 ? 3 : t.scale <= 4 ? 4 : 5;
    case Kind::DateTime2: return t.scale <= 2 ? 6 : t.scale <= 4 ? 7 : 8;
    case Kind::DateTimeOffset: return t.scale <= 2 ? 8 : t.scale <= 4 ? 9 : 10;
    default: return t.size;
    }
}

// Character set name for INFORMATION_SCHEMA.COLUMNS. An unknown collation falls back to the
// default one. Code page 1252 goes by the name iso_1, the others by their charset in lower case.
std::string charsetName(const std::string& collation)
{
    Collation c;
    if (!collationByName(collation, c)) c = defaultCollation();
    return std::strcmp(c.charset, "CP1252") == 0 ? "iso_1" : lowerCase(c.charset);
}

// ------------------------------------------------------------ the SQLite catalogue

struct ColumnInfo {
    // Counted from 1, where SQLite's cid starts at 0.
    int ordinal = 0;
    std::string name;
    TypeFacts type;
    bool nullable = true;
    // The default's SQL text in brackets, not its value; empty if the column has none.
    std::optional<std::string> dflt;
    std::string collation; // for the text kinds
    // Set for a column that SQLite reports as AUTOINCREMENT.
    bool identity = false;
};

struct TableInfo {
    // The rowid in sqlite_master. object_name looks the name up by the same number, so the two
    // must stay in step.
    int64_t id = 0; // as OBJECT_ID gives it
    std::string name;
    bool view = false;
    std::vector<ColumnInfo> columns;
};

// Copies the text, since SQLite's pointer does not survive the next step. NULL gives no value,
// which keeps it apart from an empty string.
std::optional<std::string> textColumn(sqlite3_stmt* s, int i)
{
    const unsigned char* p = sqlite3_column_text(s, i);
    if (!p) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

// ROW and DONE count as success because the results of sqlite3_step are passed here as well as
// those of prepare.
void check(sqlite3* db, int rc)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw sqliteError(db, "", 1);
}

// The database's tables and views (SQLite's own left out), by name.
std::vector<TableInfo> userTables(sqlite3* db, bool withColumns)
{
    std::vector<TableInfo> out;
    {
        Stmt s;
        // The underscore is a wildcard in LIKE, so it is escaped. Unescaped, a user's table named
        // sqliteXdata would be left out too.
        check(db, sqlite3_prepare_v2(db,
                                     "SELECT rowid, name, type FROM main.sqlite_master WHERE type IN ('table', 'view') "
                                     "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                                     -1, s.out(), nullptr));
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
            out.push_back({sqlite3_column_int64(s.get(), 0),
                           textColumn(s.get(), 1).value_or(""),
                           textColumn(s.get(), 2).value_or("") == "view",
                           {}});
        // The loop ends on an error as well as at the end of the rows. Without this check a failed
        // read would pass for a short list.
        check(db, rc);
    }
    if (!withColumns) return out;
    Stmt s;
    check(db, sqlite3_prepare_v2(db, "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)",
                                 -1, s.out(), nullptr));
    for (auto& t : out) {
        // One statement serves all the tables, and SQLite refuses a new binding until the
        // statement has been reset.
        sqlite3_reset(s.get());
        sqlite3_bind_text(s.get(), 1, t.name.c_str(), -1, SQLITE_TRANSIENT);
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            ColumnInfo c;
            c.ordinal = sqlite3_column_int(s.get(), 0) + 1;
            c.name = textColumn(s.get(), 1).value_or("");
            c.type = typeFacts(textColumn(s.get(), 2).value_or(""));
            // SQL Server's key columns never hold NULL.
            c.nullable = sqlite3_column_int(s.get(), 3) == 0 && sqlite3_column_int(s.get(), 5) == 0;
            // SQL Server shows defaults in brackets, so a default of 0 reads (0).
            if (auto d = textColumn(s.get(), 4)) c.dflt = "(" + *d + ")";
            const char* coll = nullptr;
            int notNull = 0, pk = 0, autoinc = 0;
            if (sqlite3_table_column_metadata(db, "main", t.name.c_str(), c.name.c_str(), nullptr, &coll, &notNull, &pk,
                                              &autoinc) == SQLITE_OK) {
                Collation known;
                // A collation that collationByName does not know is passed over, so clients are
                // not shown a name that means nothing to SQL Server.
                if (coll && collationByName(coll, known)) c.collation = coll;
                c.identity = autoinc != 0;
            }
            if (c.collation.empty()) c.collation = kDefaultCollation;
            t.columns.push_back(std::move(c));
        }
        check(db, rc);
    }
    return out;
}

// Modification time of a file as local time, in a form like 2024-05-01 13:45:00.000. The
// milliseconds are fixed text, because time_t is read in whole seconds.
std::string fileTime(const std::string& path)
{
    struct stat st {};
    // Without a file, as for a database in memory, the current time stands in, so the value
    // changes from query to query.
    std::time_t when = ::stat(path.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S.000", &tm);
    return std::string(buf, n);
}

std::string mainFileTime(sqlite3* db)
{
    // SQLite gives null or an empty name for a database without a file; both lead to the current
    // time in fileTime.
    const char* f = sqlite3_db_filename(db, "main");
    return fileTime(f ? f : "");
}

// A missing value becomes the empty variant, which vtColumn turns into NULL.
Value opt(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(); }
Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
// BIT columns are passed as the integers 0 and 1.
Value flag(bool b) { return int64_t(b ? 1 : 0); }

// sp_tables and sp_columns take LIKE patterns; NULL matches everything.
bool matches(const std::optional<std::string>& pattern, const std::string& text)
{
    // sqlite3_strlike returns 0 on a match and ignores ASCII case. The last argument of 0 means no
    // escape character, so an underscore in the pattern stands for any one character.
    return !pattern || sqlite3_strlike(pattern->c_str(), text.c_str(), 0) == 0;
}

struct Schema {
    const char* name;
    int id;
    int principal;
};
// Shared by sys.schemas and schema_name, so ids and names agree. The other fill functions write
// schema ids as plain numbers that refer to this list: 1 for tables, 4 for types.
const Schema kSchemas[] = {{"dbo", 1, 1}, {"guest", 2, 2}, {"INFORMATION_SCHEMA", 3, 4}, {"sys", 4, 4}};

// ------------------------------------------------------------ the views

using Fill = void (*)(sqlite3*, const CatalogContext&, const Args&, std::vector<Row>&);

struct View {
    const char* name;    // the SQLite table that stands for it
    const char* columns; // declared as SQL Server would type them; HIDDEN ones are arguments
    // How many hidden columns end the declaration. vtConnect subtracts this to find where they
    // start, so it must match the text of columns.
    int arguments;
    // Appends the whole result to the rows, its values in the order of columns without the hidden
    // ones. It gets one entry in Args per argument, empty if NULL or not given.
    Fill fill;
};

// User tables and views are placed in dbo, since SQLite's main database has no owners to report.
void fillTables(sqlite3* db, const CatalogContext& ctx, const Args&, std::vector<Row>& rows)
{
    for (const auto& t : userTables(db, false))
        rows.push_back({ctx.database, std::string("dbo"), t.name, std::string(t.view ? "VIEW" : "BASE TABLE")});
}

// One row per column of each table and view. The values are positional and must follow the
// declaration in kViews; the bare Value() entries are columns that are always NULL here.
void fillColumns(sqlite3* db, const CatalogContext& ctx, const Args&, std::vector<Row>& rows)
{
    for (const auto& t : userTables(db, true))
        for (const auto& c : t.columns) {
            const bool chars = isCharKind(c.type.t.kind);
            const Kind k = c.type.t.kind;
            // Exact types report precision and scale in decimal digits (radix 10). Float reports
            // its precision in bits (radix 2) and no scale, and other kinds leave all three NULL.
            const bool exact = k == Kind::Int || k == Kind::Decimal || k == Kind::Money;
            const bool approx = k == Kind::Float;
            // Date and time kinds give their fraction digits in DATETIME_PRECISION, so datetime
            // shows 3 and date 0.
            const bool dated = k == Kind::Date || k == Kind::DateTime || k == Kind::DateTime2 || k == Kind::Time ||
                               k == Kind::DateTimeOffset;
            // National text has no code page, so its character set is UNICODE whatever the
            // collation.
            const bool unicode = k == Kind::NChar || k == Kind::NText;
            rows.push_back({ctx.database,
                            std::string("dbo"),
                            t.name,
                            c.name,
                            int64_t(c.ordinal),
                            opt(c.dflt),
                            std::string(c.nullable ? "YES" : "NO"),
                            c.type.name,
                            opt(charMaxLength(c.type)),
                            opt(charOctetLength(c.type)),
                            exact || approx ? Value(int64_t(precisionOf(c.type.t))) : Value(),
                            exact    ? Value(int64_t(10))
                            : approx ? Value(int64_t(2))
                                     : Value(),
                            exact ? Value(int64_t(scaleOf(c.type.t))) : Value(),
                            dated ? Value(int64_t(k == Kind::Date ? 0 : scaleOf(c.type.t))) : Value(),
                            Value(),
                            Value(),
                            chars ? Value(unicode ? std::string("UNICODE") : charsetName(c.collation)) : Value(),
                            Value(),
                            Value(),
                            chars ? Value(c.collation) : Value(),
                            Value(),
                            Value(),
                            Value()});
        }
}

// Views are skipped, as sys.tables lists tables alone. Columns are loaded just for their count,
// which serves as the highest column id.
void fillSysTables(sqlite3* db, const CatalogContext&, const Args&, std::vector<Row>& rows)
{
    // Read once for all rows. SQLite keeps no times per table, so the database file's time is used
    // both as creation and as modification date.
    const std::string when = mainFileTime(db);
    for (const auto& t : userTables(db, true)) {
        if (t.view) continue;
        rows.push_back({t.name, t.id, Value(), int64_t(1), int64_t(0), std::string("U "), std::string("USER_TABLE"),
                        when, when, flag(false), flag(false), flag(false), int64_t(t.columns.size())});
    }
}

// Includes the columns of views. object_id is the table's id as in sys.tables, so the two can be
// joined.
void fillSysColumns(sqlite3* db, const CatalogContext&, const Args&, std::vector<Row>& rows)
{
    for (const auto& t : userTables(db, true))
        for (const auto& c : t.columns) {
            const SystemType* s = c.type.sys;
            const Kind k = c.type.t.kind;
            // The 98 is the id of sql_variant, used when the type has no entry in kSystemTypes.
            rows.push_back({t.id, c.name, int64_t(c.ordinal), int64_t(s ? s->systemTypeId : 98),
                            int64_t(s ? s->userTypeId : 98), int64_t(maxLengthOf(c.type)),
                            int64_t(precisionOf(c.type.t)), int64_t(scaleOf(c.type.t)),
                            isCharKind(k) ? Value(c.collation) : Value(), flag(c.nullable),
                            flag(c.type.t.fixed || k == Kind::Char || k == Kind::NChar || k == Kind::Binary),
                            flag(false), flag(c.identity), flag(false)});
        }
}

// Lists kSystemTypes as it stands, each type nullable and in schema 4, which is sys.
void fillSysTypes(sqlite3*, const CatalogContext&, const Args&, std::vector<Row>& rows)
{
    for (const auto& t : kSystemTypes)
        rows.push_back({std::string(t.name), int64_t(t.systemTypeId), int64_t(t.userTypeId), int64_t(4), Value(),
                        int64_t(t.maxLength), int64_t(t.precision), int64_t(t.scale),
                        t.collated ? Value(std::string(kDefaultCollation)) : Value(), flag(true), flag(false),
                        flag(false)});
}

// Lists the configured databases, not what the SQLite connection has attached. Ids are positions
// counted from 1, and db_name(id) relies on the same numbering.
void fillSysDatabases(sqlite3*, const CatalogContext& ctx, const Args&, std::vector<Row>& rows)
{
    int64_t id = 0;
    for (const auto& d : ctx.config->databases)
        rows.push_back({d.name, ++id, Value(), fileTime(d.path), int64_t(160), std::string(kDefaultCollation),
                        int64_t(0), std::string("MULTI_USER"), flag(false), int64_t(0), std::string("ONLINE"),
                        int64_t(3), std::string("SIMPLE")});
}

void fillSysSchemas(sqlite3*, const CatalogContext&, const Args&, std::vector<Row>& rows)
{
    for (const auto& s : kSchemas) rows.push_back({std::string(s.name), int64_t(s.id), int64_t(s.principal)});
}

// The types sp_tables is asked for: "'TABLE','VIEW'", quotes optional.
bool typeWanted(const std::optional<std::string>& list, const std::string& type)
{
    // No list means no filter. A list that is given but empty matches nothing, because done finds
    // no item in it.
    if (!list) return true;
    std::string item;
    auto done = [&] {
        while (!item.empty() && (item.back() == ' ' || item.back() == '\'')) item.pop_back();
        // The end has been trimmed already, so this finds the start: 'TABLE' in quotes loses the
        // closing one first, then the text from index 1 is compared. An item of nothing but blanks
        // and quotes is no match.
        size_t a = item.find_first_not_of(" '");
        bool hit = a != std::string::npos && upperCase(item.substr(a)) == type;
        item.clear();
        return hit;
    };
    for (char c : *list) {
        if (c == ',') {
            if (done()) return true;
        } else {
            item += c;
        }
    }
    // The last item has no comma behind it and is tested here.
    return done();
}

// The arguments arrive in the order of the procedure's parameters: name, owner, qualifier, type
// list.
void fillSpTables(sqlite3* db, const CatalogContext& ctx, const Args& a, std::vector<Row>& rows)
{
    // Ordered as SQL Server orders them: by type, then name.
    for (const char* type : {"TABLE", "VIEW"})
        for (const auto& t : userTables(db, false)) {
            // Each pass keeps one type. userTables sorts by name, so the two passes together give
            // the order by type and name.
            if (t.view != (std::strcmp(type, "VIEW") == 0)) continue;
            // Owner and qualifier are the same for each row, but they are still matched as
            // patterns, so a request for another owner or database gives an empty result and no
            // error.
            if (!matches(a[0], t.name) || !matches(a[1], "dbo") || !matches(a[2], ctx.database) ||
                !typeWanted(a[3], type))
                continue;
            rows.push_back({ctx.database, std::string("dbo"), t.name, std::string(type), Value()});
        }
}

// ODBC's type codes as sp_columns gives them (ODBC 2: dates and times as
// national text).
int odbcType(const TypeFacts& f)
{
    // Keyed by the SQL Server name and not by kind, since kinds such as Char cover several codes:
    // char is 1, varchar 12.
    static const std::map<std::string, int> codes = {
        {"char", 1},      {"varchar", 12},       {"text", -1},      {"nchar", -8},
        {"nvarchar", -9}, {"ntext", -10},        {"sysname", -9},   {"bit", -7},
        {"tinyint", -6},  {"smallint", 5},       {"int", 4},        {"bigint", -5},
        {"real", 7},      {"float", 6},          {"decimal", 3},    {"numeric", 2},
        {"money", 3},     {"smallmoney", 3},     {"datetime", 11},  {"smalldatetime", 11},
        {"date", -9},     {"time", -9},          {"datetime2", -9}, {"datetimeoffset", -9},
        {"binary", -2},   {"varbinary", -3},     {"image", -4},     {"uniqueidentifier", -11},
        {"xml", -152},    {"sql_variant", -150}, {"timestamp", -2}};
    auto it = codes.find(f.name);
    // A name without an entry gets the code of sql_variant.
    return it == codes.end() ? -150 : it->second;
}

// The arguments are table, owner, qualifier and column. Lengths and precisions differ from those
// in INFORMATION_SCHEMA.COLUMNS, because ODBC clients size their buffers by them.
void fillSpColumns(sqlite3* db, const CatalogContext& ctx, const Args& a, std::vector<Row>& rows)
{
    // Owner and qualifier do not vary by row, so a mismatch ends the work before the schema is
    // read.
    if (!matches(a[1], "dbo") || !matches(a[2], ctx.database)) return;
    for (const auto& t : userTables(db, true)) {
        if (!matches(a[0], t.name)) continue;
        for (const auto& c : t.columns) {
            if (!matches(a[3], c.name)) continue;
            const TypeFacts& f = c.type;
            const Kind k = f.t.kind;
            const int code = odbcType(f);
            const bool number = k == Kind::Int || k == Kind::Decimal || k == Kind::Money || k == Kind::Float;
            std::optional<int64_t> chars = charMaxLength(f), octets = charOctetLength(f);
            // The -1 for MAX is replaced by the largest real length: NVARCHAR(MAX) becomes
            // 1073741823 characters and 2147483646 bytes.
            if (chars && *chars < 0) // MAX
                chars = k == Kind::NChar ? 1073741823 : 2147483647;
            if (octets && *octets < 0) octets = k == Kind::NChar ? 2147483646 : 2147483647;
            // The first case that applies wins. Text and binary give their length, float gives
            // decimal digits (15, or 7 for real) instead of bits, and a guid gives its 36
            // characters of text.
            int64_t precision = chars              ? *chars
                                : k == Kind::Float ? (f.t.size == 4 ? 7 : 15)
                                : k == Kind::Guid  ? 36
                                                   : precisionOf(f.t);
            // Bytes the value takes when transferred, not when stored. Decimal adds two for sign
            // and point, so decimal(10,2) gives 12. The newer date and time types travel as
            // national text at two bytes a character, so date gives 2 * 10 = 20.
            int64_t length = octets                                                 ? *octets
                             : k == Kind::Decimal                                   ? f.t.precision + 2
                             : k == Kind::Money                                     ? (f.t.size == 4 ? 12 : 21)
                             : k == Kind::DateTime                                  ? 16
                             : k == Kind::Guid                                      ? 16
                             : k == Kind::Int || k == Kind::Float || k == Kind::Bit ? f.t.size
                                                                                    : 2 * precisionOf(f.t);
            // Integers and bit report a scale of 0 here, while float and the newer date and time
            // types report NULL.
            const bool scaled =
                k == Kind::Int || k == Kind::Decimal || k == Kind::Money || k == Kind::DateTime || k == Kind::Bit;
            // The values follow the declaration in kViews. An identity column has it in its type
            // name, as in "int identity". For the older date types SQL_DATA_TYPE holds the general
            // code 9 and the next column the subcode 3, while DATA_TYPE keeps the combined code
            // 11.
            rows.push_back({ctx.database, std::string("dbo"), t.name, c.name, int64_t(code),
                            f.name + (c.identity ? " identity" : ""), precision, length,
                            scaled ? Value(int64_t(scaleOf(f.t))) : Value(), number ? Value(int64_t(10)) : Value(),
                            flag(c.nullable), Value(), opt(c.dflt), int64_t(k == Kind::DateTime ? 9 : code),
                            k == Kind::DateTime ? Value(int64_t(3)) : Value(),
                            isCharKind(k) || k == Kind::Binary || k == Kind::Image ? opt(octets) : Value(),
                            int64_t(c.ordinal), std::string(c.nullable ? "YES" : "NO"), Value()});
        }
    }
}

// Each declaration must list its columns in the order in which the fill function pushes values,
// with the hidden arguments last. Names with a dot are found through catalogTable. The two without
// one are reached through catalogProcedure, which builds the name from the prefix and the
// procedure.
const View kViews[] = {
    {"INFORMATION_SCHEMA.TABLES",
     "CREATE TABLE x(TABLE_CATALOG NVARCHAR(128), TABLE_SCHEMA NVARCHAR(128), TABLE_NAME SYSNAME, "
     "TABLE_TYPE VARCHAR(10))",
     0, fillTables},
    {"INFORMATION_SCHEMA.COLUMNS",
     "CREATE TABLE x(TABLE_CATALOG NVARCHAR(128), TABLE_SCHEMA NVARCHAR(128), TABLE_NAME SYSNAME, "
     "COLUMN_NAME SYSNAME, ORDINAL_POSITION INT, COLUMN_DEFAULT NVARCHAR(4000), IS_NULLABLE VARCHAR(3), "
     "DATA_TYPE NVARCHAR(128), CHARACTER_MAXIMUM_LENGTH INT, CHARACTER_OCTET_LENGTH INT, NUMERIC_PRECISION TINYINT, "
     "NUMERIC_PRECISION_RADIX SMALLINT, NUMERIC_SCALE INT, DATETIME_PRECISION SMALLINT, "
     "CHARACTER_SET_CATALOG SYSNAME, CHARACTER_SET_SCHEMA SYSNAME, CHARACTER_SET_NAME SYSNAME, "
     "COLLATION_CATALOG SYSNAME, COLLATION_SCHEMA SYSNAME, COLLATION_NAME SYSNAME, DOMAIN_CATALOG SYSNAME, "
     "DOMAIN_SCHEMA SYSNAME, DOMAIN_NAME SYSNAME)",
     0, fillColumns},
    {"sys.tables",
     "CREATE TABLE x(name SYSNAME, object_id INT, principal_id INT, schema_id INT, parent_object_id INT, "
     "type CHAR(2), type_desc NVARCHAR(60), create_date DATETIME, modify_date DATETIME, is_ms_shipped BIT, "
     "is_published BIT, is_schema_published BIT, max_column_id_used INT)",
     0, fillSysTables},
    {"sys.columns",
     "CREATE TABLE x(object_id INT, name SYSNAME, column_id INT, system_type_id TINYINT, user_type_id INT, "
     "max_length SMALLINT, precision TINYINT, scale TINYINT, collation_name SYSNAME, is_nullable BIT, "
     "is_ansi_padded BIT, is_rowguidcol BIT, is_identity BIT, is_computed BIT)",
     0, fillSysColumns},
    {"sys.types",
     "CREATE TABLE x(name SYSNAME, system_type_id TINYINT, user_type_id INT, schema_id INT, principal_id INT, "
     "max_length SMALLINT, precision TINYINT, scale TINYINT, collation_name SYSNAME, is_nullable BIT, "
     "is_user_defined BIT, is_assembly_type BIT)",
     0, fillSysTypes},
    {"sys.databases",
     "CREATE TABLE x(name SYSNAME, database_id INT, source_database_id INT, create_date DATETIME, "
     "compatibility_level TINYINT, collation_name SYSNAME, user_access TINYINT, user_access_desc NVARCHAR(60), "
     "is_read_only BIT, state TINYINT, state_desc NVARCHAR(60), recovery_model TINYINT, "
     "recovery_model_desc NVARCHAR(60))",
     0, fillSysDatabases},
    {"sys.schemas", "CREATE TABLE x(name SYSNAME, schema_id INT, principal_id INT)", 0, fillSysSchemas},
    {"velmora_sp_tables",
     "CREATE TABLE x(TABLE_QUALIFIER SYSNAME, TABLE_OWNER SYSNAME, TABLE_NAME SYSNAME, TABLE_TYPE VARCHAR(32), "
     "REMARKS VARCHAR(254), a1 HIDDEN, a2 HIDDEN, a3 HIDDEN, a4 HIDDEN)",
     4, fillSpTables},
    {"velmora_sp_columns",
     "CREATE TABLE x(TABLE_QUALIFIER SYSNAME, TABLE_OWNER SYSNAME, TABLE_NAME SYSNAME, COLUMN_NAME SYSNAME, "
     "DATA_TYPE SMALLINT, TYPE_NAME SYSNAME, PRECISION INT, LENGTH INT, SCALE SMALLINT, RADIX SMALLINT, "
     "NULLABLE SMALLINT, REMARKS VARCHAR(254), COLUMN_DEF NVARCHAR(4000), SQL_DATA_TYPE SMALLINT, "
     "SQL_DATETIME_SUB SMALLINT, CHAR_OCTET_LENGTH INT, ORDINAL_POSITION INT, IS_NULLABLE VARCHAR(254), "
     "SS_DATA_TYPE TINYINT, a1 HIDDEN, a2 HIDDEN, a3 HIDDEN, a4 HIDDEN)",
     4, fillSpColumns},
};

// ------------------------------------------------------------ the virtual tables

struct Registration {
    // One of these is allocated per view and connection. It is what vtConnect receives as aux, and
    // SQLite frees it through the destructor given at registration.
    const View* view;
    const CatalogContext* ctx;
};

struct Table {
    // Must stay the first member: SQLite hands back a pointer to it, and the callbacks cast that
    // to Table. The same holds for base in Cursor.
    sqlite3_vtab base{};
    sqlite3* db = nullptr;
    const View* view = nullptr;
    const CatalogContext* ctx = nullptr;
    // Also the index of the first hidden column, from which vtBestIndex counts the arguments.
    int visible = 0; // columns before the arguments
};

struct Cursor {
    sqlite3_vtab_cursor base{};
    // The whole result, built by vtFilter, so a scan does not see changes made after it began.
    std::vector<Row> rows;
    size_t at = 0;
};

int vtConnect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**)
{
    auto* reg = static_cast<Registration*>(aux);
    // Declared before anything is allocated, so a failure leaves nothing to free.
    int rc = sqlite3_declare_vtab(db, reg->view->columns);
    if (rc != SQLITE_OK) return rc;
    auto* t = new Table;
    t->db = db;
    t->view = reg->view;
    t->ctx = reg->ctx;
    // One comma between each two columns: the views' types take no arguments.
    const char* decl = reg->view->columns;
    // velmora_sp_tables has 8 commas, so 9 columns; less its 4 arguments, 5 are visible and the
    // hidden ones start at index 5.
    t->visible = static_cast<int>(std::count(decl, decl + std::strlen(decl), ',')) + 1 - reg->view->arguments;
    *out = &t->base;
    return SQLITE_OK;
}

int vtDisconnect(sqlite3_vtab* v)
{
    delete reinterpret_cast<Table*>(v);
    return SQLITE_OK;
}

// Arguments come as equality constraints on the hidden columns; idxNum
// says which, in column order.
int vtBestIndex(sqlite3_vtab* v, sqlite3_index_info* info)
{
    auto* t = reinterpret_cast<Table*>(v);
    // For each argument, the index of the constraint that supplies it, or -1.
    std::vector<int> byArgument(static_cast<size_t>(t->view->arguments), -1);
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& c = info->aConstraint[i];
        // Negative for ordinary columns and for the rowid. Conditions on those are left to SQLite,
        // which tests them on the rows returned.
        int a = c.iColumn - t->visible;
        // Just a usable equality can supply an argument. If an argument has two, the first is
        // taken and SQLite checks the second itself.
        if (a < 0 || !c.usable || c.op != SQLITE_INDEX_CONSTRAINT_EQ || byArgument[static_cast<size_t>(a)] >= 0)
            continue;
        byArgument[static_cast<size_t>(a)] = i;
    }
    int argv = 0;
    info->idxNum = 0;
    for (size_t a = 0; a < byArgument.size(); ++a) {
        if (byArgument[a] < 0) continue;
        // argvIndex counts from 1 without gaps, while idxNum records which arguments were meant.
        // With the first and third given they get 1 and 2, and idxNum is 5.
        info->aConstraintUsage[byArgument[a]].argvIndex = ++argv;
        // Tells SQLite not to test the condition again. It would fail, because vtColumn returns
        // NULL for the hidden columns.
        info->aConstraintUsage[byArgument[a]].omit = 1;
        info->idxNum |= 1 << a;
    }
    // A plan that passes more arguments looks cheaper, 200 with four against 1000 with none, so
    // SQLite prefers to supply them.
    info->estimatedCost = 1000.0 / (1 + argv);
    return SQLITE_OK;
}

int vtOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out)
{
    *out = &(new Cursor)->base;
    return SQLITE_OK;
}

int vtClose(sqlite3_vtab_cursor* c)
{
    delete reinterpret_cast<Cursor*>(c);
    return SQLITE_OK;
}

// Starts a scan: unpacks the arguments chosen by vtBestIndex, then builds the rows in one go.
int vtFilter(sqlite3_vtab_cursor* cur, int idxNum, const char*, int, sqlite3_value** argv)
{
    auto* c = reinterpret_cast<Cursor*>(cur);
    auto* t = reinterpret_cast<Table*>(cur->pVtab);
    Args args(static_cast<size_t>(t->view->arguments));
    int k = 0;
    for (size_t a = 0; a < args.size(); ++a) {
        // Walks the bits in the order in which vtBestIndex numbered the values. With idxNum 5,
        // argv[0] goes to args[0] and argv[1] to args[2].
        if (!(idxNum & (1 << a))) continue;
        sqlite3_value* v = argv[k++];
        // A NULL argument stays empty, just like one that was not given, and the fill functions
        // take both as no restriction.
        if (sqlite3_value_type(v) != SQLITE_NULL)
            args[a] = std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                                  static_cast<size_t>(sqlite3_value_bytes(v)));
    }
    // SQLite may filter an open cursor again, for instance in the inner loop of a join, so the old
    // rows have to go.
    c->rows.clear();
    c->at = 0;
    // A SqlError must not travel through SQLite's C code, so it is turned into an error code and a
    // message here.
    try {
        t->view->fill(t->db, *t->ctx, args, c->rows);
    } catch (const SqlError& e) {
        // SQLite owns the message and frees it with sqlite3_free, hence sqlite3_mprintf for the
        // new one and the release of an old one first.
        sqlite3_free(t->base.zErrMsg);
        t->base.zErrMsg = sqlite3_mprintf("%s", e.message.c_str());
        return SQLITE_ERROR;
    }
    return SQLITE_OK;
}

int vtNext(sqlite3_vtab_cursor* cur)
{
    ++reinterpret_cast<Cursor*>(cur)->at;
    return SQLITE_OK;
}

int vtEof(sqlite3_vtab_cursor* cur)
{
    auto* c = reinterpret_cast<Cursor*>(cur);
    return c->at >= c->rows.size();
}

int vtColumn(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int i)
{
    auto* c = reinterpret_cast<Cursor*>(cur);
    const Row& row = c->rows[c->at];
    // Rows hold the visible values alone, so an index past their end belongs to a hidden column.
    if (i < 0 || static_cast<size_t>(i) >= row.size()) {
        sqlite3_result_null(ctx); // an argument column
        return SQLITE_OK;
    }
    const Value& v = row[static_cast<size_t>(i)];
    if (const auto* n = std::get_if<int64_t>(&v))
        sqlite3_result_int64(ctx, *n);
    else if (const auto* s = std::get_if<std::string>(&v))
        sqlite3_result_text(ctx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else
        sqlite3_result_null(ctx);
    return SQLITE_OK;
}

// The position in the current result, counted from 1. It identifies a row within one scan and is
// no lasting key.
int vtRowid(sqlite3_vtab_cursor* cur, sqlite3_int64* id)
{
    *id = static_cast<sqlite3_int64>(reinterpret_cast<Cursor*>(cur)->at) + 1;
    return SQLITE_OK;
}

sqlite3_module makeModule()
{
    // Zeroed first, so the callbacks not set below are null, which SQLite reads as not supported.
    sqlite3_module m{};
    m.iVersion = 0;
    m.xCreate = nullptr; // eponymous only: there is nothing to create or drop
    m.xConnect = vtConnect;
    m.xBestIndex = vtBestIndex;
    m.xDisconnect = vtDisconnect;
    m.xOpen = vtOpen;
    m.xClose = vtClose;
    m.xFilter = vtFilter;
    m.xNext = vtNext;
    m.xEof = vtEof;
    m.xColumn = vtColumn;
    m.xRowid = vtRowid;
    return m; // no xUpdate: read-only
}

// SQLite keeps the pointer it is given and does not copy the module, so this has to outlive the
// connections.
const sqlite3_module kModule = makeModule();

// ------------------------------------------------------------ functions

const CatalogContext& contextOf(sqlite3_context* f)
{
    // The pointer that registerCatalog passed. It is followed at each call, so a change in the
    // context shows in the next result.
    return *static_cast<const CatalogContext*>(sqlite3_user_data(f));
}

void resultText(sqlite3_context* f, const std::string& s)
{
    sqlite3_result_text(f, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// Without an argument gives the current database, with one the database of that id.
void fnDbName(sqlite3_context* f, int argc, sqlite3_value** v)
{
    const CatalogContext& ctx = contextOf(f);
    if (argc == 0) {
        resultText(f, ctx.database);
        return;
    }
    const int64_t id = sqlite3_value_int64(v[0]);
    // Ids run from 1 to the number of configured databases, so id 1 is element 0. NULL or an id
    // outside the range gives NULL, not an error.
    if (sqlite3_value_type(v[0]) == SQLITE_NULL || id < 1 || id > static_cast<int64_t>(ctx.config->databases.size()))
        sqlite3_result_null(f);
    else
        resultText(f, ctx.config->databases[static_cast<size_t>(id - 1)].name);
}

void fnSuserSname(sqlite3_context* f, int, sqlite3_value**) { resultText(f, contextOf(f).user); }

void fnSchemaName(sqlite3_context* f, int argc, sqlite3_value** v)
{
    // Without an argument the schema is 1, dbo, where the catalogue places the user's objects.
    const int64_t id = argc == 0 ? 1 : sqlite3_value_int64(v[0]);
    for (const auto& s : kSchemas)
        if (s.id == id && (argc == 0 || sqlite3_value_type(v[0]) != SQLITE_NULL)) {
            resultText(f, s.name);
            return;
        }
    sqlite3_result_null(f);
}

void fnObjectName(sqlite3_context* f, int, sqlite3_value** v)
{
    // Runs a query of its own on the connection that is evaluating the function, to find the name
    // by the rowid used as object id.
    sqlite3* db = sqlite3_context_db_handle(f);
    Stmt s;
    // A NULL id, a failed prepare and an id not found all give NULL, so the calling statement goes
    // on.
    if (sqlite3_value_type(v[0]) == SQLITE_NULL ||
        sqlite3_prepare_v2(db, "SELECT name FROM main.sqlite_master WHERE rowid = ?1", -1, s.out(), nullptr) !=
            SQLITE_OK) {
        sqlite3_result_null(f);
        return;
    }
    sqlite3_bind_int64(s.get(), 1, sqlite3_value_int64(v[0]));
    if (sqlite3_step(s.get()) == SQLITE_ROW)
        resultText(f, textColumn(s.get(), 0).value_or(""));
    else
        sqlite3_result_null(f);
}

} // namespace

// Has to be called for each connection, since modules and functions belong to one. The context is
// not copied.
void registerCatalog(sqlite3* db, const CatalogContext* ctx)
{
    // Each view gets its own Registration, which is how the one shared module knows which view it
    // serves. SQLite calls the lambda when the module goes away, and also if the registration
    // fails.
    for (const auto& view : kViews)
        sqlite3_create_module_v2(db, view.name, &kModule, new Registration{&view, ctx},
                                 [](void* p) { delete static_cast<Registration*>(p); });
    void* c = const_cast<CatalogContext*>(ctx);
    // SQLite picks a function by name and argument count, so the forms with and without an
    // argument are registered separately, here and for schema_name.
    sqlite3_create_function(db, "db_name", 0, SQLITE_UTF8, c, fnDbName, nullptr, nullptr);
    sqlite3_create_function(db, "db_name", 1, SQLITE_UTF8, c, fnDbName, nullptr, nullptr);
    sqlite3_create_function(db, "suser_sname", 0, SQLITE_UTF8, c, fnSuserSname, nullptr, nullptr);
    sqlite3_create_function(db, "schema_name", 0, SQLITE_UTF8, c, fnSchemaName, nullptr, nullptr);
    sqlite3_create_function(db, "schema_name", 1, SQLITE_UTF8, c, fnSchemaName, nullptr, nullptr);
    sqlite3_create_function(db, "object_name", 1, SQLITE_UTF8, c, fnObjectName, nullptr, nullptr);
}

// Finds the SQLite table for a two-part name. Both parts must be in upper case already, since just
// the view's name is folded here.
std::string catalogTable(const std::string& upperSchema, const std::string& upperName)
{
    for (const auto& view : kViews) {
        const std::string full = upperCase(view.name);
        const size_t dot = full.find('.');
        // SYS and TABLES give "sys.tables" in double quotes. Unquoted, SQLite would read the dot
        // as a separator and look for a database named sys. Views without a dot are never
        // returned.
        if (dot != std::string::npos && full.substr(0, dot) == upperSchema && full.substr(dot + 1) == upperName)
            return std::string("\"") + view.name + "\"";
    }
    // Empty means that the name is not a catalogue view.
    return {};
}

namespace {

// sp_help: of one table or view, the object and its columns; without a
// name, every object and the user-defined types (which there are none of).
std::vector<std::string> helpSelects(bool ofObject)
{
    if (!ofObject)
        return {"SELECT TABLE_NAME AS Name, TABLE_SCHEMA AS Owner, CASE TABLE_TYPE WHEN 'VIEW' THEN 'view' "
                "ELSE 'user table' END AS Object_type FROM \"INFORMATION_SCHEMA.TABLES\" ORDER BY TABLE_NAME",
                "SELECT name AS User_type, name AS Storage_type, max_length AS Length, precision AS Prec, "
                "scale AS Scale, CASE is_nullable WHEN 1 THEN 'yes' ELSE 'no' END AS Nullable, "
                "CAST(NULL AS SYSNAME) AS Default_name, CAST(NULL AS SYSNAME) AS Rule_name, "
                "collation_name AS Collation FROM \"sys.types\" WHERE is_user_defined = 1"};
    return {"SELECT TABLE_NAME AS Name, TABLE_SCHEMA AS Owner, CASE TABLE_TYPE WHEN 'VIEW' THEN 'view' "
            "ELSE 'user table' END AS Type FROM \"INFORMATION_SCHEMA.TABLES\" WHERE TABLE_NAME = ?1",
            "SELECT i.COLUMN_NAME AS Column_name, i.DATA_TYPE AS Type, 'no' AS Computed, c.max_length AS Length, "
            "i.NUMERIC_PRECISION AS Prec, i.NUMERIC_SCALE AS Scale, "
            "CASE i.IS_NULLABLE WHEN 'YES' THEN 'yes' ELSE 'no' END AS Nullable, i.COLLATION_NAME AS Collation "
            "FROM \"INFORMATION_SCHEMA.COLUMNS\" i JOIN \"sys.tables\" t ON t.name = i.TABLE_NAME "
            "JOIN \"sys.columns\" c ON c.object_id = t.object_id AND c.name = i.COLUMN_NAME "
            "WHERE i.TABLE_NAME = ?1 ORDER BY i.ORDINAL_POSITION"};
}

} // namespace

bool catalogProcedure(const std::string& proc, const std::vector<ProcArg>& args, CatalogCall& call)
{
    static const std::map<std::string, std::vector<std::string>> procedures = {
        {"sp_tables", {"@table_name", "@table_owner", "@table_qualifier", "@table_type", "@fusepattern"}},
        {"sp_columns", {"@table_name", "@table_owner", "@table_qualifier", "@column_name", "@odbcver", "@fusepattern"}},
        {"sp_help", {"@objname"}},
    };
    auto it = procedures.find(proc);
    if (it == procedures.end()) return false;
    const auto& names = it->second;
    std::vector<std::optional<std::string>> values(names.size());
    std::vector<bool> given(names.size());
    size_t position = 0;
    for (const auto& [name, value] : args) {
        size_t k = position;
        if (name.empty()) {
            if (position >= names.size())
                throw SqlError{8144, 16, 2, "Procedure or function " + proc + " has too many arguments specified."};
            ++position;
        } else {
            auto at = std::find(names.begin(), names.end(), lowerCase(name));
            if (at == names.end())
                throw SqlError{8145, 16, 2, name + " is not a parameter for procedure " + proc + "."};
            k = static_cast<size_t>(at - names.begin());
        }
        values[k] = value;
        given[k] = true;
    }
    if (proc == "sp_columns" && !given[0])
        throw SqlError{201, 16, 4,
                       "Procedure or function 'sp_columns' expects parameter '@table_name', which was not supplied."};
    if (proc == "sp_help") {
        const bool ofObject = given[0] && values[0];
        call.selects = helpSelects(ofObject);
        call.params = values;
        if (ofObject) call.object = *values[0];
        return true;
    }
    call.selects = {"SELECT * FROM \"velmora_" + proc + "\"(?1, ?2, ?3, ?4)"};
    call.params.assign(values.begin(), values.begin() + 4);
    return true;
}

} // namespace tds
