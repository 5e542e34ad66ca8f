/*
 * Opens a SQLite connection and makes it behave like a SQL Server database for T-SQL text. The
 * constructor registers the T-SQL functions and a callback that supplies collations when a query
 * first names them, so the helpers above it are reached through SQLite and not called directly.
 * Some results carry a subtype beside the value, which tells types apart that SQLite would hold
 * alike. Failures leave as SqlError: sqliteError reads the connection's latest error, so it has to
 * run before another call on that connection replaces it.
 */
#include "sqlite_db.h"

#include "numbers_table.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

namespace tds {

namespace {

// Formats the clock to whole seconds, then adds a fraction cut, not rounded, to the wanted digits.
// decimals must stay within 0 to 9, as the fraction text has nine digits.
void dateTimeNow(sqlite3_context* ctx, bool utc, int decimals)
{
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t secs = system_clock::to_time_t(now);
    auto frac = duration_cast<nanoseconds>(now.time_since_epoch()).count() % 1000000000;
    std::tm tm{};
    if (utc)
        gmtime_r(&secs, &tm);
    else
        localtime_r(&secs, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char fr[16];
    std::snprintf(fr, sizeof fr, ".%09lld", static_cast<long long>(frac));
    std::string s(buf, n);
    // The extra one is the dot: with decimals 3, ".123456789" gives ".123".
    s.append(fr, static_cast<size_t>(decimals + 1));
    sqlite3_result_text(ctx, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    // Both kinds are plain text to SQLite, so the subtype is what marks a seven-digit value as the
    // other date type.
    sqlite3_result_subtype(ctx, decimals == 7 ? kDateTime2Subtype : kDateTimeSubtype);
}

void fnGetDate(sqlite3_context* ctx, int, sqlite3_value**) { dateTimeNow(ctx, false, 3); }
void fnGetUtcDate(sqlite3_context* ctx, int, sqlite3_value**) { dateTimeNow(ctx, true, 3); }
void fnSysDateTime(sqlite3_context* ctx, int, sqlite3_value**) { dateTimeNow(ctx, false, 7); }

// A decimal literal's text as a BLOB that no column affinity turns into a
// double (see kDecimalSubtype).
void fnExactDecimal(sqlite3_context* ctx, int, sqlite3_value** v)
{
    // The text is fetched before its length, because fetching may convert the value and the byte
    // count must describe the converted form.
    const auto* text = sqlite3_value_text(v[0]);
    sqlite3_result_blob(ctx, text, sqlite3_value_bytes(v[0]), SQLITE_TRANSIENT);
    sqlite3_result_subtype(ctx, kDecimalSubtype);
}

// Two 64-bit draws fill the 16 bytes, which are then stamped as a random (version 4) UUID and
// printed in upper case.
void fnNewId(sqlite3_context* ctx, int, sqlite3_value**)
{
    // One generator per thread, seeded once, so sessions on different threads share no state and
    // need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    unsigned char b[16];
    for (int i = 0; i < 16; i += 8) {
        uint64_t r = rng();
        std::memcpy(b + i, &r, 8);
    }
    // The high nibble becomes 4, the UUID version: 0xAB turns into 0x4B. The next line sets the
    // top two bits of byte 8 to binary 10, the variant: 0xFF turns into 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char s[40];
    std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2],
                  b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    // 32 hex digits and 4 dashes make 36 characters; the terminating NUL is left out.
    sqlite3_result_text(ctx, s, 36, SQLITE_TRANSIENT);
}

// LEN: characters without trailing blanks.
void fnLen(sqlite3_context* ctx, int, sqlite3_value** v)
{
    if (sqlite3_value_type(v[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    auto p = reinterpret_cast<const char*>(sqlite3_value_text(v[0]));
    size_t n = static_cast<size_t>(sqlite3_value_bytes(v[0]));
    while (n > 0 && p[n - 1] == ' ') --n;
    int64_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts
    // once at its lead byte. "é " is C3 A9 20: the blank is dropped first, then two bytes count as
    // one character.
    for (size_t i = 0; i < n; ++i) chars += (static_cast<unsigned char>(p[i]) & 0xC0) != 0x80;
    sqlite3_result_int64(ctx, chars);
}

// Counts bytes and keeps trailing blanks, unlike fnLen: 'a ' gives 2 here and 1 there.
void fnDataLength(sqlite3_context* ctx, int, sqlite3_value** v)
{
    if (sqlite3_value_type(v[0]) == SQLITE_NULL)
        sqlite3_result_null(ctx);
    else
        sqlite3_result_int64(ctx, sqlite3_value_bytes(v[0]));
}

// CONCAT: NULLs count as empty text.
void fnConcat(sqlite3_context* ctx, int argc, sqlite3_value** v)
{
    std::string out;
    for (int i = 0; i < argc; ++i) {
        auto p = reinterpret_cast<const char*>(sqlite3_value_text(v[i]));
        // The explicit length keeps any NUL bytes inside a value; numbers arrive here already
        // converted to text.
        if (p) out.append(p, static_cast<size_t>(sqlite3_value_bytes(v[i])));
    }
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

void fnScopeIdentity(sqlite3_context* ctx, int, sqlite3_value**)
{
    // SQLite keeps this rowid per connection, so it is read from the connection running the query
    // and nothing is stored here.
    sqlite3_result_int64(ctx, sqlite3_last_insert_rowid(sqlite3_context_db_handle(ctx)));
}

// OBJECT_ID('name'): non-NULL when a table, view or index of that name exists.
void fnObjectId(sqlite3_context* ctx, int, sqlite3_value** v)
{
    // A NULL argument yields a null pointer, which std::string cannot be built from, hence the
    // substitute.
    std::string name =
        reinterpret_cast<const char*>(sqlite3_value_text(v[0]) ? sqlite3_value_text(v[0]) : (const unsigned char*)"");
    // The schema prefix goes first so that the brackets around the bare name can be seen next:
    // "[dbo].[Orders]" becomes "[Orders]", then "Orders".
    for (const char* prefix : {"dbo.", "[dbo]."})
        if (name.rfind(prefix, 0) == 0) name.erase(0, std::strlen(prefix));
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    sqlite3* db = sqlite3_context_db_handle(ctx);
    // Names starting with # are looked up in the connection's temp schema, with the # still part
    // of the name.
    const char* sql = name.rfind("#", 0) == 0 ? "SELECT rowid FROM temp.sqlite_master WHERE name = ?1 COLLATE NOCASE"
                                              : "SELECT rowid FROM sqlite_master WHERE name = ?1 COLLATE NOCASE";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_result_null(ctx);
        return;
    }
    sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) == SQLITE_ROW)
        sqlite3_result_int64(ctx, sqlite3_column_int64(s, 0));
    else
        sqlite3_result_null(ctx);
    // The statement runs inside the caller's query on the same connection, and it must be
    // finalized whether or not a row was found.
    sqlite3_finalize(s);
}

// Compares the common length with ASCII case folding, and on a tie puts the shorter text first:
// "ab" against "ABC" gives 0, then 2 - 3 = -1. SQLite passes lengths because the texts need not
// end in NUL.
int compareNoCase(void*, int n1, const void* a, int n2, const void* b)
{
    int n = n1 < n2 ? n1 : n2;
    int r = sqlite3_strnicmp(static_cast<const char*>(a), static_cast<const char*>(b), n);
    return r != 0 ? r : n1 - n2;
}

// The same tie rule as compareNoCase, but by raw bytes, which for UTF-8 is code point order.
int compareBinary(void*, int n1, const void* a, int n2, const void* b)
{
    int n = n1 < n2 ? n1 : n2;
    int r = std::memcmp(a, b, static_cast<size_t>(n));
    return r != 0 ? r : n1 - n2;
}

// SQL Server collation names in COLLATE clauses: known to SQLite on demand.
void collationNeeded(void*, sqlite3* db, int, const char* name)
{
    Collation c;
    // An unknown name is left unregistered, and SQLite then fails the statement that used it.
    if (!collationByName(name, c)) return;
    // Registered under the exact name asked for, so later uses on this connection find it without
    // this callback.
    sqlite3_create_collation(db, name, SQLITE_UTF8, nullptr, c.caseInsensitive ? compareNoCase : compareBinary);
}

// The text after the first before, up to the next after. An empty or absent after means the rest
// of the string; an absent before gives an empty result.
std::string between(const std::string& s, const std::string& before, const std::string& after)
{
    auto a = s.find(before);
    if (a == std::string::npos) return {};
    a += before.size();
    auto b = after.empty() ? std::string::npos : s.find(after, a);
    return s.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// Drops qualifiers: "main.Orders" gives "Orders", and a name without a dot is returned whole.
std::string lastPart(std::string s)
{
    auto dot = s.rfind('.');
    return dot == std::string::npos ? s : s.substr(dot + 1);
}

// The last run of non-blank characters, ignoring blanks at the end; blank input gives an empty
// string.
std::string lastToken(std::string_view sql)
{
    size_t end = sql.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(sql[end - 1]))) --end;
    size_t start = end;
    while (start > 0 && !std::isspace(static_cast<unsigned char>(sql[start - 1]))) --start;
    return std::string(sql.substr(start, end - start));
}

} // namespace

SqliteDb::SqliteDb(const std::string& path)
{
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                 SQLITE_OPEN_NOMUTEX, // one session thread per connection
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. Its message must be copied
        // before the close, and the close must happen here because a throwing constructor never
        // reaches the destructor.
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqlError{4060, 11, 1, "Cannot open database file: " + msg};
    }
    // A locked database is retried for up to 10 seconds before SQLITE_BUSY comes back, which
    // sqliteError reports as 1222.
    sqlite3_busy_timeout(db_, 10000);
    // Return codes may now carry detail above the low byte, so comparing one with a primary code
    // needs a mask of 0xFF.
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_collation_needed(db_, nullptr, collationNeeded);
    registerNumbersModule(db_);
    const int det = SQLITE_UTF8;
    // Clock and newid functions lack SQLITE_DETERMINISTIC, since SQLite may reuse the result of a
    // deterministic call with equal arguments. scope_identity and object_id lack it too, because
    // their answers change with the data and the schema.
    sqlite3_create_function(db_, "getdate", 0, det, nullptr, fnGetDate, nullptr, nullptr);
    sqlite3_create_function(db_, "getutcdate", 0, det, nullptr, fnGetUtcDate, nullptr, nullptr);
    sqlite3_create_function(db_, "sysdatetime", 0, det, nullptr, fnSysDateTime, nullptr, nullptr);
    sqlite3_create_function(db_, "newid", 0, det, nullptr, fnNewId, nullptr, nullptr);
    sqlite3_create_function(db_, kExactDecimalFunction, 1, det | SQLITE_DETERMINISTIC, nullptr, fnExactDecimal, nullptr,
                            nullptr);
    sqlite3_create_function(db_, "len", 1, det | SQLITE_DETERMINISTIC, nullptr, fnLen, nullptr, nullptr);
    sqlite3_create_function(db_, "datalength", 1, det | SQLITE_DETERMINISTIC, nullptr, fnDataLength, nullptr, nullptr);
    // -1 accepts any number of arguments; fnConcat loops over however many came.
    sqlite3_create_function(db_, "concat", -1, det | SQLITE_DETERMINISTIC, nullptr, fnConcat, nullptr, nullptr);
    sqlite3_create_function(db_, "scope_identity", 0, det, nullptr, fnScopeIdentity, nullptr, nullptr);
    sqlite3_create_function(db_, "object_id", 1, det, nullptr, fnObjectId, nullptr, nullptr);
    sqlite3_stmt* enc = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA encoding", -1, &enc, nullptr) == SQLITE_OK && sqlite3_step(enc) == SQLITE_ROW)
        utf8_ = std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(enc, 0)), "UTF-8") == 0;
    sqlite3_finalize(enc);
}

// sqlite3_close_v2 puts off the real close until outstanding statements are finalized.
SqliteDb::~SqliteDb() { sqlite3_close_v2(db_); }

void SqliteDb::exec(const std::string& sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // The error is built from the connection, not from err, which is released before the throw
        // so it does not leak.
        SqlError e = sqliteError(db_, sql, 1);
        sqlite3_free(err);
        throw e;
    }
}

// Tries the message wording first, because most name and syntax errors share one generic code,
// then the extended code, then the primary one. The order matters: the later cases are broader.
SqlError sqliteError(sqlite3* db, std::string_view sql, int firstLine)
{
    std::string msg = sqlite3_errmsg(db);
    int ext = sqlite3_extended_errcode(db);
    int line = firstLine;
    int offset = sqlite3_error_offset(db);
    // Counts the newlines before the error's byte offset: with firstLine 5 and one newline before
    // it, the line is 6. A negative offset means SQLite knows no position, and firstLine stands.
    if (offset >= 0)
        for (int i = 0; i < offset && static_cast<size_t>(i) < sql.size(); ++i)
            line += sql[static_cast<size_t>(i)] == '\n';
    auto err = [&](int number, int severity, int state, std::string text) {
        return SqlError{number, severity, state, std::move(text), line};
    };
    if (msg.rfind("no such table: ", 0) == 0)
        return err(208, 16, 1, "Invalid object name '" + lastPart(msg.substr(15)) + "'.");
    if (msg.rfind("no such column: ", 0) == 0)
        return err(207, 16, 1, "Invalid column name '" + lastPart(msg.substr(16)) + "'.");
    if (msg.find(" has no column named ") != std::string::npos)
        return err(207, 16, 1, "Invalid column name '" + between(msg, " has no column named ", "") + "'.");
    if (msg.rfind("near \"", 0) == 0 && msg.find("\": syntax error") != std::string::npos)
        return err(102, 15, 1, "Incorrect syntax near '" + between(msg, "near \"", "\": syntax error") + "'.");
    if (msg.rfind("unrecognized token: \"", 0) == 0)
        return err(102, 15, 1, "Incorrect syntax near '" + between(msg, "unrecognized token: \"", "\"") + "'.");
    // SQLite names no token when the text just stops, so the last one is taken from the SQL:
    // "SELECT * FROM" reports 'FROM'.
    if (msg == "incomplete input") return err(102, 15, 1, "Incorrect syntax near '" + lastToken(sql) + "'.");
    if (msg.rfind("table ", 0) == 0 && msg.find(" already exists") != std::string::npos)
        return err(2714, 16, 6,
                   "There is already an object named '" + between(msg, "table ", " already exists") +
                       "' in the database.");
    // The catalogue views have no writes.
    if (msg.find(" may not be modified") != std::string::npos)
        return err(259, 16, 1, "Ad hoc updates to system catalogs are not allowed.");
    if (msg.rfind("no such function: ", 0) == 0)
        return err(195, 15, 10, "'" + msg.substr(18) + "' is not a recognized built-in function name.");
    if (msg.rfind("ambiguous column name: ", 0) == 0)
        return err(209, 16, 1, "Ambiguous column name '" + lastPart(msg.substr(23)) + "'.");
    if (msg.find(" values were supplied") != std::string::npos || msg.find(" values for ") != std::string::npos)
        return err(213, 16, 1, "Column name or number of supplied values does not match table definition.");
    switch (ext) {
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_UNIQUE: return err(2627, 14, 1, msg);
    case SQLITE_CONSTRAINT_NOTNULL: return err(515, 16, 2, msg);
    case SQLITE_CONSTRAINT_CHECK:
    case SQLITE_CONSTRAINT_FOREIGNKEY: return err(547, 16, 0, msg);
    default: break;
    }
    // The low byte is the primary code, so variants such as SQLITE_BUSY_SNAPSHOT land with
    // SQLITE_BUSY, and constraint kinds not listed above become 547. Everything else is 50000 with
    // SQLite's own text.
    switch (ext & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return err(1222, 16, 56, "Lock request time out period exceeded.");
    case SQLITE_READONLY: return err(3906, 16, 1, "Failed to update database because the database is read-only.");
    case SQLITE_CONSTRAINT: return err(547, 16, 0, msg);
    default: return err(50000, 16, 1, msg);
    }
}

} // namespace tds
