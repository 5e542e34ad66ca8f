// A read-only query: the statement runs as a language batch, its first
// result set comes in blocks over a forward-only cursor and is cached.
#include <algorithm>
#include <cstring>

#include "platform/db/engine_impl.h"
#include "platform/exceptions.h"
#include "platform/text.h"

namespace {

constexpr SQLULEN kFirstBlockRows = 128;    // enough for the first screen
constexpr SQLULEN kBlockRows = 1024;
constexpr std::size_t kBlockBytes = 4 << 20; // bound buffers of one block at most
constexpr int kPiecewiseRows = 64;           // rows of one block with large objects
constexpr SQLLEN kPieceBytes = 64 << 10;     // one SQLGetData call's buffer
constexpr SQLULEN kLongThreshold = 8000;     // larger columns are large objects

constexpr SQLSMALLINT kSsXml = -152;
constexpr SQLSMALLINT kSsTime2 = -154;

std::size_t Align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

bool IsCharType(SQLSMALLINT c) { return c == SQL_C_CHAR; }

ColumnInfo Fixed(ColumnInfo c, TFieldType kind, CellStorage storage, SQLSMALLINT cType, SQLLEN bytes)
{
    c.kind = kind;
    c.storage = storage;
    c.cType = cType;
    c.bufferBytes = bytes;
    return c;
}

ColumnInfo Variable(ColumnInfo c, TFieldType kind, SQLSMALLINT cType, SQLULEN size, SQLLEN bytes)
{
    c.kind = kind;
    c.storage = CellStorage::Bytes;
    c.cType = cType;
    c.isLong = size == 0 || size > kLongThreshold;
    c.bufferBytes = c.isLong ? kPieceBytes : bytes;
    return c;
}

bool SameNoCase(std::string_view a, std::string_view b) { return AnsiUpperCase(a) == AnsiUpperCase(b); }

} // namespace

ColumnInfo DescribeColumn(std::string name, SQLSMALLINT sqlType, SQLULEN size, std::string_view typeName)
{
    ColumnInfo c;
    c.name = std::move(name);
    // Characters can grow on the way to the client character set: at most
    // four bytes for each character (or UTF-16 unit) the server counts.
    const auto chars = static_cast<SQLLEN>(std::min<SQLULEN>(size, kLongThreshold)) * 4 + 1;
    switch (sqlType) {
    case SQL_BIT: return Fixed(c, TFieldType::ftBoolean, CellStorage::Bool, SQL_C_BIT, 1);
    case SQL_TINYINT:
    case SQL_SMALLINT: return Fixed(c, TFieldType::ftSmallint, CellStorage::Int16, SQL_C_SSHORT, 2);
    case SQL_INTEGER: return Fixed(c, TFieldType::ftInteger, CellStorage::Int32, SQL_C_SLONG, 4);
    case SQL_BIGINT: return Fixed(c, TFieldType::ftLargeint, CellStorage::Int64, SQL_C_SBIGINT, 8);
    case SQL_REAL:
        c.isReal = true;
        return Fixed(c, TFieldType::ftFloat, CellStorage::Float, SQL_C_FLOAT, 4);
    case SQL_FLOAT:
    case SQL_DOUBLE: return Fixed(c, TFieldType::ftFloat, CellStorage::Double, SQL_C_DOUBLE, 8);
    case SQL_DECIMAL:
    case SQL_NUMERIC:
        if (SameNoCase(typeName, "money") || SameNoCase(typeName, "smallmoney")) {
            c.isMoney = true;
            return Fixed(c, TFieldType::ftCurrency, CellStorage::Int64, SQL_C_CHAR, 48);
        }
        return Variable(c, TFieldType::ftBCD, SQL_C_CHAR, std::min<SQLULEN>(size, 64), 72);
    case SQL_TYPE_DATE:
    case SQL_DATE:
        return Fixed(c, TFieldType::ftDate, CellStorage::Date, SQL_C_TYPE_DATE, sizeof(SQL_DATE_STRUCT));
    case SQL_TYPE_TIME:
    case SQL_TIME:
    case kSsTime2:
        return Fixed(c, TFieldType::ftTime, CellStorage::Time, SQL_C_TYPE_TIME, sizeof(SQL_TIME_STRUCT));
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
        return Fixed(c, TFieldType::ftDateTime, CellStorage::Timestamp, SQL_C_TYPE_TIMESTAMP,
                     sizeof(SQL_TIMESTAMP_STRUCT));
    case SQL_GUID: return Variable(c, TFieldType::ftGuid, SQL_C_CHAR, 36, 40);
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR: {
        ColumnInfo v = Variable(c, TFieldType::ftString, SQL_C_CHAR, size, chars);
        if (v.isLong) v.kind = TFieldType::ftMemo;
        return v;
    }
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR:
    case kSsXml: return Variable(c, TFieldType::ftMemo, SQL_C_CHAR, 0, 0);
    case SQL_BINARY:
    case SQL_VARBINARY: {
        ColumnInfo v = Variable(c, TFieldType::ftBytes, SQL_C_BINARY, size, static_cast<SQLLEN>(std::max<SQLULEN>(size, 1)));
        if (v.isLong) v.kind = TFieldType::ftBlob;
        return v;
    }
    case SQL_LONGVARBINARY: return Variable(c, TFieldType::ftBlob, SQL_C_BINARY, 0, 0);
    default:
        // datetimeoffset, sql_variant and whatever else: the driver's text.
        return Variable(c, TFieldType::ftString, SQL_C_CHAR, size, std::max<SQLLEN>(chars, 128));
    }
}

// ---------------------------------------------------------------- storing cells

namespace {

using Result = TQuery::Cursor::Result;

[[noreturn]] void Truncated(const OdbcHandle& stmt)
{
    throw EngineFailure(stmt, "String data, right truncated");
}

// Dates and times as the row store keeps them.
void PackDate(char* out, int year, int month, int day)
{
    const auto y = static_cast<std::int16_t>(year);
    std::memcpy(out, &y, 2);
    out[2] = static_cast<char>(month);
    out[3] = static_cast<char>(day);
}

void PackTime(char* out, int hour, int minute, int second)
{
    out[0] = static_cast<char>(hour);
    out[1] = static_cast<char>(minute);
    out[2] = static_cast<char>(second);
}

// One cell from the driver's buffer into the row being built.
void PutCell(RowStore& rows, const ColumnInfo& c, const char* data, SQLLEN ind, const OdbcHandle& stmt)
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
    case CellStorage::Date: {
        SQL_DATE_STRUCT d;
        std::memcpy(&d, data, sizeof d);
        char packed[4];
        PackDate(packed, d.year, d.month, d.day);
        rows.PutFixed(packed);
        return;
    }
    case CellStorage::Time: {
        SQL_TIME_STRUCT t;
        std::memcpy(&t, data, sizeof t);
        char packed[3];
        PackTime(packed, t.hour, t.minute, t.second);
        rows.PutFixed(packed);
        return;
    }
    case CellStorage::Timestamp: {
        SQL_TIMESTAMP_STRUCT ts;
        std::memcpy(&ts, data, sizeof ts);
        char packed[7];
        PackDate(packed, ts.year, ts.month, ts.day);
        PackTime(packed + 4, ts.hour, ts.minute, ts.second);
        rows.PutFixed(packed);
        return;
    }
    case CellStorage::Bytes: {
        const SQLLEN room = c.bufferBytes - (IsCharType(c.cType) ? 1 : 0);
        if (ind == SQL_NO_TOTAL || ind > room) Truncated(stmt);
        rows.PutBytes(std::string_view(data, static_cast<std::size_t>(ind)));
        return;
    }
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
        const SQLRETURN rc = Check(SQLGetData(stmt.get(), col, c.cType, piece.data(), c.bufferBytes, &ind), stmt,
                                   "SQLGetData");
        if (rc == SQL_NO_DATA) return true;
        if (ind == SQL_NULL_DATA) return false;
        const bool partial = rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind > room);
        value.append(piece.data(), static_cast<std::size_t>(partial ? room : ind));
        if (!partial) return true;
    }
}

void ResetStatement(const OdbcHandle& stmt) noexcept
{
    SQLFreeStmt(stmt.get(), SQL_CLOSE);
    SQLFreeStmt(stmt.get(), SQL_UNBIND);
    SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
    SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
    SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0);
}

void SetRowArraySize(const OdbcHandle& stmt, SQLULEN rows)
{
    Check(SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows), 0), stmt,
          "SQLSetStmtAttr");
}

std::string ColumnName(const OdbcHandle& stmt, SQLUSMALLINT col, SQLSMALLINT& type, SQLULEN& size)
{
    std::vector<SQLCHAR> name(512);
    SQLSMALLINT length = 0, digits = 0, nullable = 0;
    for (;;) {
        Check(SQLDescribeCol(stmt.get(), col, name.data(), static_cast<SQLSMALLINT>(name.size()), &length, &type,
                             &size, &digits, &nullable),
              stmt, "SQLDescribeCol");
        if (static_cast<std::size_t>(length) < name.size()) break;
        name.resize(static_cast<std::size_t>(length) + 1);
    }
    return std::string(reinterpret_cast<const char*>(name.data()), static_cast<std::size_t>(length));
}

std::string ColumnTypeName(const OdbcHandle& stmt, SQLUSMALLINT col)
{
    char name[128] = {};
    SQLSMALLINT length = 0;
    Check(SQLColAttribute(stmt.get(), col, SQL_DESC_TYPE_NAME, name, sizeof name, &length, nullptr), stmt,
          "SQLColAttribute");
    return std::string(name, std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)),
                                                   sizeof name - 1));
}

// Columns, field kinds, and the bound row array (or none, with large objects).
Result MakeResult(const OdbcHandle& stmt, SQLSMALLINT count, std::size_t rowCacheBudget)
{
    std::vector<ColumnInfo> cols;
    std::vector<CellStorage> storage;
    for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(count); ++i) {
        SQLSMALLINT type = 0;
        SQLULEN size = 0;
        std::string name = ColumnName(stmt, i, type, size);
        cols.push_back(DescribeColumn(std::move(name), type, size, ColumnTypeName(stmt, i)));
        storage.push_back(cols.back().storage);
    }
    Result r(std::move(cols), std::move(storage), rowCacheBudget);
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

void Bind(const OdbcHandle& stmt, Result& r)
{
    if (r.piecewise) return;
    Check(SQLSetStmtAttr(stmt.get(), SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(r.rowBytes), 0), stmt,
          "SQLSetStmtAttr");
    r.arraySize = std::min(kFirstBlockRows, r.blockRows);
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

// The result has ended: later result sets of the batch are not read, and
// the connection is free for the next statement.
void Finish(const OdbcHandle& stmt, Result& r)
{
    r.allFetched = true;
    SQLFreeStmt(stmt.get(), SQL_CLOSE);
}

void FetchBound(const OdbcHandle& stmt, Result& r)
{
    for (;;) {
        const SQLULEN asked = r.arraySize;
        r.fetched = 0;
        if (Check(SQLFetch(stmt.get()), stmt, "SQLFetch") == SQL_NO_DATA) {
            std::lock_guard lock(r.mu);
            Finish(stmt, r);
            return;
        }
        std::lock_guard lock(r.mu); // readers on the interface thread wait for the block
        for (SQLULEN i = 0; i < r.fetched; ++i) {
            if (r.status[i] == SQL_ROW_NOROW) continue;
            if (r.status[i] == SQL_ROW_ERROR) {
                throw EngineFailure(stmt, "Row error");
            }
            const char* row = r.buffer.data() + i * r.rowBytes;
            for (const auto& c : r.columns) {
                SQLLEN ind = 0;
                std::memcpy(&ind, row + c.indOffset, sizeof ind);
                PutCell(r.rows, c, row + c.dataOffset, ind, stmt);
            }
            r.rows.Commit();
        }
        if (asked != r.blockRows) {
            SetRowArraySize(stmt, r.blockRows);
            r.arraySize = r.blockRows;
        }
        // A short block is usually the last: look for the end now, so that
        // a small result is complete after one call.
        if (r.fetched == asked) return;
    }
}

void FetchPiecewise(const OdbcHandle& stmt, Result& r)
{
    std::vector<char> piece(static_cast<std::size_t>(kPieceBytes));
    std::string value;
    for (int n = 0; n < kPiecewiseRows; ++n) {
        if (Check(SQLFetch(stmt.get()), stmt, "SQLFetch") == SQL_NO_DATA) {
            std::lock_guard lock(r.mu);
            Finish(stmt, r);
            return;
        }
        for (std::size_t i = 0; i < r.columns.size(); ++i) {
            const ColumnInfo& c = r.columns[i];
            const auto col = static_cast<SQLUSMALLINT>(i + 1);
            if (c.storage == CellStorage::Bytes) {
                const bool got = GetLong(stmt, col, c, piece, value);
                std::lock_guard lock(r.mu);
                if (got)
                    r.rows.PutBytes(value);
                else
                    r.rows.PutNull();
                continue;
            }
            SQLLEN ind = 0;
            Check(SQLGetData(stmt.get(), col, c.cType, piece.data(), c.bufferBytes, &ind), stmt, "SQLGetData");
            std::lock_guard lock(r.mu);
            PutCell(r.rows, c, piece.data(), ind, stmt);
        }
        std::lock_guard lock(r.mu);
        r.rows.Commit();
    }
}

std::int16_t Int16At(const char* p)
{
    std::int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

DateParts DateAt(const char* p)
{
    return {Int16At(p), static_cast<unsigned char>(p[2]), static_cast<unsigned char>(p[3])};
}

TimeParts TimeAt(const char* p)
{
    return {static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]), static_cast<unsigned char>(p[2])};
}

template <class T> T ValueAt(std::string_view cell)
{
    T v;
    std::memcpy(&v, cell.data(), sizeof v);
    return v;
}

} // namespace

// ---------------------------------------------------------------- TQuery

TQuery::TQuery(TDBEngine& engine, std::string name, std::size_t rowCacheBudget)
    : engine_(engine), name_(std::move(name)), rowCacheBudget_(rowCacheBudget)
{
}

TQuery::~TQuery()
{
    try {
        UnPrepare();
    } catch (...) {
        // never fails on the way out
    }
    const auto observers = observers_;
    for (TDataSetObserver* o : observers) o->ObservedDestroyed();
}

void TQuery::SetDatabaseName(std::string name)
{
    if (active_ || prepared_) throw EDatabaseError(name_ + ": Cannot perform this operation on an open dataset");
    databaseName_ = std::move(name);
}

void TQuery::SetSQL(std::string_view text)
{
    Close();
    UnPrepare();
    sql_.assign(text);
    if (ParamCheck) {
        ParamScan scan = ScanParams(sql_);
        text_ = std::move(scan.text);
        params_ = std::move(scan.params);
    } else {
        text_ = sql_;
        params_.clear();
    }
}

void TQuery::Prepare()
{
    if (prepared_) return;
    TDatabase* db = engine_.FindDatabase(databaseName_);
    if (!db || !db->Connected())
        throw EDatabaseError(name_ + ": " + Format("Database '%s' is not connected", {databaseName_}));
    auto cursor = std::make_unique<Cursor>();
    const SQLHDBC dbc = db->conn_->dbc.get();
    try {
        engine_.impl().Run({"Running the query", nullptr, db}, [&cursor, dbc] {
            OdbcHandle stmt(SQL_HANDLE_STMT, dbc);
            // Anything but forward-only read-only would become a server cursor.
            Check(SQLSetStmtAttr(stmt.get(), SQL_ATTR_CURSOR_TYPE,
                                 reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0),
                  stmt, "SQLSetStmtAttr");
            Check(SQLSetStmtAttr(stmt.get(), SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY),
                                 0),
                  stmt, "SQLSetStmtAttr");
            cursor->stmt = std::move(stmt);
        });
    } catch (...) {
        ReleaseOnWorker(std::move(cursor));
        db->DropIfLost();
        throw;
    }
    cursor->db = db;
    db->conn_->queries.push_back(this);
    cursor_ = std::move(cursor);
    prepared_ = true;
}

void TQuery::UnPrepare()
{
    Close();
    if (cursor_ && cursor_->db && cursor_->db->conn_) std::erase(cursor_->db->conn_->queries, this);
    ReleaseOnWorker(std::move(cursor_));
    prepared_ = false;
}

void TQuery::ReleaseOnWorker(std::unique_ptr<Cursor> cursor)
{
    if (!cursor || !cursor->stmt) return;
    std::shared_ptr<Cursor> c(std::move(cursor));
    try {
        engine_.impl().Run({"Closing the query", nullptr, nullptr, false, true}, [c]() mutable { c.reset(); });
    } catch (...) {
        // the handle goes with the connection
    }
}

void TQuery::Detach()
{
    try {
        Close();
    } catch (...) {
        // the connection is going anyway
    }
    UnPrepare();
}

void TQuery::Open()
{
    if (active_) return;
    if (!params_.empty())
        throw EDatabaseError(name_ + ": " + Format("Field '%s' is of an unknown type", {params_.front()}));
    Prepare();
    Cursor* cursor = cursor_.get();
    try {
        engine_.impl().Run({"Running the query", cursor->stmt.get(), cursor->db}, [cursor, text = text_, budget = rowCacheBudget_]() mutable {
            const OdbcHandle& stmt = cursor->stmt;
            try {
                // A language batch, not SQLPrepare: a prepared statement would run in
                // a scope of its own on the server (temporary tables would vanish).
                auto* sql = reinterpret_cast<SQLCHAR*>(text.data());
                Check(SQLExecDirect(stmt.get(), sql, static_cast<SQLINTEGER>(text.size())), stmt, "SQLExecDirect");
                SQLSMALLINT count = 0;
                for (;;) {
                    Check(SQLNumResultCols(stmt.get(), &count), stmt, "SQLNumResultCols");
                    if (count > 0) break;
                    if (Check(SQLMoreResults(stmt.get()), stmt, "SQLMoreResults") == SQL_NO_DATA)
                        throw ENoResultSet("Error creating cursor handle");
                }
                cursor->result.emplace(MakeResult(stmt, count, budget));
                Bind(stmt, *cursor->result);
                FetchInto(*cursor);
            } catch (...) {
                ResetStatement(stmt);
                cursor->result.reset();
                throw;
            }
        });
    } catch (...) {
        if (cursor->db) cursor->db->DropIfLost();
        throw;
    }
    const auto& cols = cursor_->result->columns;
    fields_.clear();
    for (std::size_t i = 0; i < cols.size(); ++i)
        fields_.push_back(std::unique_ptr<TField>(new TField(*this, static_cast<int>(i), cols[i].name, cols[i].kind)));
    active_ = true;
    ++generation_;
    const bool empty = cursor_->result->rows.Rows() == 0;
    recNo_ = empty ? -1 : 0;
    bof_ = true;
    eof_ = empty;
    NotifyChanged();
}

void TQuery::Close()
{
    if (!active_) return;
    if (cursor_) {
        Cursor* cursor = cursor_.get();
        try {
            // Pending rows are drained or cancelled by the driver: that waits for the server.
            engine_.impl().Run({"Closing the query", cursor->stmt.get(), cursor->db, false, true},
                               [cursor] { ResetStatement(cursor->stmt); });
        } catch (...) {
            // closing goes on: the statement is reset or its connection cut
        }
        cursor_->result.reset();
    }
    fields_.clear();
    active_ = false;
    recNo_ = -1;
    bof_ = eof_ = true;
    ++generation_;
    NotifyChanged();
    DropIfLost(); // a close that had to cut its connection
}

void TQuery::CheckActive() const
{
    if (!active_) throw EDatabaseError(name_ + ": Cannot perform this operation on a closed dataset");
}

namespace {
// Readers on the interface thread lock the rows only while a fetch adds to them.
std::unique_lock<std::mutex> ReadLock(const TQuery::Cursor::Result& r)
{
    return r.busy ? std::unique_lock<std::mutex>(r.mu) : std::unique_lock<std::mutex>();
}
} // namespace

int TQuery::FetchedRows() const
{
    if (!active_) return 0;
    const auto lock = ReadLock(*cursor_->result);
    return cursor_->result->rows.Rows();
}

bool TQuery::AllFetched() const
{
    if (!active_) return true;
    const auto lock = ReadLock(*cursor_->result);
    return cursor_->result->allFetched;
}

bool TQuery::Busy() const { return engine_.impl().worker.Busy(); }

// On the worker: one block into the cache.
void TQuery::FetchInto(Cursor& cursor)
{
    Cursor::Result& r = *cursor.result;
    try {
        if (r.piecewise)
            FetchPiecewise(cursor.stmt, r);
        else
            FetchBound(cursor.stmt, r);
    } catch (...) {
        // What came before the failure stays readable; nothing more is asked for.
        std::lock_guard lock(r.mu);
        r.allFetched = true;
        throw;
    }
}

bool TQuery::FetchBlock()
{
    Cursor::Result& r = *cursor_->result;
    if (r.allFetched) return false;
    const int before = r.rows.Rows();
    Cursor* cursor = cursor_.get();
    r.busy = true;
    try {
        engine_.impl().Run({"Fetching rows", cursor->stmt.get(), cursor->db}, [cursor] { FetchInto(*cursor); });
    } catch (...) {
        r.busy = false;
        std::lock_guard lock(r.mu);
        r.allFetched = true; // also when the call never ran
        throw;
    }
    r.busy = false;
    if (TWork* w = engine_.CurrentWork()) w->DataArrived();
    return r.rows.Rows() > before;
}

void TQuery::DropIfLost()
{
    if (cursor_ && cursor_->db) cursor_->db->DropIfLost();
}

bool TQuery::FetchMore()
{
    if (!active_) return false;
    if (Busy()) return false; // asked from inside a wait (a repaint): later
    const int before = FetchedRows();
    bool more = false;
    try {
        TWorkScope scope(engine_.CurrentWork(), "Fetching rows");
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
        TWorkScope scope(engine_.CurrentWork(), "Fetching rows");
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

void TQuery::SetPosition(int row, bool bof, bool eof)
{
    if (row == recNo_ && bof == bof_ && eof == eof_) return;
    recNo_ = row;
    bof_ = bof;
    eof_ = eof;
    NotifyMoved();
}

bool TQuery::IsEmpty()
{
    if (!active_) return true;
    if (FetchedRows() == 0) FetchUpTo(0);
    return FetchedRows() == 0;
}

void TQuery::First()
{
    CheckActive();
    if (FetchedRows() == 0) FetchUpTo(0);
    const bool empty = FetchedRows() == 0;
    SetPosition(empty ? -1 : 0, true, empty);
}

void TQuery::Next()
{
    CheckActive();
    if (FetchedRows() == 0) {
        SetPosition(-1, true, true);
        return;
    }
    if (FetchUpTo(recNo_ + 1))
        SetPosition(recNo_ + 1, false, false);
    else
        SetPosition(recNo_, false, true);
}

void TQuery::Prior()
{
    CheckActive();
    if (FetchedRows() == 0) {
        SetPosition(-1, true, true);
        return;
    }
    if (recNo_ > 0)
        SetPosition(recNo_ - 1, false, false);
    else
        SetPosition(0, true, false);
}

void TQuery::Last()
{
    CheckActive();
    FetchUpTo(INT32_MAX - 1);
    const int rows = FetchedRows();
    SetPosition(rows - 1, rows == 0, true);
}

void TQuery::MoveTo(int row)
{
    CheckActive();
    if (row < 0) {
        First();
        return;
    }
    if (FetchUpTo(row))
        SetPosition(row, false, false);
    else
        Last();
}

namespace {
// The text of one cell appended to out; nothing for a null.
void AppendCellText(std::string& out, const Result& r, const RowStore::RowRef& row, int col)
{
    const std::optional<std::string_view> value = row.Value(col);
    if (!value) return;
    const ColumnInfo& c = r.columns[static_cast<std::size_t>(col)];
    const std::string_view cell = *value;
    const ValueFormat& f = r.format;
    switch (c.kind) {
    case TFieldType::ftSmallint: return AppendIntegerText(out, ValueAt<std::int16_t>(cell));
    case TFieldType::ftInteger: return AppendIntegerText(out, ValueAt<std::int32_t>(cell));
    case TFieldType::ftLargeint: return AppendIntegerText(out, ValueAt<std::int64_t>(cell));
    case TFieldType::ftBoolean: return AppendBooleanText(out, cell[0] != 0);
    case TFieldType::ftFloat:
        if (c.isReal) return AppendRealText(out, ValueAt<float>(cell), f);
        return AppendFloatText(out, ValueAt<double>(cell), f);
    case TFieldType::ftCurrency: return AppendCurrencyText(out, ValueAt<std::int64_t>(cell), f);
    case TFieldType::ftBCD: return AppendDecimalText(out, cell, f);
    case TFieldType::ftDate: return AppendDateText(out, DateAt(cell.data()), f);
    case TFieldType::ftTime: return AppendTimeText(out, TimeAt(cell.data()), f);
    case TFieldType::ftDateTime: return AppendDateTimeText(out, DateAt(cell.data()), TimeAt(cell.data() + 4), f);
    default: out += cell; return;
    }
}
} // namespace

std::string TQuery::CellText(int row, int col) const
{
    if (!active_ || row < 0 || col < 0 || col >= FieldCount()) return {};
    const Cursor::Result& r = *cursor_->result;
    const auto lock = ReadLock(r);
    if (row >= r.rows.Rows()) return {};
    std::string out;
    AppendCellText(out, r, r.rows.Row(row), col);
    return out;
}

void TQuery::AppendRecordText(std::string& out, char separator) const
{
    const int fields = FieldCount();
    if (active_ && recNo_ >= 0) {
        const Cursor::Result& r = *cursor_->result;
        const auto lock = ReadLock(r);
        if (recNo_ < r.rows.Rows()) {
            const RowStore::RowRef row = r.rows.Row(recNo_);
            for (int i = 0; i < fields; ++i) {
                if (i > 0) out += separator;
                AppendCellText(out, r, row, i);
            }
            return;
        }
    }
    if (fields > 1) out.append(static_cast<std::size_t>(fields - 1), separator);
}

bool TQuery::CellIsNull(int row, int col) const
{
    if (!active_ || row < 0 || col < 0 || col >= FieldCount()) return true;
    const Cursor::Result& r = *cursor_->result;
    const auto lock = ReadLock(r);
    return row >= r.rows.Rows() || r.rows.IsNull(row, col);
}

void TQuery::AddObserver(TDataSetObserver* o)
{
    if (std::find(observers_.begin(), observers_.end(), o) == observers_.end()) observers_.push_back(o);
}

void TQuery::RemoveObserver(TDataSetObserver* o) { std::erase(observers_, o); }

namespace {
// Calls f for each observer still registered when its turn comes.
template <class F> void ForEachObserver(const std::vector<TDataSetObserver*>& live, F f)
{
    if (live.empty()) return; // the export moves through every record detached
    const auto copy = live;
    for (TDataSetObserver* o : copy)
        if (std::find(live.begin(), live.end(), o) != live.end()) f(o);
}
} // namespace

void TQuery::NotifyChanged()
{
    ForEachObserver(observers_, [](TDataSetObserver* o) { o->DataSetChanged(); });
}

void TQuery::NotifyMoved()
{
    ForEachObserver(observers_, [](TDataSetObserver* o) { o->RecordChanged(); });
}

// ---------------------------------------------------------------- TField

bool TField::IsNull() const { return query_->CellIsNull(query_->RecNo(), index_); }

std::string TField::AsString() const { return query_->CellText(query_->RecNo(), index_); }

// ---------------------------------------------------------------- TDataSource

TDataSource::~TDataSource()
{
    if (dataSet_) dataSet_->RemoveObserver(this);
    const auto observers = observers_;
    for (TDataSetObserver* o : observers) o->ObservedDestroyed();
}

void TDataSource::ObservedDestroyed()
{
    dataSet_ = nullptr;
    DataSetChanged();
}

void TDataSource::SetDataSet(TQuery* q)
{
    if (q == dataSet_) return;
    if (dataSet_) dataSet_->RemoveObserver(this);
    dataSet_ = q;
    if (dataSet_) dataSet_->AddObserver(this);
    DataSetChanged();
}

void TDataSource::AddObserver(TDataSetObserver* o)
{
    if (std::find(observers_.begin(), observers_.end(), o) == observers_.end()) observers_.push_back(o);
}

void TDataSource::RemoveObserver(TDataSetObserver* o) { std::erase(observers_, o); }

void TDataSource::DataSetChanged()
{
    ForEachObserver(observers_, [](TDataSetObserver* o) { o->DataSetChanged(); });
}

void TDataSource::RecordChanged()
{
    ForEachObserver(observers_, [](TDataSetObserver* o) { o->RecordChanged(); });
}
