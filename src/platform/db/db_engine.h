#pragma once
// The engine, the session and the database: an alias registry shared by
// every session of the process, and connections over ODBC (FreeTDS as the
// "MSSQL" driver) reached through the verified TLS tunnel. A database is
// connected or not; its calls run on the engine's worker, and the interface
// thread only waits for them through the dialogs seam.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/alias_def.h"
#include "platform/work.h"

class TDatabase;
class TQuery;

// Engine-wide state: the alias registry (in memory, never written to disk),
// the databases that exist (so that a query finds its connection by name),
// and the ODBC environment. DM1 owns one; tests may make their own.
class TDBEngine {
public:
    TDBEngine();
    ~TDBEngine();
    TDBEngine(const TDBEngine&) = delete;
    TDBEngine& operator=(const TDBEngine&) = delete;

    bool HasAlias(std::string_view name) const;
    const TAliasDef* FindAlias(std::string_view name) const;
    void PutAlias(std::string name, TAliasDef def);
    void RemoveAlias(std::string_view name);
    std::vector<std::string> AliasNames() const;

    void Register(TDatabase* db);
    void Unregister(TDatabase* db);
    // The database whose DatabaseName is name (case-insensitive), or null.
    TDatabase* FindDatabase(std::string_view name) const;

    struct Impl; // ODBC environment, the worker thread etc.
    Impl& impl() { return *impl_; }
    // A handler's work with this engine (platform/work.h): every call of the
    // engine inside the scope counts towards it and shows its activity; a
    // scope opened inside another joins the outer one.
    TWorkScope WorkScope(std::string activity);

private:
    struct AliasEntry {
        std::string name; // as it was added
        TAliasDef def;
    };
    std::map<std::string, AliasEntry, std::less<>> aliases_; // key: upper-case name
    std::vector<TDatabase*> databases_;
    std::unique_ptr<Impl> impl_;
};

class TSession {
public:
    explicit TSession(TDBEngine& engine) : engine_(engine) {}

    std::string SessionName;
    std::string PrivateDir; // kept as a setting; nothing here reads it

    bool Active() const { return active_; }
    void SetActive(bool a) { active_ = a; }

    // Each starts the session if it is not active.
    bool IsAlias(std::string_view name);
    void DeleteAlias(std::string_view name);
    void AddAlias(std::string name, std::string driver, std::vector<std::string> params);

private:
    TDBEngine& engine_;
    bool active_ = false;
};

class TDatabase {
public:
    explicit TDatabase(TDBEngine& engine);
    ~TDatabase();
    TDatabase(const TDatabase&) = delete;
    TDatabase& operator=(const TDatabase&) = delete;

    const std::string& DatabaseName() const { return databaseName_; }
    void SetDatabaseName(std::string name); // only while closed
    const std::string& AliasName() const { return aliasName_; }
    void SetAliasName(std::string name); // only while closed
    std::string SessionName = "Default";
    bool LoginPrompt = true;
    bool KeepConnection = true;
    // Bounds the connect and login with a server that does not answer.
    int LoginTimeoutSeconds = 15;

    bool Connected() const;
    // true: resolve the alias, ask for the login through the dialogs seam,
    // connect. Failures: EDatabaseError, EDBEngineError.
    void SetConnected(bool on);
    void Open() { SetConnected(true); }
    void Close() { SetConnected(false); }

    // Runs once the connection is gone: the engine dropped it (a cancelled
    // call whose server did not answer within a bound), or a call found it
    // dead.
    std::function<void()> OnConnectionLost;
    // Closes the connection if a call cut it (then OnConnectionLost).
    void DropIfLost();

    // Whom the live connection is with, for showing: the server name as
    // the alias gives it, the database and the user name that logged in.
    struct Login {
        std::string server, database, user;
    };
    const Login& ConnectedAs() const { return login_; }

    // The database's tables and views and the columns of each, from
    // INFORMATION_SCHEMA, read on the worker without waiting for it. The
    // read is bounded (kMaxNameRows rows of each kind, kNamesSeconds in
    // all), and any call of the engine the user makes stops it at once, so
    // that the call runs straight after it; a server that answers neither
    // the read nor its cancel within a second more is given up as gone (its
    // connection is cut). done runs on the worker: with the names, or
    // without any when they could not be read whole. false (done never
    // runs): not connected, or a read whose names are still to come.
    struct CatalogTable {
        std::string name;
        bool view = false;
        std::vector<std::string> columns; // in the server's order
    };
    using Catalog = std::vector<CatalogTable>;
    static constexpr int kMaxNameRows = 50000;
    static constexpr int kNamesSeconds = 5;
    bool ReadNamesInBackground(std::function<void(std::optional<Catalog>)> done);

    TDBEngine& Engine() { return engine_; }
    struct Conn; // live ODBC connection
    Conn* Connection() { return conn_.get(); }

private:
    TDBEngine& engine_;
    std::string databaseName_;
    std::string aliasName_;
    // The user name confirmed in the last login prompt of this run; none
    // before the first one.
    std::optional<std::string> lastUserName_;
    std::unique_ptr<Conn> conn_;
    Login login_;
    bool lost_ = false;    // a call cut the connection
    bool closing_ = false; // SetConnected(false) under way
    void Disconnect();
    // The login: the prompt's (the user name it confirmed is offered again,
    // also after a refused login), or without a prompt the alias's password.
    void AskLogin(const TAliasDef& alias, std::string& user, std::string& password);
    friend class TQuery;
    friend struct TDBEngine::Impl;
};
