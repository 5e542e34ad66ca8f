#include "platform/db/odbc.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/exceptions.h"
#include "platform/text.h"

OdbcHandle::OdbcHandle(SQLSMALLINT type, SQLHANDLE parent) : type_(type)
{
    thread_.Record("an ODBC handle was allocated");
    const SQLRETURN rc = SQLAllocHandle(type, parent, &handle_);
    if (!SQL_SUCCEEDED(rc)) {
        handle_ = SQL_NULL_HANDLE;
        const SQLSMALLINT parentType = type == SQL_HANDLE_ENV   ? 0
                                       : type == SQL_HANDLE_DBC ? SQL_HANDLE_ENV
                                                                : SQL_HANDLE_DBC;
        throw EngineFailure(parentType, parent, "The ODBC driver manager could not allocate a handle");
    }
}

OdbcHandle::~OdbcHandle() { reset(); }

OdbcHandle::OdbcHandle(OdbcHandle&& other) noexcept
    : thread_(other.thread_), type_(other.type_), handle_(std::exchange(other.handle_, nullptr)),
      connected_(std::exchange(other.connected_, false))
{}

OdbcHandle& OdbcHandle::operator=(OdbcHandle&& other) noexcept
{
    if (this != &other) {
        reset();
        thread_ = other.thread_;
        type_ = other.type_;
        handle_ = std::exchange(other.handle_, nullptr);
        connected_ = std::exchange(other.connected_, false);
    }
    return *this;
}

void OdbcHandle::reset() noexcept
{
    if (handle_ == SQL_NULL_HANDLE) return;
    ExpectOwnThread("an ODBC handle was freed");
    if (type_ == SQL_HANDLE_STMT) SQLCancel(handle_);
    if (type_ == SQL_HANDLE_DBC && connected_) SQLDisconnect(handle_);
    SQLFreeHandle(type_, handle_);
    handle_ = SQL_NULL_HANDLE;
    connected_ = false;
}

std::string_view WithoutDriverPrefixes(std::string_view message)
{
    while (!message.empty() && message.front() == '[') {
        const auto close = message.find(']');
        if (close == std::string_view::npos) break;
        message.remove_prefix(close + 1);
    }
    return message;
}

namespace {

// SQL Server's driver-specific field (odbcss.h, which unixODBC does not
// ship): the line of the batch that a server message names.
constexpr SQLSMALLINT kDiagSsLine = -1154;

int DiagnosticLine(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT rec)
{
    // FreeTDS writes an unsigned 16-bit number. A buffer length of 0: the
    // driver manager passes a negative one (SQL_IS_USMALLINT) doubled to a
    // Unicode driver, which refuses it, and a positive one as a text buffer.
    SQLUSMALLINT line = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagField(type, handle, rec, kDiagSsLine, &line, 0, nullptr))) return 0;
    return line;
}

// One record through the wide call. The narrow one is a trap with a Unicode
// driver: unixODBC asks the driver for as many UTF-16 units as the caller
// gave bytes, reports the length in those units and cuts the converted text
// at the buffer's bytes, so a text beyond ASCII came back short. The buffer
// grows until the text fits, up to what ODBC's 16-bit lengths can say.
SQLRETURN ReadRecord(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT rec, TDBError& out)
{
    static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
    constexpr std::size_t kMostUnits = 32767;
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    std::u16string text(1024, u'\0');
    for (;;) {
        SQLSMALLINT length = 0;
        const SQLRETURN rc = SQLGetDiagRecW(type, handle, rec, state, &native, reinterpret_cast<SQLWCHAR*>(text.data()),
                                            static_cast<SQLSMALLINT>(text.size()), &length);
        if (!SQL_SUCCEEDED(rc)) return rc;
        const bool cut = rc == SQL_SUCCESS_WITH_INFO && static_cast<std::size_t>(length) >= text.size();
        if (!cut || text.size() == kMostUnits) break;
        text.assign(std::min(std::max(static_cast<std::size_t>(length) + 1, text.size() * 2), kMostUnits), u'\0');
    }
    out.NativeError = native;
    // The text ends at its terminator: the drivers' texts hold no NUL.
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    for (const SQLWCHAR c : state)
        if (c != 0) out.SQLState += static_cast<char>(c < 0x80 ? c : '?');
    out.Message = std::string(WithoutDriverPrefixes(FromUtf16(text)));
    return SQL_SUCCESS;
}

} // namespace

std::vector<TDBError> DiagnosticRecords(SQLSMALLINT type, SQLHANDLE handle)
{
    std::vector<TDBError> records;
    for (SQLSMALLINT rec = 1;; ++rec) {
        TDBError record;
        if (!SQL_SUCCEEDED(ReadRecord(type, handle, rec, record))) break;
        record.Line = DiagnosticLine(type, handle, rec);
        records.push_back(std::move(record));
    }
    return records;
}

std::string RecordText(const TDBError& r)
{
    // FreeTDS names no cause when it could not read a packet: its bare
    // "Unknown error" says only that something failed.
    if (r.SQLState == "HY000" && r.NativeError == 0 && r.Message == "Unknown error")
        return "The connection to the server was lost, or the server sent data that could not be read";
    return r.Message.empty() ? "SQLSTATE " + r.SQLState : r.Message;
}

std::string DiagnosticText(const std::vector<TDBError>& records)
{
    // Only its own term for data it could not follow: say what happened too.
    constexpr std::string_view kUnreadable = "The server sent data that could not be read";
    constexpr SQLINTEGER kBadToken = 20020; // "Bad token from the server: Datastream processing out of sync"
    std::vector<std::string> messages;
    const auto add = [&messages](std::string message) {
        if (std::find(messages.begin(), messages.end(), message) == messages.end())
            messages.push_back(std::move(message));
    };
    for (const auto& r : records) {
        if (r.NativeError == kBadToken) add(std::string(kUnreadable));
        add(RecordText(r));
    }
    std::string out;
    for (const auto& m : messages) {
        if (!out.empty()) out += '\n';
        out += m;
    }
    return out;
}

bool ConnectionDead(const OdbcHandle& dbc)
{
    dbc.ExpectOwnThread("an ODBC call was made");
    SQLUINTEGER dead = SQL_CD_FALSE;
    return SQL_SUCCEEDED(SQLGetConnectAttr(dbc.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
           dead == SQL_CD_TRUE;
}

EDBEngineError EngineFailure(SQLSMALLINT type, SQLHANDLE handle, std::string fallback)
{
    std::vector<TDBError> records;
    if (handle != SQL_NULL_HANDLE) records = DiagnosticRecords(type, handle);
    std::string text = DiagnosticText(records);
    return EDBEngineError(text.empty() ? std::move(fallback) : std::move(text), std::move(records));
}

SQLRETURN Check(SQLRETURN rc, const OdbcHandle& h, std::string_view call)
{
    h.ExpectOwnThread("an ODBC call was made");
    if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return rc;
    const std::string fallback = std::string(call) + " failed";
    if (rc == SQL_INVALID_HANDLE) throw EDBEngineError(fallback);
    throw EngineFailure(h, fallback);
}
