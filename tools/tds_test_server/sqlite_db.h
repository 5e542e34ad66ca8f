#pragma once
// A session's SQLite connection, with the SQL Server functions the dialect
// needs and SQLite errors turned into SQL Server errors.
#include <sqlite3.h>
#include <string>

#include "types.h"

namespace tds {

class SqliteDb {
public:
    // Opens (creating if needed) with the server's functions and collations.
    explicit SqliteDb(const std::string& path);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    sqlite3* get() const { return db_; }
    // Whether text is stored as UTF-8 (rather than one of the UTF-16 forms).
    bool utf8() const { return utf8_; }
    // Runs SQL that returns no rows; throws SqlError.
    void exec(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
    bool utf8_ = true;
};

// Owner of a prepared statement.
class Stmt {
public:
    Stmt() = default;
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    sqlite3_stmt* get() const { return s_; }
    sqlite3_stmt** out() { return &s_; }

private:
    sqlite3_stmt* s_ = nullptr;
};

// The SQL Server error for SQLite's last failure on db. sql is the text that
// failed (for the line and the token near an error), firstLine its line.
SqlError sqliteError(sqlite3* db, std::string_view sql, int firstLine);

} // namespace tds
