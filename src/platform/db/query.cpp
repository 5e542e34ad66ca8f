// A read-only query: the statement runs as a language batch, its first
// result set comes in blocks over a forward-only cursor and is cached. Here:
// its life (prepare, open, close), navigation and its observers; the columns,
// the fetching and the fields have files of their own (query_impl.h).
#include <algorithm>
#include <iterator>

#include "platform/db/query_impl.h"
#include "platform/exceptions.h"
#include "platform/text.h"

TQuery::TQuery(TDBEngine& engine, std::string name, std::size_t rowCacheBudget)
    : engine_(engine), name_(std::move(name)), rowCacheBudget_(rowCacheBudget)
{}

TQuery::~TQuery()
{
    try {
        UnPrepare();
    } catch (...) {
        // never fails on the way out
    }
    NotifyDestroyed();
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
        engine_.impl().Run({.activity = "Running the query", .db = db}, [&cursor, dbc] {
            OdbcHandle stmt(SQL_HANDLE_STMT, dbc);
            // Anything but forward-only read-only would become a server cursor.
            Check(SQLSetStmtAttr(stmt.get(), SQL_ATTR_CURSOR_TYPE,
                                 reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0),
                  stmt, "SQLSetStmtAttr");
            Check(
                SQLSetStmtAttr(stmt.get(), SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_READ_ONLY), 0),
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
    engine_.impl().Release("Closing the query", std::shared_ptr<Cursor>(std::move(cursor)));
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
    messages_.clear();
    // The driver ends the statement at a NUL whatever length it is given:
    // "DELETE FROM t<NUL> WHERE ..." would reach the server as "DELETE FROM t".
    if (const auto nul = text_.find('\0'); nul != std::string::npos) {
        const auto line = std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(nul), '\n') + 1;
        throw EDatabaseError(name_ + ": " +
                             Format("The SQL text cannot be passed to the driver: it holds a NUL character (line %s)",
                                    {std::to_string(line)}));
    }
    if (!params_.empty())
        throw EDatabaseError(name_ + ": " + Format("Field '%s' is of an unknown type", {params_.front()}));
    Prepare();
    Cursor* cursor = cursor_.get();
    try {
        engine_.impl().Run(
            {.activity = "Running the query", .stmt = cursor->stmt.get(), .db = cursor->db},
            [cursor, text = text_, budget = rowCacheBudget_, memory = engine_.impl().rowMemory]() mutable {
                const OdbcHandle& stmt = cursor->stmt;
                try {
                    ExecuteToFirstResult(stmt, text, cursor->messages);
                    SQLSMALLINT count = 0;
                    Check(SQLNumResultCols(stmt.get(), &count), stmt, "SQLNumResultCols");
                    cursor->result.emplace(MakeResult(stmt, count, budget, memory));
                    Bind(stmt, *cursor->result);
                    FetchInto(*cursor);
                } catch (...) {
                    ResetStatement(stmt);
                    cursor->result.reset();
                    throw;
                }
            });
    } catch (...) {
        TakeMessages();
        if (cursor->db) cursor->db->DropIfLost();
        throw;
    }
    TakeMessages();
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
            engine_.impl().Run({.activity = "Closing the query",
                                .stmt = cursor->stmt.get(),
                                .db = cursor->db,
                                .evenAfterCancel = true},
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

void TQuery::TakeMessages()
{
    if (!cursor_ || cursor_->messages.empty()) return;
    std::move(cursor_->messages.begin(), cursor_->messages.end(), std::back_inserter(messages_));
    cursor_->messages.clear();
}

void TQuery::CheckActive() const
{
    if (!active_) throw EDatabaseError(name_ + ": Cannot perform this operation on a closed dataset");
}

void TQuery::DropIfLost()
{
    if (cursor_ && cursor_->db) cursor_->db->DropIfLost();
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

void TQuery::FetchAll()
{
    CheckActive();
    FetchUpTo(INT32_MAX - 1);
}

void TQuery::Last()
{
    FetchAll();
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
