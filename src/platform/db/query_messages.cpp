// What the server says besides the rows, collected on the worker while a
// statement runs and between its result sets.
#include <algorithm>

#include "platform/db/query_impl.h"
#include "platform/text.h"

void CollectRecords(const std::vector<TDBError>& records, std::vector<TServerMessage>& out)
{
    for (const TDBError& r : records) {
        // Class 01 is a warning: PRINT and the server's messages of severity 10 and below.
        const bool info = r.SQLState.starts_with("01");
        // The words of the report, so that the status line says what it says.
        out.push_back({info ? TServerMessage::Kind::Info : TServerMessage::Kind::Error, RecordText(r), 0, r.Line});
    }
}

void CollectInfo(const OdbcHandle& stmt, SQLRETURN rc, std::vector<TServerMessage>& out)
{
    if (rc == SQL_SUCCESS_WITH_INFO) CollectRecords(DiagnosticRecords(stmt.type(), stmt.get()), out);
}

void CollectRowCount(const OdbcHandle& stmt, std::vector<TServerMessage>& out)
{
    SQLLEN rows = -1;
    if (SQL_SUCCEEDED(SQLRowCount(stmt.get(), &rows)) && rows >= 0)
        out.push_back({TServerMessage::Kind::RowsAffected, {}, static_cast<long long>(rows), 0});
}

SQLSMALLINT ReadToNextResult(const OdbcHandle& stmt, std::vector<TServerMessage>& out)
{
    for (;;) {
        const SQLRETURN rc = SQLMoreResults(stmt.get());
        if (rc == SQL_NO_DATA) return 0;
        if (rc == SQL_ERROR) {
            // A statement of the batch failed and the server went on with the
            // next; anything that is not the server's own error ends the read.
            const std::vector<TDBError> records = DiagnosticRecords(stmt.type(), stmt.get());
            const bool fromServer =
                std::any_of(records.begin(), records.end(), [](const TDBError& r) { return r.NativeError != 0; });
            if (!fromServer) throw EngineFailure(stmt, "SQLMoreResults failed");
            CollectRecords(records, out);
            continue;
        }
        Check(rc, stmt, "SQLMoreResults");
        CollectInfo(stmt, rc, out);
        SQLSMALLINT columns = 0;
        Check(SQLNumResultCols(stmt.get(), &columns), stmt, "SQLNumResultCols");
        if (columns > 0) return columns;
        CollectRowCount(stmt, out);
    }
}

namespace {

// The wide call where the text is characters: unixODBC widens a narrow
// statement to UCS-2, and one character beyond it (an emoji) made it widen
// every byte on its own. Other bytes go as they always went.
SQLRETURN ExecDirect(const OdbcHandle& stmt, std::string& text)
{
    static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
    if (std::u16string wide; LocaleTextToUtf16(text, wide))
        return SQLExecDirectW(stmt.get(), reinterpret_cast<SQLWCHAR*>(wide.data()),
                              static_cast<SQLINTEGER>(wide.size()));
    return SQLExecDirect(stmt.get(), reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
}

} // namespace

void ExecuteToFirstResult(const OdbcHandle& stmt, std::string& text, std::vector<TServerMessage>& messages)
{
    // A language batch, not SQLPrepare: a prepared statement would run in
    // a scope of its own on the server (temporary tables would vanish).
    try {
        SQLRETURN rc = Check(ExecDirect(stmt, text), stmt, "SQLExecDirect");
        for (;;) {
            CollectInfo(stmt, rc, messages);
            SQLSMALLINT count = 0;
            Check(SQLNumResultCols(stmt.get(), &count), stmt, "SQLNumResultCols");
            if (count > 0) return;
            CollectRowCount(stmt, messages);
            rc = Check(SQLMoreResults(stmt.get()), stmt, "SQLMoreResults");
            if (rc == SQL_NO_DATA) throw ENoResultSet("Error creating cursor handle");
        }
    } catch (const EDBEngineError& e) {
        CollectRecords(e.Errors(), messages);
        throw;
    }
}
