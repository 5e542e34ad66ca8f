// A read-only query: the statement runs as a language batch, its first
// result set comes in blocks over a forward-only cursor and is cached. Here:
// its life (prepare, open, close), navigation and its observers; the columns,
// the fetching and the fields have files of their own (query_impl.h).
#include <algorithm>
#include <iterator>

#include "platform/db/query_impl.h"
#include "platform/exceptions.h"
#include "platform/text.h"

// Only stores its arguments: no handle exists until Prepare, and the budget reaches the cursor at
// each Open.
TQuery::TQuery(TDBEngine& engine, std::string name, std::size_t rowCacheBudget)
    : engine_(engine), name_(std::move(name)), rowCacheBudget_(rowCacheBudget)
{}

TQuery::~TQuery()
{
    // The statement is handed to the worker before observers hear of the end. UnPrepare runs
    // observers through Close, so it may throw, which a destructor must not let out.
    try {
        UnPrepare();
    } catch (...) {
        // never fails on the way out
    }
    NotifyDestroyed();
}

void TQuery::SetDatabaseName(std::string name)
{
    // Prepare looks the database up by this name and ties the statement to its connection, so the
    // name may change only while no statement and no rows depend on it.
    if (active_ || prepared_) throw EDatabaseError(name_ + ": Cannot perform this operation on an open dataset");
    databaseName_ = std::move(name);
}

void TQuery::SetSQL(std::string_view text)
{
    Close();
    UnPrepare();
    sql_.assign(text);
    // With ParamCheck, text_ is the text to send, with its markers replaced, and params_ holds
    // their names. Without it colons go to the server as written, and the empty params_ lets Open
    // pass.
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
    // A query can be active without being prepared after OutliveConnection; its old rows go before
    // a new cursor replaces theirs.
    Close(); // rows that outlived their connection
    TDatabase* db = engine_.FindDatabase(databaseName_);
    if (!db || !db->Connected())
        throw EDatabaseError(name_ + ": " + Format("Database '%s' is not connected", {databaseName_}));
    // Kept local until the worker has succeeded, so that a failure leaves the query unprepared and
    // in no connection's list.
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
        // If a Check in the job throws, the job's own stmt is freed on the worker. If the call
        // fails after the move, the handle is in cursor and has to go back to the worker, before
        // the connection may be dropped.
        ReleaseOnWorker(std::move(cursor));
        db->DropIfLost();
        throw;
    }
    cursor->db = db;
    // Every way out of the prepared state must take this entry out again, or the connection keeps
    // a dangling pointer: UnPrepare and OutliveConnection do so.
    db->conn_->queries.push_back(this);
    cursor_ = std::move(cursor);
    prepared_ = true;
}

void TQuery::UnPrepare()
{
    Close();
    // After OutliveConnection db is null and the entry already erased, so there is nothing to take
    // out.
    if (cursor_ && cursor_->db && cursor_->db->conn_) std::erase(cursor_->db->conn_->queries, this);
    ReleaseOnWorker(std::move(cursor_));
    prepared_ = false;
}

void TQuery::ReleaseOnWorker(std::unique_ptr<Cursor> cursor)
{
    // A cursor without a statement holds nothing that belongs to the worker and is simply
    // destroyed here, on the calling thread.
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
    // Calls Close again, which returns at once: Close clears active_ before the steps that can
    // throw.
    UnPrepare();
}

// Gives up the statement but keeps the rows fetched so far on show. An open query must still have
// its db and conn_ when this is called; one that is not open is just detached.
void TQuery::OutliveConnection()
{
    if (!active_) {
        Detach();
        return;
    }
    std::erase(cursor_->db->conn_->queries, this);
    cursor_->db = nullptr;
    prepared_ = false;
    // Only the handle is moved out, so that the worker frees it while cursor_ keeps the results.
    engine_.impl().Release("Closing the query", std::make_shared<OdbcHandle>(std::move(cursor_->stmt)));
    {
        // Any state but Fetching makes allFetched() true, so no reader asks the missing statement
        // for more rows.
        std::lock_guard lock(cursor_->rowsMu);
        // Whatever stopped the fetching, the connection ended the result.
        for (const auto& r : cursor_->results)
            if (r->state != TFetchState::Complete) r->state = TFetchState::CutByFailure;
    }
    NotifyChanged();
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
    // No values are bound to markers, so a text with any marker is refused, naming the first. This
    // and the NUL check come before Prepare and need no connection.
    if (!params_.empty())
        throw EDatabaseError(name_ + ": " + Format("Field '%s' is of an unknown type", {params_.front()}));
    Prepare();
    // The first result and the later ones one piece of work, one progress window.
    TWorkScope scope = engine_.WorkScope("Running the query");
    Cursor* cursor = cursor_.get();
    // Set at every open, because the cursor survives Close and may be opened again.
    cursor->rowCacheBudget = rowCacheBudget_;
    cursor->rowMemory = engine_.impl().rowMemory;
    try {
        engine_.impl().Run({.activity = "Running the query", .stmt = cursor->stmt.get(), .db = cursor->db},
                           [cursor, text = text_]() mutable {
                               const OdbcHandle& stmt = cursor->stmt;
                               try {
                                   ExecuteToFirstResult(stmt, text, cursor->messages);
                                   SQLSMALLINT count = 0;
                                   Check(SQLNumResultCols(stmt.get(), &count), stmt, "SQLNumResultCols");
                                   auto first = std::make_unique<Cursor::Result>(
                                       MakeResult(stmt, count, cursor->rowCacheBudget, cursor->rowMemory));
                                   Bind(stmt, *first);
                                   {
                                       std::lock_guard lock(cursor->rowsMu);
                                       // Bound and listed before the fetch: FetchInto gets only
                                       // the cursor and can find the result nowhere else.
                                       cursor->results.push_back(std::move(first));
                                   }
                                   FetchInto(*cursor);
                               } catch (...) {
                                   // The statement is reset while the results still exist, since
                                   // Bind tied it to memory they own. Clearing them then leaves
                                   // the query prepared but not active, ready for another Open.
                                   ResetStatement(stmt);
                                   std::lock_guard lock(cursor->rowsMu);
                                   cursor->results.clear();
                                   throw;
                               }
                           });
    } catch (...) {
        // Taken after a failure too, so that what the server said before it is not lost.
        TakeMessages();
        if (cursor->db) cursor->db->DropIfLost();
        throw;
    }
    TakeMessages();
    // The job either listed a first result or threw, so front() exists here.
    cursor_->shown = cursor_->results.front().get();
    // Set before ShowFields, whose observers must find the query open.
    active_ = true;
    ShowFields();
    // A later result that fails leaves the first on show.
    ReachWaitingResults();
}

void TQuery::ShowFields()
{
    const auto& cols = cursor_->shown->columns;
    fields_.clear();
    for (std::size_t i = 0; i < cols.size(); ++i)
        fields_.push_back(std::unique_ptr<TField>(new TField(*this, static_cast<int>(i), cols[i].name, cols[i].kind)));
    ++generation_;
    const int rows = FetchedRows();
    // Returns to the record left when another result was shown: 40 of 100 rows gives 40, a fresh
    // result gives 0, an empty one -1.
    recNo_ = rows == 0 ? -1 : std::min(cursor_->shown->currentRow, rows - 1);
    bof_ = recNo_ <= 0;
    eof_ = rows == 0;
    NotifyChanged();
}

int TQuery::ResultCount() const
{
    if (!active_) return 0;
    std::lock_guard lock(cursor_->rowsMu);
    const Cursor::Result& last = cursor_->Live();
    // A result set that the statement stands on but that has not been read counts too: two
    // reached, the last complete with nextColumns 3, gives 3. A result that was cut has none
    // waiting.
    const bool waiting = last.state == TFetchState::Complete && last.nextColumns > 0;
    return static_cast<int>(cursor_->results.size()) + (waiting ? 1 : 0);
}

int TQuery::ShownResult() const
{
    if (!active_) return -1;
    std::lock_guard lock(cursor_->rowsMu);
    const auto& all = cursor_->results;
    return static_cast<int>(
        std::find_if(all.begin(), all.end(), [this](const auto& r) { return r.get() == cursor_->shown; }) -
        all.begin());
}

void TQuery::ShowResult(int index)
{
    CheckActive();
    // Both calls lock rowsMu themselves, so they must come before the lock below; the mutex is not
    // recursive.
    if (index < 0 || index >= ResultCount() || index == ShownResult()) return;
    Cursor::Result* wanted = nullptr;
    {
        std::lock_guard lock(cursor_->rowsMu);
        if (static_cast<std::size_t>(index) < cursor_->results.size())
            wanted = cursor_->results[static_cast<std::size_t>(index)].get();
    }
    if (!wanted) {
        // Waiting on the statement, behind a result that has ended.
        ReachWaitingResults();
        std::lock_guard lock(cursor_->rowsMu);
        // at() throws if the waiting result could not be reached; shown and the position are then
        // still unchanged.
        wanted = cursor_->results.at(static_cast<std::size_t>(index)).get();
    }
    cursor_->shown->currentRow = std::max(recNo_, 0); // for the way back
    cursor_->shown = wanted;
    ShowFields();
}

bool TQuery::ShowNextResult()
{
    CheckActive();
    TWorkScope scope = engine_.WorkScope("Fetching rows");
    // The next result set comes only after every row of this one.
    if (!AllFetched()) FetchAll();
    // ResultCount includes a waiting result, which ShowResult then reads. If the fetch was cut,
    // none waits and the answer is false unless a later one was already reached.
    const int next = ShownResult() + 1;
    if (next >= ResultCount()) return false;
    ShowResult(next);
    return true;
}

bool TQuery::ShowPriorResult()
{
    CheckActive();
    // Earlier results stay cached in the list, so going back needs no server.
    const int prior = ShownResult() - 1;
    if (prior < 0) return false;
    ShowResult(prior);
    return true;
}

void TQuery::Close()
{
    if (!active_) return;
    // No statement is left after OutliveConnection; then only the cached rows are dropped.
    if (cursor_ && cursor_->stmt) {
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
    }
    // The results go only after the reset, which ends the statement's use of their buffers.
    // cursor_ and its statement stay, so a new Open need not prepare again.
    if (cursor_) {
        std::lock_guard lock(cursor_->rowsMu);
        cursor_->shown = nullptr;
        cursor_->results.clear();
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
    // Appended, as one open may collect messages over several calls; Open empties messages_. No
    // lock is taken, so call this only when no job is adding to them.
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
    // Observers are told only of a real change, including one of the flags alone.
    if (row == recNo_ && bof == bof_ && eof == eof_) return;
    recNo_ = row;
    bof_ = bof;
    eof_ = eof;
    NotifyMoved();
}

bool TQuery::IsEmpty()
{
    if (!active_) return true;
    // Row numbers start at 0, so this asks for the first row; the count is then read again, since
    // the fetch may bring none.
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
    // Moving past the end keeps the record and sets only eof: with 10 rows, Next on row 9 stays on
    // 9.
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
    // bof is set only by a step back from row 0: from row 1 the query reaches row 0 with bof still
    // false.
    if (recNo_ > 0)
        SetPosition(recNo_ - 1, false, false);
    else
        SetPosition(0, true, false);
}

void TQuery::FetchAll()
{
    CheckActive();
    // Asks for a row beyond any expected result, so fetching goes on until the result ends or is
    // cut; row + 1 still fits in an int.
    FetchUpTo(INT32_MAX - 1);
}

void TQuery::Last()
{
    FetchAll();
    const int rows = FetchedRows();
    // An empty result gives -1 with both flags set, 10 rows give row 9 with eof only.
    SetPosition(rows - 1, rows == 0, true);
}

void TQuery::MoveTo(int row)
{
    CheckActive();
    if (row < 0) {
        First();
        return;
    }
    // A row past the end lands on the last one with eof set: 25 of 10 rows gives 9. Row 0 reached
    // here leaves bof false, unlike First.
    if (FetchUpTo(row))
        SetPosition(row, false, false);
    else
        Last();
}
