// The text export: the worker fetches while a line writer writes each
// record's value texts, joined by a separator and ended by CR LF, straight
// into the file's buffer, by one writer per column chosen once per result.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/db/query_impl.h"
#include "platform/db/rowstore_datetime.h"
#include "platform/files/textfile.h"

namespace {

// How one column's values become their texts.
struct ColumnText {
    // Writes a cell's text at p, which has room for room bytes (and the
    // cell's size more where sized); returns the end.
    char* (*write)(char* p, std::string_view cell, const ValueFormat& f) = nullptr;
    std::size_t room = 0;
    bool sized = false;
};

char* Raw(char* p, std::string_view cell, const ValueFormat&)
{
    std::memcpy(p, cell.data(), cell.size());
    return p + cell.size();
}
char* Int16Text(char* p, std::string_view c, const ValueFormat&)
{
    return WriteIntegerText(p, LoadAt<std::int16_t>(c));
}
char* Int32Text(char* p, std::string_view c, const ValueFormat&)
{
    return WriteIntegerText(p, LoadAt<std::int32_t>(c));
}
char* Int64Text(char* p, std::string_view c, const ValueFormat&)
{
    return WriteIntegerText(p, LoadAt<std::int64_t>(c));
}
char* BoolText(char* p, std::string_view c, const ValueFormat&) { return WriteBooleanText(p, c[0] != 0); }
char* DoubleText(char* p, std::string_view c, const ValueFormat& f) { return WriteFloatText(p, LoadAt<double>(c), f); }
char* RealText(char* p, std::string_view c, const ValueFormat& f) { return WriteRealText(p, LoadAt<float>(c), f); }
char* MoneyText(char* p, std::string_view c, const ValueFormat& f)
{
    return WriteCurrencyText(p, LoadAt<std::int64_t>(c), f);
}
char* DecimalText(char* p, std::string_view c, const ValueFormat& f) { return WriteDecimalText(p, c, f); }
char* DateText(char* p, std::string_view c, const ValueFormat& f) { return WriteDateText(p, UnpackDate(c.data()), f); }
char* TimeText(char* p, std::string_view c, const ValueFormat& f) { return WriteTimeText(p, UnpackTime(c.data()), f); }
char* DateTimeText(char* p, std::string_view c, const ValueFormat& f)
{
    return WriteDateTimeText(p, UnpackDate(c.data()), UnpackTime(c.data() + kPackedDateBytes), f);
}

// The writer of a column; none (write null) where the formats give no bound
// to a text, which then goes through AppendCellText.
ColumnText ColumnTextOf(const ColumnInfo& c, const ValueFormat& f)
{
    const std::size_t number = NumberTextRoom(f);
    const bool plainDates = PlainNumberFormat(f.dateFormat) && PlainNumberFormat(f.timeFormat);
    const std::size_t dates = plainDates ? DateTimeTextRoom(f) : 0;
    switch (c.kind) {
    case TFieldType::ftSmallint: return {Int16Text, 20};
    case TFieldType::ftInteger: return {Int32Text, 20};
    case TFieldType::ftLargeint: return {Int64Text, 20};
    case TFieldType::ftBoolean: return {BoolText, 5};
    case TFieldType::ftFloat: return {c.isReal ? RealText : DoubleText, number};
    case TFieldType::ftCurrency: return {MoneyText, number};
    case TFieldType::ftBCD: return {DecimalText, DecimalTextRoom({}, f), true};
    case TFieldType::ftDate: return {plainDates ? DateText : nullptr, dates};
    case TFieldType::ftTime: return {plainDates ? TimeText : nullptr, dates};
    case TFieldType::ftDateTime: return {plainDates ? DateTimeText : nullptr, dates};
    default: return {Raw, 0, true};
    }
}

class RecordLines {
public:
    RecordLines(const QueryResult& r, TLineFormat format) : r_(r), format_(format)
    {
        // Without large objects no cell is larger than its bound buffer, so
        // one room serves every line.
        bounded_ = !r.piecewise;
        room_ = r.columns.size() + 2; // the separators and CR LF
        for (const ColumnInfo& c : r.columns) {
            columns_.push_back(ColumnTextOf(c, r.format));
            const ColumnText& t = columns_.back();
            bounded_ = bounded_ && t.write;
            room_ += QuotedRoom(t.room + (t.sized ? static_cast<std::size_t>(std::max<SQLLEN>(c.bufferBytes, 0)) : 0),
                                format_);
        }
        cells_.resize(columns_.size());
        texts_.resize(columns_.size());
    }

    void Write(TextFile& file, const RowStore::RowRef& row)
    {
        row.Cells(cells_.data());
        const std::size_t room = bounded_ ? room_ : RoomOf(row);
        char* const start = file.Reserve(room);
        if (!start) { // a line larger than the file's buffer
            long_.resize(room);
            file.Write(std::string_view(long_.data(), static_cast<std::size_t>(Put(long_.data(), row) - long_.data())));
            return;
        }
        file.Commit(Put(start, row));
    }

private:
    // The room of a line with large objects or texts of no bound.
    std::size_t RoomOf(const RowStore::RowRef& row)
    {
        std::size_t room = columns_.size() + 2;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (row.IsNull(static_cast<int>(i))) continue;
            const ColumnText& c = columns_[i];
            if (!c.write) {
                texts_[i].clear();
                AppendCellText(texts_[i], r_, row, static_cast<int>(i));
                room += QuotedRoom(texts_[i].size(), format_);
                continue;
            }
            room += QuotedRoom(c.room + (c.sized ? cells_[i].size() : 0), format_);
        }
        return room;
    }

    char* Put(char* p, const RowStore::RowRef& row) const
    {
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (i > 0) *p++ = format_.separator;
            if (row.IsNull(static_cast<int>(i))) continue;
            const ColumnText& c = columns_[i];
            char* const cell = p;
            p = c.write ? c.write(p, cells_[i], r_.format) : Raw(p, texts_[i], r_.format);
            p = QuoteInPlace(cell, p, format_);
        }
        *p++ = '\r';
        *p++ = '\n';
        return p;
    }

    const QueryResult& r_;
    TLineFormat format_;
    std::vector<ColumnText> columns_;
    bool bounded_ = false;
    std::size_t room_ = 0; // of every line, when bounded
    std::vector<std::string_view> cells_;
    std::vector<std::string> texts_; // of the columns without a writer
    std::string long_;
};

// Rows formatted under one hold of the lock: the interface thread's readers
// wait no longer than that.
constexpr int kRowsPerLock = 1024;

} // namespace

namespace {

// How a cancel reaches the export's fetches. The driver's cancel from
// another thread is safe only while its fetch waits for the server:
// FreeTDS handles one that comes between two calls, or while a fetch is
// busy with rows already read, at once, and the next read can then wait for
// ever. So a cancel first gives the block in flight a moment to come (the
// loop then stops by itself between two lines), and cancels only a fetch
// that is still waiting.
class FetchGate {
public:
    static constexpr std::chrono::milliseconds kSettle{300};

    // On the worker: one block into the cache, unless the work was cancelled.
    template <class F>
    void Fetch(TWork& work, F fetchBlock)
    {
        {
            std::lock_guard lock(mu_);
            work.ThrowIfCancelled();
            fetching_ = true;
        }
        struct Done {
            FetchGate& g;
            ~Done()
            {
                {
                    std::lock_guard lock(g.mu_);
                    g.fetching_ = false;
                }
                g.done_.notify_all();
            }
        } done{*this};
        fetchBlock();
        work.DataArrived();
    }

    // On the canceller's thread.
    void Cancel(SQLHSTMT stmt)
    {
        std::unique_lock lock(mu_);
        if (done_.wait_for(lock, kSettle, [this] { return !fetching_; })) return;
        SQLCancel(stmt);
    }

private:
    std::mutex mu_;
    std::condition_variable done_;
    bool fetching_ = false;
};

} // namespace

namespace {

// The export's two sides: the worker fetches and puts the blocks that came
// into the row cache while a line writer formats the cached rows into the
// file, so that the driver's work and everything after it overlap. Bound
// blocks go in turns through the two halves of the row array: the worker
// fills a half again once the writer has written the rows its last block
// brought, so that the writer is two blocks behind at most. The pipe's own
// lock guards the signals between them.
struct LinePipe {
    std::mutex mu;
    std::condition_variable changed;
    int end[2] = {0, 0}; // the rows in the cache once the half's block was put
    bool full[2] = {false, false};
    long long added = 0; // blocks the worker added itself
    bool fetching = true;
    std::exception_ptr failed; // the first failure of either side
    int row = 0;               // the next row to write; the writer's
    int next = 0;              // the half whose rows the writer writes next

    void Fail()
    {
        {
            std::lock_guard lock(mu);
            if (!failed) failed = std::current_exception();
        }
        changed.notify_all();
    }
    bool Failed()
    {
        std::lock_guard lock(mu);
        return failed != nullptr;
    }
    // On the worker: a half may be filled once the writer has written its rows.
    bool WaitForHalf(int half)
    {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return !full[half] || failed; });
        return !failed;
    }
    void Put(int half, int rows)
    {
        {
            std::lock_guard lock(mu);
            end[half] = rows;
            full[half] = true;
        }
        changed.notify_all();
    }
    void Added()
    {
        {
            std::lock_guard lock(mu);
            ++added;
        }
        changed.notify_all();
    }
    void Ended()
    {
        {
            std::lock_guard lock(mu);
            fetching = false;
        }
        changed.notify_all();
    }
};

// On the writer: the halves whose rows are written may be filled again.
void FreeWritten(LinePipe& pipe)
{
    {
        std::lock_guard lock(pipe.mu);
        while (pipe.full[pipe.next] && pipe.end[pipe.next] <= pipe.row) {
            pipe.full[pipe.next] = false;
            pipe.next ^= 1;
        }
    }
    pipe.changed.notify_all();
}

// On the worker: the block just fetched into the cache, for the writer to
// write. The worker puts it itself, so that the row array stays in its own
// core's cache: a writer on another core that read the array made the
// driver's next fetch into it wait for every line to come back.
void PutFetchedBlock(TQuery::Cursor& cursor, LinePipe& pipe, int half, const BoundBlock& b)
{
    int rows = 0;
    {
        std::lock_guard lock(cursor.rowsMu);
        try {
            PutBoundRows(*cursor.shown, b);
        } catch (...) {
            cursor.shown->Cut(TFetchState::CutByFailure);
            throw;
        }
        rows = cursor.shown->rows.Rows();
    }
    pipe.Put(half, rows);
}

// On the worker, bound blocks: fetched in turns, each put into the cache.
void FetchInTurns(TQuery::Cursor& cursor, LinePipe& pipe, FetchGate& gate, TWork& work)
{
    QueryResult& r = *cursor.shown;
    for (int turn = 0;; ++turn) {
        const int half = turn & 1;
        if (!pipe.WaitForHalf(half)) return;
        BoundBlock b;
        std::exception_ptr bad;
        bool came = false;
        gate.Fetch(work, [&] {
            try {
                came = FetchTurn(cursor.stmt, r, turn, cursor.rowsMu, cursor.messages, b, bad);
            } catch (...) {
                FetchFailed(cursor);
                throw;
            }
        });
        if (came) PutFetchedBlock(cursor, pipe, half, b);
        if (bad) {
            // The rows before the one that failed go to the file first.
            try {
                std::rethrow_exception(bad);
            } catch (...) {
                FetchFailed(cursor);
                throw;
            }
        }
        if (!came) return;
    }
}

// The line writer: every cached row from pipe.row on into the file, until
// the fetching has ended (after a failed or cancelled fetch the rows that
// came are still written: the file holds what the grid holds) or a write
// fails. A cancel stops the fetching only; what is left to write then is
// the two blocks at most.
void WriteCachedLines(TQuery::Cursor& cursor, LinePipe& pipe, TextFile& file, TLineFormat format, TWork& work)
{
    try {
        QueryResult& r = *cursor.shown;
        RecordLines lines(r, format);
        long long written = 0, seen = 0;
        for (const int& next = pipe.next;;) {
            bool more = false;
            {
                std::unique_lock lock(pipe.mu);
                pipe.changed.wait(lock, [&] { return pipe.full[next] || pipe.added != seen || !pipe.fetching; });
                seen = pipe.added;
                more = pipe.fetching || pipe.full[0] || pipe.full[1];
            }
            std::unique_lock rows(cursor.rowsMu);
            for (int end = r.rows.Rows(); pipe.row < end;) {
                const int chunk = std::min(end, pipe.row + kRowsPerLock);
                for (; pipe.row < chunk; ++pipe.row) {
                    lines.Write(file, r.rows.Row(pipe.row));
                    work.SetRows(++written);
                }
                // A worker adding rows itself may be waiting.
                rows.unlock();
                rows.lock();
                end = r.rows.Rows();
            }
            rows.unlock();
            FreeWritten(pipe);
            if (!more) return;
        }
    } catch (...) {
        pipe.Fail();
    }
}

} // namespace

// One text export, in its phases: on the worker, the line writer starts,
// the blocks are fetched in turns while it writes them, and the writer ends
// once it has written every row that came; then, on the interface thread,
// the query's position settles on the last line written.
class TQuery::TextExport {
public:
    TextExport(TQuery& q, TextFile& file, TLineFormat format, TWork& work)
        : q_(q), cursor_(*q.cursor_), file_(file), format_(format), work_(work), before_(q.FetchedRows())
    {
        pipe_.row = q.recNo_;
    }

    // On the worker.
    void Run()
    {
        {
            std::jthread writer = StartWriter();
            FetchAll();
            pipe_.Ended(); // the writer writes what is left, then ends
        }
        if (pipe_.failed) std::rethrow_exception(pipe_.failed);
    }
    // The driver's cancel of the fetch in flight, from the canceller's thread.
    std::function<void()> Canceller() const
    {
        return [gate = gate_, stmt = cursor_.stmt.get()] { gate->Cancel(stmt); };
    }
    // After a failure or a cancel: nothing more is asked for after a cancel
    // (a failed fetch has said so itself), and the last line written is
    // current; after a failed write the grid still fetches the rest.
    void SettleAfterFailure(bool cancelled)
    {
        if (cancelled) {
            std::lock_guard lock(cursor_.rowsMu);
            cursor_.shown->Cut(TFetchState::CutByCancel);
        }
        if (pipe_.row > q_.recNo_ + 1) q_.SetPosition(pipe_.row - 1, false, false);
        Told();
    }
    // After every row: the last is current, at the end of the data.
    void Settle()
    {
        q_.SetPosition(pipe_.row - 1, false, true);
        Told();
    }

private:
    std::jthread StartWriter()
    {
        return std::jthread([this] { WriteCachedLines(cursor_, pipe_, file_, format_, work_); });
    }
    void FetchAll()
    {
        Cursor::Result& r = *cursor_.shown;
        try {
            if (r.piecewise) {
                // Large objects: a row per fetch, which the worker adds itself.
                while (!r.allFetched() && !pipe_.Failed()) {
                    gate_->Fetch(work_, [this] { FetchInto(cursor_); });
                    pipe_.Added();
                }
            } else if (!r.allFetched()) {
                FetchInTurns(cursor_, pipe_, *gate_, work_);
            }
        } catch (...) {
            pipe_.Fail();
        }
    }
    void Told()
    {
        if (q_.FetchedRows() != before_) q_.NotifyChanged();
    }

    TQuery& q_;
    Cursor& cursor_;
    TextFile& file_;
    TLineFormat format_;
    TWork& work_;
    const int before_;
    LinePipe pipe_;
    std::shared_ptr<FetchGate> gate_ = std::make_shared<FetchGate>();
};

void TQuery::WriteRecords(TextFile& file, TLineFormat format)
{
    CheckActive();
    if (recNo_ < 0) return;
    TWorkScope scope = engine_.WorkScope("Writing rows");
    TextExport run(*this, file, format, scope.Work());
    TDBEngine::Impl::Call call{.activity = "Writing rows", .stmt = cursor_->stmt.get(), .db = cursor_->db};
    call.cancel = run.Canceller();
    bool cancelled = false;
    try {
        try {
            engine_.impl().Run(call, [&run] { run.Run(); });
        } catch (const EOperationCancelled& e) {
            cancelled = true;
            RethrowCancelKeepingRows(e, FetchedRows() > 0);
        }
    } catch (...) {
        run.SettleAfterFailure(cancelled);
        DropIfLost();
        throw;
    }
    run.Settle();
}
