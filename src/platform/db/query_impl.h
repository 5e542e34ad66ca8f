#pragma once
// What the query's own files share: query.cpp (its life and navigation),
// query_columns.cpp (column mapping), query_fetch.cpp (blocks from the
// driver into the row store) and query_fields.cpp (value texts, fields and
// the data source).
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/db/engine_impl.h"

using QueryResult = TQuery::Cursor::Result;

constexpr SQLLEN kPieceBytes = 64 << 10; // one SQLGetData call's buffer

// The columns of the statement's result, mapped onto field kinds and fetches.
std::vector<ColumnInfo> DescribeColumns(const OdbcHandle& stmt, SQLSMALLINT count);

// Sends text as one language batch and moves to its first result set,
// collecting what the statements before it said; ENoResultSet when none.
void ExecuteToFirstResult(const OdbcHandle& stmt, std::string& text, std::vector<TServerMessage>& messages);

// Columns, field kinds, and the bound row array (or none, with large objects).
QueryResult MakeResult(const OdbcHandle& stmt, SQLSMALLINT count, std::size_t rowCacheBudget);
// Binds the row array of r, once r has its place.
void Bind(const OdbcHandle& stmt, QueryResult& r);
// Closes the result and unbinds: the statement is ready for the next text.
void ResetStatement(const OdbcHandle& stmt) noexcept;
// The server's messages (query_messages.cpp), on the worker: the records of
// a call that returned SQL_SUCCESS_WITH_INFO; the records of a failure; the
// rows that the statement just ended affected, when the server counted them;
// and after the first result, the rest of the batch (later result sets are
// counted and skipped).
void CollectInfo(const OdbcHandle& stmt, SQLRETURN rc, std::vector<TServerMessage>& out);
void CollectRecords(const std::vector<TDBError>& records, std::vector<TServerMessage>& out);
void CollectRowCount(const OdbcHandle& stmt, std::vector<TServerMessage>& out);
void ReadRestOfBatch(const OdbcHandle& stmt, std::vector<TServerMessage>& out);

// The value text of one cell appended to out; nothing for a null.
void AppendCellText(std::string& out, const QueryResult& r, const RowStore::RowRef& row, int col);

// A value of type T from unaligned bytes.
template <class T>
T LoadAt(const char* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// The same from the bytes of a cell.
template <class T>
T LoadAt(std::string_view cell)
{
    return LoadAt<T>(cell.data());
}
