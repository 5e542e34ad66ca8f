#pragma once
// The query, its fields and the data source: a read-only result whose rows
// are fetched in blocks and cached (every row that came stays, also after a
// failure or a cancel), the value texts a user sees, the server's messages,
// and the data source through which the grid and the navigator see it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db_observers.h"
#include "platform/db/rowstore.h"
#include "platform/db/valuetext.h"

class TDBEngine;
class TQuery;
class TextFile;

enum class TFieldType {
    ftUnknown,
    ftString,
    ftSmallint,
    ftInteger,
    ftLargeint,
    ftBoolean,
    ftFloat,
    ftCurrency,
    ftBCD,
    ftDate,
    ftTime,
    ftDateTime,
    ftMemo,
    ftBlob,
    ftBytes,
    ftGuid,
};

class TField {
public:
    const std::string& FieldName() const { return name_; }
    TFieldType DataType() const { return type_; }
    int Index() const { return index_; }
    // Of the query's current record.
    bool IsNull() const;
    std::string AsString() const;

private:
    friend class TQuery;
    TField(TQuery& q, int index, std::string name, TFieldType type)
        : query_(&q), index_(index), name_(std::move(name)), type_(type)
    {}
    TQuery* query_;
    int index_;
    std::string name_;
    TFieldType type_;
};

// What the server said besides the rows: messages (PRINT and other
// informational ones), the rows each statement affected, and the errors of
// statements. In the order they came.
struct TServerMessage {
    enum class Kind { Info, RowsAffected, Error };
    Kind kind = Kind::Info;
    std::string text;    // the server's or driver's text (Info, Error)
    long long count = 0; // rows affected
    int line = 0;        // the line of the batch the server named; 0: none
};

// How far a result has been read: rows may still come; its own end came;
// or a failure (the connection, the server, the cache) or a cancel cut it
// short. Nothing more is asked for once it is not Fetching.
enum class TFetchState { Fetching, Complete, CutByFailure, CutByCancel };

class TQuery : public TDataSetSubject {
public:
    // Past rowCacheBudget bytes the cached rows continue in a temporary file.
    TQuery(TDBEngine& engine, std::string name, std::size_t rowCacheBudget = kRowCacheMemoryBudget);
    ~TQuery();
    TQuery(const TQuery&) = delete;
    TQuery& operator=(const TQuery&) = delete;

    const std::string& Name() const { return name_; }
    const std::string& DatabaseName() const { return databaseName_; }
    void SetDatabaseName(std::string name); // only while closed and unprepared
    std::string SessionName;
    bool ParamCheck = true;
    bool RequestLive = false;

    // Setting the SQL closes and unprepares the query, then scans the text
    // for parameter markers (when ParamCheck is on).
    void SetSQL(std::string_view text);
    const std::string& SQL() const { return sql_; }
    // The scanned text that goes to the server.
    const std::string& Text() const { return text_; }
    const std::vector<std::string>& Params() const { return params_; }

    bool Prepared() const { return prepared_; }
    void Prepare(); // attach to the open database named DatabaseName
    void UnPrepare();

    bool Active() const { return active_; }
    void Open(); // EDatabaseError (parameter), EDBEngineError, ENoResultSet
    void Close();

    // Navigation over the cached rows; moving past the cache fetches more.
    void First();
    void Next();
    void Prior();
    void Last();
    bool Eof() const { return eof_; }
    bool Bof() const { return bof_; }
    bool IsEmpty();                      // closed, or open without rows
    int RecNo() const { return recNo_; } // 0-based current row, -1 when none
    void MoveTo(int row);                // the grid's click; clamps

    // Rows fetched so far, whether nothing more is asked for, and why.
    int FetchedRows() const;
    bool AllFetched() const { return FetchState() != TFetchState::Fetching; }
    TFetchState FetchState() const; // Complete while closed
    bool FetchMore();               // one block; false when nothing more came (or while Busy)
    void FetchAll();                // the rest of the result, as one piece of work the user may cancel
    // A call of the engine is in flight (this is asked from inside its wait).
    bool Busy() const;
    // The result sets of the batch: those reached so far, and one the
    // statement stands on once the one before it has ended. The query shows
    // one of them (the first after Open); the rows, fields, navigation and
    // record texts above and below are those of the result on show.
    int ResultCount() const;
    int ShownResult() const; // -1 while closed
    // Shows another result set, at the record that was current when it was
    // last on show (the first at first); one the statement stands on is
    // read first (its first block).
    void ShowResult(int index);
    // The next result set, read to after every row of the one on show (as
    // a piece of work the user may cancel); false when there is none.
    bool ShowNextResult();
    bool ShowPriorResult();
    // Changes at every open and close, so that a viewer can tell a new
    // result from rows appended to the one it shows.
    unsigned Generation() const { return generation_; }

    int FieldCount() const { return static_cast<int>(fields_.size()); }
    TField& Fields(int i) { return *fields_.at(static_cast<std::size_t>(i)); }
    // Value text of any cached row, without moving the current record.
    std::string CellText(int row, int col) const;
    // The same text for a screen: a value longer than limit characters gives
    // its first limit characters and "\u2026", without copying the rest.
    std::string CellDisplayText(int row, int col, std::size_t limit) const;
    // The current record's value texts appended to out, separator between them.
    void AppendRecordText(std::string& out, char separator) const;
    // From the current record to the last, each record's line (its value
    // texts laid out by format, then CR LF) written to file: one call
    // of the worker, which fetches while a line writer of its own writes
    // the rows that came; the rows stay cached. The last
    // record is current afterwards. A cancel ends it between two lines.
    void WriteRecords(TextFile& file, TLineFormat format);
    bool CellIsNull(int row, int col) const;
    // For a view that sorts or filters the cached rows; the result, its
    // order and its current record stay. Callable from a thread of its own
    // while nothing else changes the query: the cache's lock is held a slice
    // of rows at a time, and poll runs between slices (a throw ends the work).
    // The rows in the order of one column's values: NULL first (last when
    // descending), numbers, dates and times by value, text as the locale
    // collates it; equal values keep the result's order.
    std::vector<int> RowsSortedBy(int col, bool descending, const std::function<void()>& poll) const;
    // The rows one of whose value texts holds text, in any letter case.
    std::vector<int> RowsContaining(std::string_view text, const std::function<void()>& poll) const;

    // What the last Open and the fetches since said (also after an Open
    // that failed), between the result sets too.
    const std::vector<TServerMessage>& Messages() const { return messages_; }

    struct Cursor; // the live result and its row cache

private:
    class TextExport; // one text export, phase by phase (query_lines.cpp)
    void CheckActive() const;
    bool FetchBlock();                     // without notifying
    static void FetchInto(Cursor& cursor); // on the worker
    // On the worker: the result sets after one that ended, with their first blocks.
    static void ReachLaterResults(Cursor& cursor);
    // A fetching call: what the worker said is taken, and after a failure
    // or a cancel nothing more is asked for.
    void RunFetch(void (*job)(Cursor&));
    void ReachWaitingResults();
    void ShowFields(); // of the result on show, its first row current
    void ReleaseOnWorker(std::unique_ptr<Cursor> cursor);
    void DropIfLost();
    bool FetchUpTo(int row); // until row is cached or the result ends
    void SetPosition(int row, bool bof, bool eof);
    void TakeMessages(); // those the worker collected, after its call
    void Detach();       // the connection goes away
    // The connection was lost: the rows that came stay, read-only, with no
    // statement behind them and nothing more to fetch.
    void OutliveConnection();

    TDBEngine& engine_;
    std::string name_;
    std::size_t rowCacheBudget_;
    std::string databaseName_;
    std::string sql_;
    std::string text_;
    std::vector<std::string> params_;
    bool prepared_ = false;
    bool active_ = false;
    bool eof_ = true;
    bool bof_ = true;
    int recNo_ = -1;
    unsigned generation_ = 0;
    std::vector<std::unique_ptr<TField>> fields_;
    std::vector<TServerMessage> messages_;
    std::unique_ptr<Cursor> cursor_;
    friend class TField;
    friend class TDatabase;
};

// The grid and the navigator see a data set only through a data source, so
// setting DataSet to none really detaches them.
class TDataSource : public TDataSetSubject, private TDataSetObserver {
public:
    TDataSource() = default;
    ~TDataSource() override;
    TDataSource(const TDataSource&) = delete;
    TDataSource& operator=(const TDataSource&) = delete;

    TQuery* DataSet() const { return dataSet_.get(); }
    void SetDataSet(TQuery* q);
    bool AutoEdit = true;

private:
    void DataSetChanged() override;
    void RecordChanged() override;
    void ObservedDestroyed() override;
    ObserverLink<TQuery, TDataSetObserver> dataSet_{this};
};

// The parameter scan: the text with each marker replaced by "?" and the
// parameters' names, in order.
struct ParamScan {
    std::string text;
    std::vector<std::string> params;
};
ParamScan ScanParams(std::string_view sql);
