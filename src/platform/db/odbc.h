#pragma once
// ODBC handles and diagnostics, for the engine's own files only.
#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"
#include "platform/work.h"

// Owns one ODBC handle. A statement is cancelled and a connection is
// disconnected before the handle is freed; nothing here throws on the way out.
// A handle is made, used (Check) and freed on the worker that made it; only
// the raw handle may go elsewhere, to the driver's cancel.
class OdbcHandle {
public:
    OdbcHandle() = default;
    // Allocates a handle of type under parent (SQL_NULL_HANDLE for an environment).
    OdbcHandle(SQLSMALLINT type, SQLHANDLE parent);
    ~OdbcHandle();
    OdbcHandle(const OdbcHandle&) = delete;
    OdbcHandle& operator=(const OdbcHandle&) = delete;
    OdbcHandle(OdbcHandle&& other) noexcept;
    OdbcHandle& operator=(OdbcHandle&& other) noexcept;

    SQLHANDLE get() const { return handle_; }
    SQLSMALLINT type() const { return type_; }
    explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }

    // A connection handle that has logged in must be disconnected first.
    void SetConnected(bool on) { connected_ = on; }
    bool IsConnected() const { return connected_; }

    void reset() noexcept;
    // Stops the program (in debug and sanitizer builds) off the handle's worker.
    void ExpectOwnThread(const char* what) const { thread_.Expect(what); }

private:
    TThreadMark thread_;
    SQLSMALLINT type_ = 0;
    SQLHANDLE handle_ = SQL_NULL_HANDLE;
    bool connected_ = false;
};

// Every diagnostic record of the last call on the handle, the texts without
// the driver's prefixes such as "[FreeTDS][SQL Server]".
std::vector<TDBError> DiagnosticRecords(SQLSMALLINT type, SQLHANDLE handle);

// One record's text as users read it ("SQLSTATE xxxxx" for a record without
// text).
std::string RecordText(const TDBError& record);
// The records' texts as one readable message: each distinct text once, one a
// line.
std::string DiagnosticText(const std::vector<TDBError>& records);

// The driver's own word, on the connection's worker, that its link to the
// server is gone: where a failure's records name no cause (a packet it
// could not read gives only its general HY000), its state still says so.
bool ConnectionDead(const OdbcHandle& dbc);

// The failure of the last call on the handle: its records, and their text,
// or fallback when there is none.
EDBEngineError EngineFailure(SQLSMALLINT type, SQLHANDLE handle, std::string fallback);
inline EDBEngineError EngineFailure(const OdbcHandle& h, std::string fallback)
{
    return EngineFailure(h.type(), h.get(), std::move(fallback));
}

// The one check around every ODBC call: throws EDBEngineError with the
// diagnostics unless rc is a success or SQL_NO_DATA; returns rc.
SQLRETURN Check(SQLRETURN rc, const OdbcHandle& h, std::string_view call);

// The text of one diagnostic message without its leading "[...]" parts.
std::string_view WithoutDriverPrefixes(std::string_view message);
