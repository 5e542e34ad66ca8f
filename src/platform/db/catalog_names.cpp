// The database's table and column names, for completion in the editor.
#include "platform/db/engine_impl.h"

namespace {

// Beyond this a statement for names is given up: the user's next statement waits for it.
constexpr SQLULEN kNamesTimeoutSeconds = 10;
constexpr SQLLEN kNameBytes = 4 * 128 + 1; // sysname: 128 characters, in UTF-8 at most 4 bytes each

std::vector<std::string> ReadNames(SQLHDBC dbc)
{
    OdbcHandle stmt(SQL_HANDLE_STMT, dbc);
    SQLSetStmtAttr(stmt.get(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(kNamesTimeoutSeconds), 0);
    std::string sql = "SELECT TABLE_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS";
    Check(SQLExecDirect(stmt.get(), reinterpret_cast<SQLCHAR*>(sql.data()), static_cast<SQLINTEGER>(sql.size())), stmt,
          "SQLExecDirect");
    char table[kNameBytes], column[kNameBytes];
    SQLLEN tableLength = 0, columnLength = 0;
    Check(SQLBindCol(stmt.get(), 1, SQL_C_CHAR, table, kNameBytes, &tableLength), stmt, "SQLBindCol");
    Check(SQLBindCol(stmt.get(), 2, SQL_C_CHAR, column, kNameBytes, &columnLength), stmt, "SQLBindCol");
    std::vector<std::string> names;
    std::string lastTable;
    while (Check(SQLFetch(stmt.get()), stmt, "SQLFetch") != SQL_NO_DATA) {
        if (tableLength > 0 && tableLength < kNameBytes && lastTable != std::string_view(table, tableLength)) {
            lastTable.assign(table, static_cast<std::size_t>(tableLength));
            names.push_back(lastTable);
        }
        if (columnLength > 0 && columnLength < kNameBytes) names.emplace_back(column, columnLength);
    }
    SQLFreeStmt(stmt.get(), SQL_CLOSE);
    return names;
}

} // namespace

void TDatabase::ReadNamesInBackground(std::function<void(std::vector<std::string>)> done)
{
    if (!conn_) return;
    // The worker runs its calls in turn, so the connection is this call's
    // alone until it ends, and a disconnect frees it only afterwards.
    const SQLHDBC dbc = conn_->dbc.get();
    engine_.impl().worker.Post([dbc, done = std::move(done)] {
        std::vector<std::string> names;
        try {
            names = ReadNames(dbc);
        } catch (const Exception&) {
            names.clear(); // no names to offer: nothing else changes
        }
        done(std::move(names));
    });
}
