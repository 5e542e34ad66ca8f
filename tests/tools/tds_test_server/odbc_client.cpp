/*
 * Turns ODBC's C calls into result objects and exceptions. SQL text goes through Connection::exec,
 * execPrepared or a Cursor to a statement handle; readResults then walks the result sets, and
 * getValue fetches each cell as text. Failures of statements are thrown as std::runtime_error
 * carrying the text of diagnostics, whereas a failed login is kept in the Connection, so callers
 * check ok() before they run SQL. Statement handles belong to the connection's handle, so a Cursor
 * must be destroyed before its Connection.
 */
#include "odbc_client.h"

#include <cstring>
#include <stdexcept>

namespace odbc_test {

std::string driverPath() { return "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"; }

std::string connectionString(int port, const std::string& database, const std::string& user,
                             const std::string& password, const std::string& extra)
{
    // A test looks for TDS_Version=7.4 in this text to swap the version, so it must stay in just
    // this form.
    std::string s = "DRIVER=" + driverPath() + ";SERVER=127.0.0.1;PORT=" + std::to_string(port) +
                    ";DATABASE=" + database + ";UID=" + user + ";PWD=" + password + ";TDS_Version=7.4";
    // SQL_C_CHAR data is then UTF-8 in both directions. An extra that names its own charset wins.
    if (extra.find("ClientCharset") == std::string::npos) s += ";ClientCharset=UTF-8";
    if (!extra.empty()) s += ";" + extra;
    return s;
}

std::string diagnostics(SQLSMALLINT type, SQLHANDLE h)
{
    std::string out;
    // Records are numbered from 1; the call after the last one gives SQL_NO_DATA and ends the
    // loop.
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {0};
        SQLINTEGER native = 0;
        SQLCHAR text[2048] = {0};
        SQLSMALLINT len = 0;
        SQLRETURN rc = SQLGetDiagRec(type, h, i, state, &native, text, sizeof text, &len);
        if (!SQL_SUCCEEDED(rc)) break;
        if (!out.empty()) out += "\n";
        out += '[' + std::string(reinterpret_cast<char*>(state)) + "] (" + std::to_string(native) + ") " +
               std::string(reinterpret_cast<char*>(text));
    }
    return out;
}

Connection::Connection(const std::string& connStr)
{
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    // The version must be set before a connection handle is allocated from the environment.
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(10), 0);
    SQLCHAR out[1024];
    SQLSMALLINT outLen = 0;
    SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(connStr.c_str())),
                                    SQL_NTS, out, sizeof out, &outLen, SQL_DRIVER_NOPROMPT);
    connected_ = SQL_SUCCEEDED(rc);
    if (!connected_) error_ = diagnostics(SQL_HANDLE_DBC, dbc_);
}

Connection::~Connection()
{
    // ODBC requires this order: disconnect, free the connection, then free the environment it came
    // from.
    if (connected_) SQLDisconnect(dbc_);
    if (dbc_) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

namespace {

Value getValue(SQLHSTMT st, SQLUSMALLINT c)
{
    std::string v;
    // A long value comes in pieces of at most 4095 bytes plus NUL: 10000 bytes of text arrive as
    // 4095, 4095 and 1810. SQL_SUCCESS_WITH_INFO marks a cut piece, SQL_SUCCESS the last.
    for (;;) {
        char buf[4096];
        SQLLEN ind = 0;
        SQLRETURN g = SQLGetData(st, c, SQL_C_CHAR, buf, sizeof buf, &ind);
        if (g == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(g)) throw std::runtime_error("SQLGetData: " + diagnostics(SQL_HANDLE_STMT, st));
        if (ind == SQL_NULL_DATA) return std::nullopt;
        // A cut piece ends in NUL (hex of binary data stops at an even count).
        size_t got = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf)) ? std::strlen(buf)
                                                                                     : static_cast<size_t>(ind);
        v.append(buf, got);
        if (g == SQL_SUCCESS) break;
    }
    return v;
}

} // namespace

std::vector<Result> readResults(SQLHSTMT st)
{
    std::vector<Result> results;
    for (;;) {
        Result r;
        SQLSMALLINT ncols = 0;
        SQLNumResultCols(st, &ncols);
        SQLRowCount(st, &r.rowCount);
        for (SQLSMALLINT c = 1; c <= ncols; ++c) {
            Column col;
            SQLCHAR name[256] = {0};
            SQLSMALLINT nameLen = 0;
            SQLDescribeCol(st, c, name, sizeof name, &nameLen, &col.sqlType, &col.size, &col.digits, &col.nullable);
            col.name = reinterpret_cast<char*>(name);
            r.columns.push_back(col);
        }
        // A statement without columns, such as INSERT, still adds a Result, with its rowCount and
        // no rows.
        if (ncols > 0) {
            SQLRETURN rc;
            while ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
                Row row;
                for (SQLSMALLINT c = 1; c <= ncols; ++c) row.push_back(getValue(st, c));
                r.rows.push_back(std::move(row));
            }
            // An error the server raises after some rows were sent surfaces here, not at
            // execution.
            if (rc != SQL_NO_DATA) throw std::runtime_error("SQLFetch: " + diagnostics(SQL_HANDLE_STMT, st));
        }
        results.push_back(std::move(r));
        SQLRETURN m = SQLMoreResults(st);
        if (m == SQL_NO_DATA) break;
        // A failing later statement of a batch is reported by SQLMoreResults.
        if (!SQL_SUCCEEDED(m)) throw std::runtime_error("SQLMoreResults: " + diagnostics(SQL_HANDLE_STMT, st));
    }
    return results;
}

namespace {

// Frees the statement on the throwing paths too; not copyable, since two owners would free h
// twice.
struct StmtHandle {
    SQLHSTMT h = nullptr;
    explicit StmtHandle(SQLHDBC dbc) { SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h); }
    ~StmtHandle() { SQLFreeHandle(SQL_HANDLE_STMT, h); }
    StmtHandle(const StmtHandle&) = delete;
    StmtHandle& operator=(const StmtHandle&) = delete;
};

} // namespace

std::vector<Result> Connection::exec(const std::string& sql)
{
    StmtHandle st(dbc_);
    SQLRETURN rc = SQLExecDirect(st.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    // ODBC 3 answers SQL_NO_DATA when an UPDATE or DELETE touched no row. One empty Result lets
    // callers still take the first element.
    if (rc == SQL_NO_DATA) return {Result{}};
    if (!SQL_SUCCEEDED(rc)) throw std::runtime_error(diagnostics(SQL_HANDLE_STMT, st.h));
    return readResults(st.h);
}

Result Connection::query(const std::string& sql)
{
    auto all = exec(sql);
    return all.empty() ? Result{} : all.front();
}

std::string Connection::execError(const std::string& sql)
{
    try {
        exec(sql);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

std::vector<Result> Connection::execPrepared(const std::string& sql, const std::vector<Value>& params)
{
    StmtHandle st(dbc_);
    if (!SQL_SUCCEEDED(SQLPrepare(st.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS)))
        throw std::runtime_error(diagnostics(SQL_HANDLE_STMT, st.h));
    // SQLBindParameter keeps addresses and SQLExecute reads through them, so both vectors get
    // their full size first and live until the call is done.
    std::vector<std::string> buffers(params.size());
    std::vector<SQLLEN> lengths(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        buffers[i] = params[i].value_or("");
        lengths[i] = params[i] ? static_cast<SQLLEN>(buffers[i].size()) : SQL_NULL_DATA;
        // Longer than nvarchar(4000): FreeTDS cuts SQL_WVARCHAR there, so bind as a long type.
        SQLSMALLINT type = buffers[i].size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        // The + 1 keeps the column size above zero for an empty value.
        SQLBindParameter(st.h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, type,
                         buffers[i].size() + 1, 0, buffers[i].data(), static_cast<SQLLEN>(buffers[i].size()),
                         &lengths[i]);
    }
    SQLRETURN rc = SQLExecute(st.h);
    if (rc == SQL_NO_DATA) return {Result{}};
    if (!SQL_SUCCEEDED(rc)) throw std::runtime_error(diagnostics(SQL_HANDLE_STMT, st.h));
    return readResults(st.h);
}

Cursor::Cursor(Connection& c) { SQLAllocHandle(SQL_HANDLE_STMT, c.handle(), &st_); }

Cursor::~Cursor() { SQLFreeHandle(SQL_HANDLE_STMT, st_); }

// Unlike Connection::exec, leaves the rows unread, so a test can stop, cancel or disconnect
// midway.
void Cursor::exec(const std::string& sql)
{
    SQLRETURN rc = SQLExecDirect(st_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) throw std::runtime_error(diagnostics(SQL_HANDLE_STMT, st_));
}

bool Cursor::fetch()
{
    SQLRETURN rc = SQLFetch(st_);
    if (rc == SQL_NO_DATA) return false;
    if (!SQL_SUCCEEDED(rc)) throw std::runtime_error(diagnostics(SQL_HANDLE_STMT, st_));
    return true;
}

Value Cursor::get(int column) { return getValue(st_, static_cast<SQLUSMALLINT>(column)); }

} // namespace odbc_test
