#pragma once
// What the engine's classes hold of ODBC; for the engine's own files only.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/db/db.h"
#include "platform/db/odbc.h"
#include "platform/db/rowstore.h"
#include "platform/db/wire/server_trust.h"
#include "platform/db/wire/tds_tunnel.h"
#include "platform/db/valuetext.h"
#include "platform/work.h"

class TNamesRead;

struct TDBEngine::Impl {
    // The environment goes on the worker, after every handle posted before it.
    ~Impl() { worker.Release(std::make_shared<OdbcHandle>(std::move(env_))); }

    // Certificates the user trusted whose pin could not be written.
    TrustedThisRun trustedThisRun;

private:
    OdbcHandle env_;

public:
    // Allocated at the first connect (SQL_OV_ODBC3: row arrays need it);
    // on the worker only.
    const OdbcHandle& Environment();

    // Runs job on the worker as part of the handler's work (or as work of its
    // own, named activity). stmt: the statement to cancel, if the job uses
    // one that outlives it; db: the connection to cut.
    // A failure after the connection was cut marks db lost.
    struct Call {
        const char* activity = "";
        SQLHSTMT stmt = nullptr;
        TDatabase* db = nullptr;
        bool mayAbandon = false;      // a connect: the caller may stop waiting
        bool evenAfterCancel = false; // a clean-up
        // How to stop it, where that is not the statement's cancel at any time.
        std::function<void()> cancel = nullptr;
        // A connect's sockets, shut at once by a cancel so that the worker
        // is free for the next one.
        std::shared_ptr<ConnectCut> cut = nullptr;
    };
    void Run(const Call& call, std::function<void()> job);
    // Destroys state on the worker, which made its handles: waited for as a
    // clean-up of the work under way, or only posted where a wait cannot be
    // made (inside another). Never fails.
    void Release(const char* activity, std::shared_ptr<void> state) noexcept;

    TWork* work = nullptr; // the work under way on the interface thread
    // What Velmora reads on its own (the names for completion): a call of
    // the user's stops it, so as not to wait behind it. Interface thread.
    std::shared_ptr<TNamesRead> namesRead;
    void StopNamesRead();
    // The row cache's blocks, handed on from each closed result to the next.
    std::shared_ptr<RowMemory> rowMemory = std::make_shared<RowMemory>();
    // Declared after env_: the worker runs what was posted, then ends, before
    // env_ (emptied by then) goes.
    TWorker worker;
};

struct TDatabase::Conn {
    // Declared first, so that it goes last: the driver's end closes first.
    std::shared_ptr<TdsTunnel> tunnel;
    OdbcHandle dbc;
    std::vector<TQuery*> queries; // prepared on this connection
};

// One column of a result: what the server said, and how it is fetched and kept.
struct ColumnInfo {
    std::string name;
    TFieldType kind = TFieldType::ftUnknown;
    CellStorage storage = CellStorage::Bytes;
    SQLSMALLINT cType = SQL_C_CHAR;
    SQLLEN bufferBytes = 0;                    // the bound (or SQLGetData) buffer
    bool isReal = false;                       // a 4-byte float
    bool isMoney = false;                      // text from the driver, kept in 1/10000
    bool isLong = false;                       // large object: fetched piecewise with SQLGetData
    bool numericStruct = false;                // a decimal as SQL_NUMERIC_STRUCT, kept as its text
    std::size_t indOffset = 0, dataOffset = 0; // in a bound row
};

// Maps a described column onto a field kind and its fetch.
ColumnInfo DescribeColumn(std::string name, SQLSMALLINT sqlType, SQLULEN size, std::string_view typeName);

struct TQuery::Cursor {
    TDatabase* db = nullptr;
    OdbcHandle stmt;

    // The open result; empty while closed.
    struct Result {
        std::vector<ColumnInfo> columns;
        RowStore rows;
        ValueFormat format;
        bool piecewise = false;   // some column is a large object: one row per fetch
        SQLULEN blockRows = 1;    // rows of a full block
        SQLULEN arraySize = 1;    // rows the next fetch asks for (the first block is smaller)
        std::size_t rowBytes = 0; // one bound row
        std::vector<char> buffer; // blockRows bound rows
        std::vector<SQLUSMALLINT> status;
        SQLULEN fetched = 0;
        SQLULEN bindOffset = 0; // of the row array's half that the next fetch fills
        TFetchState state = TFetchState::Fetching;
        // Once this result has ended: the columns of the batch's next result
        // set, on which the statement then stands; 0 when none follows.
        SQLSMALLINT nextColumns = 0;
        int currentRow = 0; // the record current when another result was shown; interface thread only
        bool allFetched() const { return state != TFetchState::Fetching; }
        // Nothing more is asked for: a failure cuts a result still being
        // fetched, a cancel also one whose failure was the cancel.
        void Cut(TFetchState how)
        {
            if (state == TFetchState::Fetching || (how == TFetchState::CutByCancel && state != TFetchState::Complete))
                state = how;
        }
        Result(std::vector<ColumnInfo> cols, std::vector<CellStorage> storage, std::size_t memoryBudget,
               std::shared_ptr<RowMemory> memory)
            : columns(std::move(cols)), rows(std::move(storage), memoryBudget, std::move(memory))
        {}
    };
    // Every result set of the batch reached so far, in order; the last is
    // the one on the statement. Added to on the worker, under rowsMu.
    std::vector<std::unique_ptr<Result>> results;
    Result& Live() { return *results.back(); }
    // The result the query shows: set on the interface thread only.
    Result* shown = nullptr;
    // What the rows of all the results may take in memory together.
    std::size_t rowCacheBudget = kRowCacheMemoryBudget;
    // Where each result's row blocks come from: those a closed result gave back.
    std::shared_ptr<RowMemory> rowMemory;
    // Collected on the worker during a call; the query takes them after it.
    std::vector<TServerMessage> messages;
    // Held by the worker while it adds to the rows, and by every reader.
    mutable std::mutex rowsMu;
};
