// Fetching: blocks of rows from the driver into the row store, on the
// engine's worker; the interface thread's side of it (FetchMore, FetchUpTo)
// and the lock its readers take while a block is added.
#include <algorithm>

#include "platform/db/query_impl.h"
#include "platform/db/rowstore_datetime.h"
#include "platform/exceptions.h"

namespace {

constexpr SQLULEN kFirstBlockRows = 128; // enough for the first screen
constexpr SQLULEN kBlockRows = 1024;
constexpr std::size_t kBlockBytes = 4 << 20; // bound buffers of one block at most
constexpr int kPiecewiseRows = 64;           // rows of one block with large objects

std::size_t Align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

bool IsCharType(SQLSMALLINT c) { return c == SQL_C_CHAR; }

[[noreturn]] void Truncated(const OdbcHandle& stmt) { throw EngineFailure(stmt, "String data, right truncated"); }

template <class S>
DateParts DateOf(const S& s)
{
    return {s.year, s.month, s.day};
}
template <class S>
TimeParts TimeOf(const S& s)
{
    return {s.hour, s.minute, s.second};
}

// A date, time or timestamp from the driver's struct into the row being built.
void PutDateTime(RowStore& rows, CellStorage storage, const char* data)
{
    char packed[kPackedDateBytes + kPackedTimeBytes];
    switch (storage) {
    case CellStorage::Date: PackDate(packed, DateOf(LoadAt<SQL_DATE_STRUCT>(data))); break;
    case CellStorage::Time: PackTime(packed, TimeOf(LoadAt<SQL_TIME_STRUCT>(data))); break;
    default: {
        const auto ts = LoadAt<SQL_TIMESTAMP_STRUCT>(data);
        PackDate(packed, DateOf(ts));
        PackTime(packed + kPackedDateBytes, TimeOf(ts));
    }
    }
    rows.PutFixed(packed);
}

// A value the driver had to cut to the bound buffer.
bool CutShort(const ColumnInfo& c, SQLLEN ind)
{
    if (c.storage != CellStorage::Bytes || ind == SQL_NULL_DATA) return false;
    const SQLLEN room = c.bufferBytes - (IsCharType(c.cType) ? 1 : 0);
    return ind == SQL_NO_TOTAL || ind > room;
}

void PutNumericText(RowStore& rows, const char* data)
{
    char text[kNumericTextRoom];
    rows.PutBytes(std::string_view(text, NumericText(data, text)));
}

// One cell from the driver's buffer into the row being built (a value cut
// short has been refused before).
void PutCell(RowStore& rows, const ColumnInfo& c, const char* data, SQLLEN ind)
{
    if (ind == SQL_NULL_DATA) {
        rows.PutNull();
        return;
    }
    switch (c.storage) {
    case CellStorage::Int64:
        if (c.isMoney) {
            std::int64_t v = 0;
            if (!ParseCurrency(std::string_view(data, static_cast<std::size_t>(std::max<SQLLEN>(ind, 0))), v))
                throw EDBEngineError("Invalid currency value");
            rows.PutFixed(&v);
            return;
        }
        rows.PutFixed(data);
        return;
    case CellStorage::Date:
    case CellStorage::Time:
    case CellStorage::Timestamp: PutDateTime(rows, c.storage, data); return;
    case CellStorage::Bytes:
        if (c.numericStruct) return PutNumericText(rows, data);
        rows.PutBytes(std::string_view(data, static_cast<std::size_t>(ind)));
        return;
    default: rows.PutFixed(data); return;
    }
}

// A whole large value, piece by piece.
bool GetLong(const OdbcHandle& stmt, SQLUSMALLINT col, const ColumnInfo& c, std::vector<char>& piece,
             std::string& value)
{
    value.clear();
    const SQLLEN room = c.bufferBytes - (IsCharType(c.cType) ? 1 : 0);
    for (;;) {
        SQLLEN ind = 0;
        const SQLRETURN rc =
            Check(SQLGetData(stmt.get(), col, c.cType, piece.data(), c.bufferBytes, &ind), stmt, "SQLGetData");
        if (rc == SQL_NO_DATA) return true;
        if (ind == SQL_NULL_DATA) return false;
        const bool partial = rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind > room);
        value.append(piece.data(), static_cast<std::size_t>(partial ? room : ind));
        if (!partial) return true;
    }
}

void SetRowArraySize(const OdbcHandle& stmt, SQLULEN rows)
{
    Check(SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows), 0), stmt,
          "SQLSetStmtAttr");
}

} // namespace

void ResetStatement(const OdbcHandle& stmt) noexcept
{
    stmt.ExpectOwnThread("a statement was reset");
    SQLFreeStmt(stmt.get(), SQL_CLOSE);
    UnbindStatement(stmt);
}

void UnbindStatement(const OdbcHandle& stmt) noexcept
{
    stmt.ExpectOwnThread("a statement was unbound");
    SQLFreeStmt(stmt.get(), SQL_UNBIND);
    SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
    SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROW_BIND_OFFSET_PTR, nullptr, 0);
    SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0);
}

QueryResult MakeResult(const OdbcHandle& stmt, SQLSMALLINT count, std::size_t rowCacheBudget,
                       std::shared_ptr<RowMemory> memory)
{
    std::vector<ColumnInfo> cols = DescribeColumns(stmt, count);
    std::vector<CellStorage> storage;
    for (const ColumnInfo& c : cols) storage.push_back(c.storage);
    QueryResult r(std::move(cols), std::move(storage), rowCacheBudget, std::move(memory));
    r.format = ValueFormat::FromLocale();
    r.piecewise = std::any_of(r.columns.begin(), r.columns.end(), [](const ColumnInfo& c) { return c.isLong; });
    if (r.piecewise) {
        SetRowArraySize(stmt, 1);
        return r;
    }
    std::size_t offset = 0;
    for (auto& c : r.columns) {
        c.indOffset = offset;
        c.dataOffset = offset + sizeof(SQLLEN);
        offset = Align8(c.dataOffset + static_cast<std::size_t>(c.bufferBytes));
    }
    r.rowBytes = std::max<std::size_t>(offset, 8);
    r.blockRows = std::clamp<SQLULEN>(kBlockBytes / r.rowBytes, 1, kBlockRows);
    r.buffer.assign(r.rowBytes * r.blockRows, '\0');
    r.status.assign(r.blockRows, 0);
    return r;
}

void Bind(const OdbcHandle& stmt, QueryResult& r) { Bind(stmt, r, std::min(kFirstBlockRows, r.blockRows)); }

void Bind(const OdbcHandle& stmt, QueryResult& r, SQLULEN arraySize)
{
    if (r.piecewise) return;
    Check(SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(r.rowBytes), 0), stmt,
          "SQLSetStmtAttr");
    r.arraySize = arraySize;
    SetRowArraySize(stmt, r.arraySize);
    Check(SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROWS_FETCHED_PTR, &r.fetched, 0), stmt, "SQLSetStmtAttr");
    Check(SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROW_STATUS_PTR, r.status.data(), 0), stmt, "SQLSetStmtAttr");
    for (std::size_t i = 0; i < r.columns.size(); ++i) {
        const ColumnInfo& c = r.columns[i];
        Check(SQLBindCol(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), c.cType, r.buffer.data() + c.dataOffset,
                         c.bufferBytes, reinterpret_cast<SQLLEN*>(r.buffer.data() + c.indOffset)),
              stmt, "SQLBindCol");
    }
}

namespace {

// The result has ended: the batch is read up to its next result set for
// what it says (outside the lock: the rows stay readable meanwhile); at the
// batch's end the connection is free for the next statement.
void Finish(const OdbcHandle& stmt, QueryResult& r, std::mutex& mu, std::vector<TServerMessage>& messages)
{
    const SQLSMALLINT next = ReadToNextResult(stmt, messages);
    std::lock_guard lock(mu);
    r.nextColumns = next;
    r.state = TFetchState::Complete;
    if (next == 0) SQLFreeStmt(stmt.get(), SQL_CLOSE);
}

// One SQLFetch; true at the end of the result.
bool FetchEnded(const OdbcHandle& stmt, std::vector<TServerMessage>& messages)
{
    const SQLRETURN rc = Check(SQLFetch(stmt.get()), stmt, "SQLFetch");
    CollectInfo(stmt, rc, messages);
    return rc == SQL_NO_DATA;
}

SQLLEN IndicatorOf(const char* row, const ColumnInfo& c)
{
    SQLLEN ind = 0;
    std::memcpy(&ind, row + c.indOffset, sizeof ind);
    return ind;
}

// On the worker: the rows of a bound block up to the first the driver
// failed or cut a value of, whose failure `bad` then holds.
SQLULEN GoodRows(const OdbcHandle& stmt, const QueryResult& r, const BoundBlock& b, std::exception_ptr& bad)
{
    // Only values of variable length can have been cut.
    std::vector<const ColumnInfo*> variable;
    for (const auto& c : r.columns)
        if (c.storage == CellStorage::Bytes) variable.push_back(&c);
    for (SQLULEN i = 0; i < b.count; ++i) {
        if (b.status[i] == SQL_ROW_NOROW) continue;
        const char* row = b.rows + i * r.rowBytes;
        const bool failed = b.status[i] == SQL_ROW_ERROR;
        if (!failed && std::none_of(variable.begin(), variable.end(),
                                    [row](const ColumnInfo* c) { return CutShort(*c, IndicatorOf(row, *c)); }))
            continue;
        try {
            if (failed) throw EngineFailure(stmt, "Row error");
            Truncated(stmt);
        } catch (...) {
            bad = std::current_exception();
        }
        return i;
    }
    return b.count;
}

// The next fetch fills the row array's half (of two, during an export's
// turns; the first otherwise).
void UseHalf(const OdbcHandle& stmt, QueryResult& r, std::size_t half)
{
    const std::size_t offset = half * r.rowBytes * r.blockRows;
    if (offset == r.bindOffset) return;
    r.bindOffset = offset;
    Check(SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROW_STATUS_PTR, r.status.data() + half * r.blockRows, 0), stmt,
          "SQLSetStmtAttr");
}

// After a block: full blocks from now on, and whether the result may have more.
bool NextBlockSize(const OdbcHandle& stmt, QueryResult& r, SQLULEN asked)
{
    if (asked != r.blockRows) {
        SetRowArraySize(stmt, r.blockRows);
        r.arraySize = r.blockRows;
    }
    // A short block is usually the last: look for the end now, so that
    // a small result is complete after one call.
    return r.fetched == asked;
}

// One fetch into the row array's half. False at the end of the result,
// which is then finished; else out has the block's rows up to the first
// the driver failed, whose failure goes to bad.
bool FetchHalf(const OdbcHandle& stmt, QueryResult& r, std::size_t half, std::mutex& mu,
               std::vector<TServerMessage>& messages, BoundBlock& out, std::exception_ptr& bad)
{
    {
        // A short block has ended it (or, in an export, the writer's full cache cut it).
        std::lock_guard lock(mu);
        if (r.allFetched()) return false;
    }
    UseHalf(stmt, r, half);
    const SQLULEN asked = r.arraySize;
    r.fetched = 0;
    std::exception_ptr failed;
    try {
        if (FetchEnded(stmt, messages)) {
            Finish(stmt, r, mu, messages);
            return false;
        }
    } catch (...) {
        // A fetch that fails part-way (the connection, a cancel, a row that
        // cannot be read) has put the rows before it in the array, counted
        // and marked as fetched: those are kept, then the failure is raised.
        if (r.fetched == 0) throw;
        failed = std::current_exception();
    }
    out = {r.buffer.data() + r.bindOffset, r.status.data() + half * r.blockRows, std::min(r.fetched, asked)};
    out.count = GoodRows(stmt, r, out, bad);
    if (!bad) bad = failed;
    out.full = !bad && NextBlockSize(stmt, r, asked);
    if (bad || out.full) return true;
    // Fewer rows than asked for: the result's end. The batch is read on at
    // once, since a fetch that only finds the end hides what the server said
    // after it (the driver's records of an SQL_NO_DATA do not pass unixODBC).
    try {
        Finish(stmt, r, mu, messages);
    } catch (...) {
        bad = std::current_exception(); // raised once the block's rows are put
    }
    return true;
}

void FetchBound(const OdbcHandle& stmt, QueryResult& r, std::mutex& mu, std::vector<TServerMessage>& messages)
{
    for (;;) {
        BoundBlock b;
        std::exception_ptr bad;
        if (!FetchHalf(stmt, r, 0, mu, messages, b, bad)) return;
        {
            std::lock_guard lock(mu); // readers on the interface thread wait for the block
            PutBoundRows(r, b);
        }
        if (bad) std::rethrow_exception(bad);
        if (b.full) return;
    }
}

void FetchPiecewise(const OdbcHandle& stmt, QueryResult& r, std::mutex& mu, std::vector<TServerMessage>& messages)
{
    std::vector<char> piece(static_cast<std::size_t>(kPieceBytes));
    std::string value;
    for (int n = 0; n < kPiecewiseRows; ++n) {
        if (FetchEnded(stmt, messages)) {
            Finish(stmt, r, mu, messages);
            return;
        }
        for (std::size_t i = 0; i < r.columns.size(); ++i) {
            const ColumnInfo& c = r.columns[i];
            const auto col = static_cast<SQLUSMALLINT>(i + 1);
            if (c.storage == CellStorage::Bytes && !c.numericStruct) {
                const bool got = GetLong(stmt, col, c, piece, value);
                std::lock_guard lock(mu);
                if (got)
                    r.rows.PutBytes(value);
                else
                    r.rows.PutNull();
                continue;
            }
            SQLLEN ind = 0;
            Check(SQLGetData(stmt.get(), col, c.cType, piece.data(), c.bufferBytes, &ind), stmt, "SQLGetData");
            if (CutShort(c, ind)) Truncated(stmt);
            std::lock_guard lock(mu);
            PutCell(r.rows, c, piece.data(), ind);
        }
        std::lock_guard lock(mu);
        r.rows.Commit();
    }
}

} // namespace

void PutBoundRows(QueryResult& r, const BoundBlock& b)
{
    for (SQLULEN i = 0; i < b.count; ++i) {
        if (b.status[i] == SQL_ROW_NOROW) continue;
        const char* row = b.rows + i * r.rowBytes;
        for (const auto& c : r.columns) PutCell(r.rows, c, row + c.dataOffset, IndicatorOf(row, c));
        r.rows.Commit();
    }
}

bool FetchTurn(const OdbcHandle& stmt, QueryResult& r, int turn, std::mutex& mu, std::vector<TServerMessage>& messages,
               BoundBlock& out, std::exception_ptr& bad)
{
    const std::size_t blockBytes = r.rowBytes * r.blockRows;
    if (r.buffer.size() < 2 * blockBytes) {
        // The second block's room, once: the columns are bound anew to the
        // grown array, and each fetch says which block it fills.
        r.buffer.resize(2 * blockBytes);
        r.status.resize(2 * r.blockRows);
        Bind(stmt, r, r.arraySize);
        Check(SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROW_BIND_OFFSET_PTR, &r.bindOffset, 0), stmt, "SQLSetStmtAttr");
    }
    return FetchHalf(stmt, r, static_cast<std::size_t>(turn & 1), mu, messages, out, bad);
}

int TQuery::FetchedRows() const
{
    if (!active_) return 0;
    std::lock_guard lock(cursor_->rowsMu);
    return cursor_->shown->rows.Rows();
}

TFetchState TQuery::FetchState() const
{
    if (!active_) return TFetchState::Complete;
    std::lock_guard lock(cursor_->rowsMu);
    return cursor_->shown->state;
}

bool TQuery::Busy() const { return engine_.impl().worker.Busy(); }

void FetchFailed(TQuery::Cursor& cursor)
{
    try {
        throw;
    } catch (const EDBEngineError& e) {
        CollectRecords(e.Errors(), cursor.messages);
    } catch (...) {}
    std::lock_guard lock(cursor.rowsMu);
    cursor.Live().Cut(TFetchState::CutByFailure);
}

// On the worker: one block into the cache.
void TQuery::FetchInto(Cursor& cursor)
{
    Cursor::Result& r = cursor.Live();
    try {
        if (r.piecewise)
            FetchPiecewise(cursor.stmt, r, cursor.rowsMu, cursor.messages);
        else
            FetchBound(cursor.stmt, r, cursor.rowsMu, cursor.messages);
    } catch (...) {
        FetchFailed(cursor);
        throw;
    }
}

void RethrowCancelKeepingRows(const EOperationCancelled& e, bool rowsCame)
{
    using Outcome = EOperationCancelled::Outcome;
    if (rowsCame && e.What() == Outcome::Unsaid) throw EOperationCancelled(Outcome::RowsKept);
    if (rowsCame && e.What() == Outcome::ConnectionClosed) throw EOperationCancelled(Outcome::ConnectionClosedRowsKept);
    throw; // called from the handler of e
}

namespace {

// What the rows of a new result may take in memory: what the earlier ones
// left of the cache's budget.
std::size_t BudgetLeft(const TQuery::Cursor& cursor)
{
    std::size_t held = 0;
    for (const auto& r : cursor.results) held += r->rows.BytesHeld();
    return held < cursor.rowCacheBudget ? cursor.rowCacheBudget - held : 0;
}

} // namespace

// On the worker: every result set after an ended one, with its first block,
// for as long as each ends within it.
void TQuery::ReachLaterResults(Cursor& cursor)
{
    while (cursor.Live().state == TFetchState::Complete && cursor.Live().nextColumns > 0) {
        Cursor::Result& ended = cursor.Live();
        UnbindStatement(cursor.stmt);
        auto next = std::make_unique<Cursor::Result>(
            MakeResult(cursor.stmt, ended.nextColumns, BudgetLeft(cursor), cursor.rowMemory));
        Bind(cursor.stmt, *next);
        {
            std::lock_guard lock(cursor.rowsMu);
            cursor.results.push_back(std::move(next));
            // The ended result's row array is not fetched into again.
            std::vector<char>().swap(ended.buffer);
            std::vector<SQLUSMALLINT>().swap(ended.status);
        }
        FetchInto(cursor);
    }
}

namespace {
void StopFetching(TQuery::Cursor& cursor, TFetchState why)
{
    std::lock_guard lock(cursor.rowsMu);
    cursor.Live().Cut(why);        // also when the call never ran
    cursor.Live().nextColumns = 0; // the batch is not read on
}
} // namespace

void TQuery::RunFetch(void (*job)(Cursor&))
{
    const bool rowsCame = FetchedRows() > 0;
    Cursor* cursor = cursor_.get();
    try {
        engine_.impl().Run({.activity = "Fetching rows", .stmt = cursor->stmt.get(), .db = cursor->db},
                           [cursor, job] { job(*cursor); });
    } catch (const EOperationCancelled& e) {
        TakeMessages();
        StopFetching(*cursor, TFetchState::CutByCancel);
        RethrowCancelKeepingRows(e, rowsCame);
    } catch (...) {
        TakeMessages();
        StopFetching(*cursor, TFetchState::CutByFailure);
        throw;
    }
    TakeMessages();
}

bool TQuery::FetchBlock()
{
    if (AllFetched()) return false;
    const int before = FetchedRows();
    RunFetch([](Cursor& cursor) {
        FetchInto(cursor);
        ReachLaterResults(cursor);
    });
    if (TWork* w = engine_.impl().work) w->DataArrived();
    return FetchedRows() > before;
}

void TQuery::ReachWaitingResults()
{
    const int known = ResultCount();
    if (known == static_cast<int>(cursor_->results.size())) return;
    try {
        RunFetch(ReachLaterResults);
    } catch (...) {
        NotifyChanged(); // the results that came before the failure
        DropIfLost();
        throw;
    }
    NotifyChanged();
}

bool TQuery::FetchMore()
{
    if (!active_) return false;
    if (Busy()) return false; // asked from inside a wait (a repaint): later
    const int before = FetchedRows();
    bool more = false;
    try {
        TWorkScope scope = engine_.WorkScope("Fetching rows");
        if (scope.Outermost()) scope.Work().SetRows(FetchedRows());
        more = FetchBlock();
    } catch (...) {
        if (FetchedRows() != before) NotifyChanged();
        DropIfLost();
        throw;
    }
    if (more) NotifyChanged();
    return more;
}

bool TQuery::FetchUpTo(int row)
{
    const int before = FetchedRows();
    try {
        TWorkScope scope = engine_.WorkScope("Fetching rows");
        if (scope.Outermost()) scope.Work().SetRows(FetchedRows());
        while (FetchedRows() <= row && FetchBlock()) {
            if (scope.Outermost()) scope.Work().SetRows(FetchedRows());
            scope.Poll();
        }
    } catch (...) {
        if (FetchedRows() != before) NotifyChanged();
        DropIfLost();
        throw;
    }
    if (FetchedRows() != before) NotifyChanged();
    return row < FetchedRows();
}
