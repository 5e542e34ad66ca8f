// The engine's environment and the connection of a TDatabase.
#include <langinfo.h>
#include <string.h>

#include <algorithm>

#include "platform/db/connstr.h"
#include "platform/db/engine_impl.h"
#include "platform/db/server_trust.h"
#include "platform/db/tds_probe.h"
#include "platform/dialogs.h"
#include "platform/exceptions.h"
#include "platform/text.h"

TDBEngine::TDBEngine() : impl_(std::make_unique<Impl>()) {}

TDBEngine::~TDBEngine() = default;

const OdbcHandle& TDBEngine::Impl::Environment()
{
    if (!env_) {
        OdbcHandle env(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
        Check(SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), env,
              "SQLSetEnvAttr");
        env_ = std::move(env);
    }
    return env_;
}

namespace {

// The value of "NAME=value" in an alias's parameters ("" when absent).
std::string AliasParam(const TAliasDef& def, std::string_view name)
{
    const std::string key = AnsiUpperCase(name);
    for (const auto& p : def.params) {
        const auto eq = p.find('=');
        if (eq != std::string::npos && AnsiUpperCase(std::string_view(p).substr(0, eq)) == key) return p.substr(eq + 1);
    }
    return {};
}

bool Mentions(std::string_view text, std::string_view word)
{
    return AnsiUpperCase(text).find(word) != std::string::npos;
}

// Leaves no copy of a secret in memory that is given back.
void Wipe(std::string& s)
{
    explicit_bzero(s.data(), s.size());
    s.clear();
}

struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { Wipe(s); }
};

// The driver's diagnostics of a failed connect name no cause of their own
// (a refused login, an unreachable host, a timeout or an early end each add
// one): with encryption required, that is the driver's answer to a server
// that offers no encryption, and to a TLS handshake that failed.
bool OnlyConnectionFailed(const OdbcHandle& dbc)
{
    constexpr SQLINTEGER kConnectionFailed = 20002; // "Adaptive Server connection failed"
    bool seen = false;
    for (SQLSMALLINT rec = 1;; ++rec) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR text[8];
        SQLSMALLINT length = 0;
        const SQLRETURN rc = SQLGetDiagRec(SQL_HANDLE_DBC, dbc.get(), rec, state, &native, text, sizeof text, &length);
        if (!SQL_SUCCEEDED(rc)) break;
        if (native == kConnectionFailed)
            seen = true;
        else if (native != 0)
            return false;
    }
    return seen;
}

} // namespace

TDatabase::TDatabase(TDBEngine& engine) : engine_(engine) { engine_.Register(this); }

TDatabase::~TDatabase()
{
    try {
        SetConnected(false);
    } catch (...) {
        // closing never fails loudly on the way out
    }
    engine_.Unregister(this);
}

void TDatabase::SetDatabaseName(std::string name)
{
    if (Connected()) throw EDatabaseError("Cannot perform this operation on an open database");
    databaseName_ = std::move(name);
}

void TDatabase::SetAliasName(std::string name)
{
    if (Connected()) throw EDatabaseError("Cannot perform this operation on an open database");
    aliasName_ = std::move(name);
}

bool TDatabase::Connected() const { return conn_ != nullptr; }

void TDatabase::SetConnected(bool on)
{
    if (on == Connected()) return;
    if (!on) {
        auto queries = conn_->queries;
        for (TQuery* q : queries) q->Detach();
        conn_.reset();
        return;
    }

    const TAliasDef* alias = engine_.FindAlias(aliasName_);
    if (!alias) throw EDatabaseError(Format("Unknown database alias '%s'", {aliasName_}));
    if (AnsiUpperCase(alias->driver) != "MSSQL")
        throw EDatabaseError(Format("Unknown database driver '%s'", {alias->driver}));
    const std::string serverName = AliasParam(*alias, "SERVER NAME");
    const bool byEntry = NamesFreeTdsEntry(serverName, FreeTdsConfFiles());
    const ServerAddress address = byEntry ? ServerAddress{} : ParseServerName(serverName);
    const std::string database = AliasParam(*alias, "DATABASE NAME");
    const bool autocommit = AliasParam(*alias, "SQLPASSTHRU MODE").empty() ||
                            !Mentions(AliasParam(*alias, "SQLPASSTHRU MODE"), "NOAUTOCOMMIT");
    const bool readOnly = Mentions(AliasParam(*alias, "OPEN MODE"), "READ ONLY");
    // The client character set is the locale's, whatever LANGDRIVER names,
    // so that no character is lost between the server and the screen.
    const std::string charset = nl_langinfo(CODESET);

    // Whom we talk to is settled before a password is typed. An entry of
    // freetds.conf keeps its own checks.
    std::unique_ptr<TrustRoute> route;
    if (!byEntry)
        route = EstablishTrust(serverName, address, databaseName_, engine_.impl().trustedThisRun,
                               std::max(1, LoginTimeoutSeconds));

    std::string user = lastUserName_ ? *lastUserName_ : AliasParam(*alias, "USER NAME");
    std::string password;
    WipeOnExit wipePassword{password};
    if (LoginPrompt) {
        if (!Dialogs().LoginPrompt(databaseName_, user, password))
            throw EDatabaseError(Format("Cannot connect to database '%s'", {databaseName_}));
        lastUserName_ = user;
    } else {
        password = AliasParam(*alias, "PASSWORD");
    }

    const std::string driver = FreeTdsDriver();
    std::vector<ConnAttr> attrs{{"DRIVER", driver, "driver"}};
    // An entry of freetds.conf, the user's or the route's private one, gives
    // the host, the port and how the certificate is checked; what follows in
    // the string still overrides it.
    attrs.push_back({"SERVERNAME", route ? route->Section() : serverName, "server name"});
    attrs.push_back({"DATABASE", database, "database name"});
    attrs.push_back({"UID", user, "user name"});
    attrs.push_back({"PWD", password, "password"});
    // A pinned version: with "auto" FreeTDS 1.3 retries an old login with no
    // timer armed, and a server that accepts but never answers hangs it.
    attrs.push_back({"TDS_Version", "7.4", "TDS version"});
    attrs.push_back({"ClientCharset", charset, "client character set"});
    // The whole session, not just the login packet; a server without
    // encryption is refused rather than talked to in the clear.
    attrs.push_back({"Encryption", "require", "encryption"});
    std::string connection = BuildConnectionString(attrs);
    WipeOnExit wipeConnection{connection};

    auto conn = std::make_unique<Conn>();
    conn->dbc = OdbcHandle(SQL_HANDLE_DBC, engine_.impl().Environment().get());
    const OdbcHandle& dbc = conn->dbc;
    const auto timeout = static_cast<SQLULEN>(std::max(1, LoginTimeoutSeconds));
    Check(SQLSetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout), 0), dbc,
          "SQLSetConnectAttr");
    // No completed connection string comes back: it would hold the password.
    std::optional<TrustRoute::InUse> routeInUse;
    if (route) routeInUse.emplace(*route);
    const SQLRETURN rc = SQLDriverConnect(dbc.get(), nullptr, reinterpret_cast<SQLCHAR*>(connection.data()), SQL_NTS,
                                          nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    routeInUse.reset();
    Wipe(connection);
    Wipe(password);
    try {
        Check(rc, dbc, "SQLDriverConnect");
    } catch (const EDBEngineError& e) {
        if (!OnlyConnectionFailed(dbc)) throw;
        throw EDBEngineError(e.Message() + '\n' +
                             NoEncryptedSessionText(byEntry ? "its certificate may have failed the check that its "
                                                              "freetds.conf entry sets"
                                                            : "its certificate may not be the one checked before "
                                                              "the login"));
    }
    conn->dbc.SetConnected(true);
    Check(SQLSetConnectAttr(dbc.get(), SQL_ATTR_AUTOCOMMIT,
                            reinterpret_cast<SQLPOINTER>(autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
          dbc, "SQLSetConnectAttr");
    Check(SQLSetConnectAttr(dbc.get(), SQL_ATTR_ACCESS_MODE,
                            reinterpret_cast<SQLPOINTER>(readOnly ? SQL_MODE_READ_ONLY : SQL_MODE_READ_WRITE), 0),
          dbc, "SQLSetConnectAttr");
    conn_ = std::move(conn);
}
