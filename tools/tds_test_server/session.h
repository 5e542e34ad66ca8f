#pragma once
// One client connection: pre-login, login, then requests until it leaves.
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog.h"
#include "server.h"
#include "sqlite_db.h"
#include "sqltext.h"
#include "wire.h"

namespace tds {

// A parameter value from an RPC request, as SQLite will get it.
struct ParamValue {
    std::string name; // "@P1", or empty for positional ones
    int type = SQLITE_NULL;
    int64_t i = 0;
    double d = 0;
    std::string bytes; // TEXT (UTF-8) or BLOB
    bool output = false;
};

class Session {
public:
    Session(ServerConfig& config, int fd);
    ~Session();
    // Serves the connection until the client leaves or breaks the protocol.
    void run();

private:
    struct Prepared {
        std::string sql;
    };
    enum class Scope { Batch, Proc };

    enum class TlsMode { None, LoginOnly, Session };

    bool prelogin(Message& first);
    bool login(const Message& m);
    // The errors and a DONE with the error flag; false.
    bool refuseLogin(std::initializer_list<SqlError> errors);
    // LOGINACK and the environment changes; packets of the size asked for from here on.
    void acceptLogin(uint32_t packetSize);
    void batch(const Message& m);
    void rpc(const Message& m);
    void transaction(const Message& m);
    void answerAttention();
    // The reply to a cancel that arrived while a request ran.
    void answerCancel();
    // Runs body and ends the reply: final DONE, or ERROR + DONE, or DONE + ATTN.
    void finishRequest(uint8_t doneToken, const std::function<void()>& body);
    // False when the client cancelled it.
    bool callProcedure(const std::string& proc, std::vector<ParamValue>& params,
                       const std::optional<SqlError>& badParam, bool last);
    // Runs one RPC procedure; the handle to return as its first parameter, or -1.
    int runProcedure(const std::string& proc, const std::vector<ParamValue>& params);
    // A new prepared statement's handle; describe: its result's columns are sent first.
    int prepare(const std::string& sql, bool describe);
    static int progress(void* self);

    // Runs the statements of one T-SQL text; throws SqlError on the first failure.
    void runText(const std::string& sql, const std::vector<ParamValue>& params, Scope scope);
    void runStatement(const Statement& st, const std::vector<ParamValue>& params, Scope scope, bool& skipNext);
    void runSqlite(const std::string& sql, int line, const std::vector<ParamValue>& params, Scope scope,
                   const std::string& keyword, std::string_view source);
    void bindParams(sqlite3_stmt* st, const std::vector<ParamValue>& params);
    void streamResult(sqlite3_stmt* st, int ncols, std::string_view source, int line, uint8_t doneToken);
    // A cancel that stopped SQLite, or SQLite's own failure.
    [[noreturn]] void sqliteFailed(std::string_view source, int line);
    // A step that neither gave a row nor finished fails so.
    void checkStep(int rc, std::string_view source, int line);
    // At --fail-after-rows: the connection fails as --fail-how says.
    [[noreturn]] void dropAfterFlush();
    // --stall-after-rows: silent until the client goes (or cancels, if allowed).
    [[noreturn]] void stall(uint64_t rows);
    bool stallHere() const;
    // Waits (10 s at most) until the socket has handed every byte on to the
    // client, or the client went: a drop then loses nothing that was sent.
    void drainSocket();
    // The current result's rows: one more appended to out(); how many went
    // out whole (every byte taken by the socket); and the log's one line of
    // them, written once per result: "SENT N rows whole (how)".
    void noteRow();
    uint64_t rowsWhole();
    void logRows(uint64_t rows, const char* how);
    void setOption(const Statement& st);
    void useDatabase(const std::string& name);
    // The connection to a database, with the catalogue of the session.
    std::unique_ptr<SqliteDb> openDatabase(const DatabaseEntry& entry);
    // EXEC of a catalogue procedure in a batch; false for other procedures.
    bool execCatalogProcedure(const Statement& st);
    // Runs a catalogue procedure's SELECT; false when proc is none.
    bool runCatalogProcedure(const std::string& proc, const std::vector<ProcArg>& args, int line);
    bool tableExists(const std::string& name); // a table or view of the catalogue
    bool evaluateCondition(const Statement& st);
    std::string sysVariable(const std::string& upperName);

    // DONE tokens: each statement's DONE waits until we know whether more follow.
    void pendDone(uint8_t token, uint16_t status, uint64_t rows, uint16_t curCmd);
    void flushPending(bool more);
    void sendError(const SqlError& e, std::string_view proc = {});
    // An INFO or ERROR token, logged as "INFO text" or "ERROR number text".
    void sendMessage(const SqlError& m, bool error, std::string_view proc = {});
    // The values of one SELECT of the expressions (PRINT's, RAISERROR's).
    std::vector<std::string> selectValues(const Statement& exprs, int line);
    void raiseError(const Statement& st);

    ServerConfig& cfg_;
    int fd_;
    uint16_t spid_;
    PacketStream ps_;
    uint32_t tdsVersion_ = 0x74000004;
    std::string database_;
    CatalogContext catalog_; // read by db_'s catalogue, so it outlives it
    std::unique_ptr<SqliteDb> db_;

    bool nocount_ = false;
    bool fmtonly_ = false;
    bool implicitTransactions_ = false;
    int64_t rowcountLimit_ = 0;
    uint32_t textSize_ = 0;
    int64_t lastRowCount_ = 0;
    int lastError_ = 0;

    std::map<int, Prepared> prepared_;
    int nextHandle_ = 1;

    struct PendingDone {
        uint8_t token;
        uint16_t status;
        uint64_t rows;
        uint16_t curCmd;
    };
    std::optional<PendingDone> pending_;
    bool cancelled_ = false;  // attention seen while SQLite ran
    std::string requestText_; // the batch being answered
    bool lost_ = false;       // the socket broke while SQLite ran
    uint64_t transactionId_ = 0;
    std::deque<uint64_t> rowEnds_; // of the result's rows not yet sent, as offsets in the reply's payload
    uint64_t rowsWhole_ = 0;
    bool rowsLogged_ = true;
    TlsMode tlsMode_ = TlsMode::None;
};

} // namespace tds
