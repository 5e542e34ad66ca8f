#pragma once
// What the engine's classes hold of ODBC; for the engine's own files only.
#include <optional>
#include <vector>

#include "platform/db/db.h"
#include "platform/db/odbc.h"
#include "platform/db/rowstore.h"
#include "platform/db/server_trust.h"
#include "platform/db/valuetext.h"

struct TDBEngine::Impl {
    // Allocated at the first connect (SQL_OV_ODBC3: row arrays need it).
    const OdbcHandle& Environment();
    // Certificates the user trusted whose pin could not be written.
    TrustedThisRun trustedThisRun;

private:
    OdbcHandle env_;
};

struct TDatabase::Conn {
    OdbcHandle dbc;
    std::vector<TQuery*> queries; // prepared on this connection
};

// One column of a result: what the server said, and how it is fetched and kept.
struct ColumnInfo {
    std::string name;
    TFieldType kind = TFieldType::ftUnknown;
    CellStorage storage = CellStorage::Bytes;
    SQLSMALLINT cType = SQL_C_CHAR;
    SQLLEN bufferBytes = 0;  // the bound (or SQLGetData) buffer
    bool isReal = false;     // a 4-byte float
    bool isMoney = false;    // text from the driver, kept in 1/10000
    bool isLong = false;     // large object: fetched piecewise with SQLGetData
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
        bool allFetched = false;
        explicit Result(std::vector<ColumnInfo> cols, std::vector<CellStorage> storage)
            : columns(std::move(cols)), rows(std::move(storage)) {}
    };
    std::optional<Result> result;
};
