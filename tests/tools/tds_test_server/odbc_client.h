#pragma once
// A small ODBC client for the server's tests: the FreeTDS driver through
// unixODBC, with every diagnostic folded into one text.
#include <sql.h>
#include <sqlext.h>

#include <optional>
#include <string>
#include <vector>

namespace odbc_test {

std::string driverPath();
// DSN-less connection string for the test server on port.
std::string connectionString(int port, const std::string& database = "demo", const std::string& user = "velmora",
                             const std::string& password = "Secret-1", const std::string& extra = "");

// All diagnostic records of a handle: "[SQLSTATE] text" lines (native number in parentheses).
std::string diagnostics(SQLSMALLINT type, SQLHANDLE h);

struct Column {
    std::string name;
    SQLSMALLINT sqlType = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLSMALLINT nullable = 0;
};

// A value read as UTF-8 text, or nullopt for NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

struct Result {
    std::vector<Column> columns;
    std::vector<Row> rows;
    SQLLEN rowCount = -1;
};

class Connection {
public:
    // Connects; on failure ok() is false and error() holds the diagnostics.
    explicit Connection(const std::string& connStr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const { return dbc_ != nullptr && connected_; }
    const std::string& error() const { return error_; }
    SQLHDBC handle() const { return dbc_; }

    // SQLExecDirect; every result set in order. Throws std::runtime_error
    // with the diagnostics on failure.
    std::vector<Result> exec(const std::string& sql);
    // First result set of exec().
    Result query(const std::string& sql);
    // SQLPrepare + SQLBindParameter (all as wide text, NULL for nullopt) + SQLExecute.
    std::vector<Result> execPrepared(const std::string& sql, const std::vector<Value>& params);
    // Like exec, but returns the diagnostics of a failure instead of throwing.
    std::string execError(const std::string& sql);

private:
    SQLHENV env_ = nullptr;
    SQLHDBC dbc_ = nullptr;
    bool connected_ = false;
    std::string error_;
};

// One statement handle, for fetching row by row and cancelling.
class Cursor {
public:
    explicit Cursor(Connection& c);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    SQLHSTMT handle() const { return st_; }
    // SQLExecDirect; throws on failure.
    void exec(const std::string& sql);
    // SQLFetch: true for a row, false at the end; throws with the diagnostics on failure.
    bool fetch();
    Value get(int column);

private:
    SQLHSTMT st_ = nullptr;
};

// Reads every result set of an executed statement.
std::vector<Result> readResults(SQLHSTMT st);

} // namespace odbc_test
