#pragma once
// What the query's own files share: query.cpp (its life and navigation),
// query_columns.cpp (column mapping), query_fetch.cpp (blocks from the
// driver into the row store) and query_fields.cpp (value texts, fields and
// the data source).
#include <cstring>
#include <exception>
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

// The text the driver's SQL_C_CHAR gives a decimal ("-12.50", "0.05", "0"),
// from its SQL_NUMERIC_STRUCT at data, written to out (room for 42 bytes);
// its length.
constexpr std::size_t kNumericTextRoom = 42;
std::size_t NumericText(const char* data, char* out);

// Columns, field kinds, and the bound row array (or none, with large objects).
QueryResult MakeResult(const OdbcHandle& stmt, SQLSMALLINT count, std::size_t rowCacheBudget,
                       std::shared_ptr<RowMemory> memory);
// Binds the row array of r, once r has its place (for a first block of
// the given rows, or the few of the first screen).
void Bind(const OdbcHandle& stmt, QueryResult& r);
void Bind(const OdbcHandle& stmt, QueryResult& r, SQLULEN arraySize);

// Rows the driver put in a bound block.
struct BoundBlock {
    const char* rows = nullptr;
    const SQLUSMALLINT* status = nullptr;
    SQLULEN count = 0;
    bool full = false; // as many rows as asked for: the result may go on
};
// The block's rows into the cache, under the cache's lock.
void PutBoundRows(QueryResult& r, const BoundBlock& b);
// On the worker, for a reader that puts blocks into the cache itself while
// the next is fetched: the next block into the row array's half of turn
// (the array doubled at the first), out its rows up to the first the driver
// failed, whose failure goes to bad (to be raised once those are put).
// False at the end of the result, which is then finished.
bool FetchTurn(const OdbcHandle& stmt, QueryResult& r, int turn, std::mutex& mu, std::vector<TServerMessage>& messages,
               BoundBlock& out, std::exception_ptr& bad);
// Closes the result and unbinds: the statement is ready for the next text.
void ResetStatement(const OdbcHandle& stmt) noexcept;
// Unbinds only: the statement stays on the batch's next result set.
void UnbindStatement(const OdbcHandle& stmt) noexcept;
// The server's messages (query_messages.cpp), on the worker: the records of
// a call that returned SQL_SUCCESS_WITH_INFO; the records of a failure; the
// rows that the statement just ended affected, when the server counted them;
// and once a result has ended, what the batch says up to its next result set
// (whose columns it gives; 0 at the batch's end).
void CollectInfo(const OdbcHandle& stmt, SQLRETURN rc, std::vector<TServerMessage>& out);
void CollectRecords(const std::vector<TDBError>& records, std::vector<TServerMessage>& out);
void CollectRowCount(const OdbcHandle& stmt, std::vector<TServerMessage>& out);
SQLSMALLINT ReadToNextResult(const OdbcHandle& stmt, std::vector<TServerMessage>& out);

// In a handler of a fetch's failure, on the worker: what came before it
// stays readable, the server's records are kept, nothing more is asked for.
void FetchFailed(TQuery::Cursor& cursor);

// A cancel's failure once rows of the result are in the cache: its report
// also says that they stay (they outlive a connection the cancel dropped).
[[noreturn]] void RethrowCancelKeepingRows(const EOperationCancelled& e, bool rowsCame);

// The value text of one cell appended to out; nothing for a null.
void AppendCellText(std::string& out, const QueryResult& r, const RowStore::RowRef& row, int col);
// The same from a non-null cell's stored bytes (a copy taken under the lock).
void AppendValueText(std::string& out, const QueryResult& r, int col, std::string_view cell);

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
