// The engine's environment and the connection of a TDatabase.
#include <langinfo.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/db/wire/connect_settings.h"
#include "platform/db/wire/connstr.h"
#include "platform/db/engine_impl.h"
#include "platform/db/wire/server_trust.h"
#include "platform/db/wire/tds_channel.h"
#include "platform/db/wire/tds_packets.h"
#include "platform/db/wire/tds_probe.h"
#include "platform/db/wire/tds_tunnel.h"
#include "platform/dialogs.h"
#include "platform/exceptions.h"
#include "platform/secret.h"
#include "platform/text.h"

TDBEngine::TDBEngine() : impl_(std::make_unique<Impl>()) {}

TWorkScope TDBEngine::WorkScope(std::string activity) { return TWorkScope(impl_->work, std::move(activity)); }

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

// Clears the work's stop once the call is over.
struct StopGuard {
    TWork& work;
    ~StopGuard() { work.ClearStop(); }
};

} // namespace

namespace {

// The driver's word that the connection is gone: a link failure, no
// connection, a connection the server ended, or FreeTDS's own numbers for a
// socket that ended or failed (it gives those as mere warnings, 01000).
bool ConnectionGone(const EDBEngineError& e)
{
    constexpr int kReadFailed = 20004, kWriteFailed = 20006, kUnexpectedEof = 20017;
    return std::any_of(e.Errors().begin(), e.Errors().end(), [](const TDBError& r) {
        return r.SQLState == "08S01" || r.SQLState == "08003" || r.SQLState == "08007" ||
               r.NativeError == kReadFailed || r.NativeError == kWriteFailed || r.NativeError == kUnexpectedEof;
    });
}

// The job, noting on the worker whether a failure of it left the driver's
// link dead, for the caller to read once the job has ended.
std::function<void()> NotingDeath(std::function<void()> job, const OdbcHandle& dbc,
                                  const std::shared_ptr<std::atomic<bool>>& dead)
{
    return [job = std::move(job), &dbc, dead] {
        try {
            job();
        } catch (const EDBEngineError&) {
            dead->store(ConnectionDead(dbc));
            throw;
        }
    };
}

} // namespace

void TDBEngine::Impl::Run(const Call& call, std::function<void()> job)
{
    if (worker.OnWorkerThread()) {
        job();
        return;
    }
    StopNamesRead();
    TWorkScope scope(work, call.activity);
    TWork& w = scope.Work();
    TWork::Stop stop;
    if (call.cancel)
        stop.cancel = call.cancel;
    else if (call.stmt)
        stop.cancel = [stmt = call.stmt] { SQLCancel(stmt); };
    if (call.db && call.db->conn_ && call.db->conn_->tunnel)
        stop.cut = [tunnel = call.db->conn_->tunnel] { tunnel->Cut(); };
    if (call.cut) stop.cancel = stop.cut = [cut = call.cut] { cut->Cut(); };
    stop.mayAbandon = call.mayAbandon;
    w.SetStop(std::move(stop));
    StopGuard guard{w};
    struct MarkLost {
        TWork& w;
        TDatabase* db;
        ~MarkLost()
        {
            if (w.Dropped() && db && !db->closing_) db->lost_ = true;
        }
    } mark{w, call.db};
    const auto dead = std::make_shared<std::atomic<bool>>(false);
    if (call.db && call.db->conn_) job = NotingDeath(std::move(job), call.db->conn_->dbc, dead);
    try {
        worker.Run(w, std::move(job), call.evenAfterCancel);
    } catch (const EOperationCancelled&) {
        if (w.Dropped() && call.db) throw EOperationCancelled(EOperationCancelled::Outcome::ConnectionClosed);
        throw;
    } catch (const EDBEngineError& e) {
        // The window takes its not-connected look, so that the next click
        // is Connect; what came stays until then.
        if (call.db && !call.db->closing_ && (ConnectionGone(e) || *dead) && call.db->OnConnectionLost)
            call.db->OnConnectionLost();
        throw;
    }
}

void TDBEngine::Impl::Release(const char* activity, std::shared_ptr<void> state) noexcept
{
    if (!state) return;
    if (worker.OnWorkerThread() || worker.Busy()) {
        worker.Release(std::move(state));
        return;
    }
    try {
        Run({.activity = activity, .evenAfterCancel = true}, [held = std::move(state)]() mutable { held.reset(); });
    } catch (...) {
        // posted before any failure: the worker destroys it all the same
    }
}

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

void TDatabase::DropIfLost()
{
    if (!lost_ || !conn_ || closing_) return;
    try {
        SetConnected(false);
    } catch (...) {
        // the connection is gone either way
    }
    if (OnConnectionLost) OnConnectionLost();
}

namespace {

const TAliasDef& MssqlAlias(const TDBEngine& engine, const std::string& aliasName)
{
    const TAliasDef* alias = engine.FindAlias(aliasName);
    if (!alias) throw EDatabaseError(Format("Unknown database alias '%s'", {aliasName}));
    if (AnsiUpperCase(alias->driver) != "MSSQL")
        throw EDatabaseError(Format("Unknown database driver '%s'", {alias->driver}));
    return *alias;
}

// Whom we talk to is settled before a password is typed: a look at the
// server on the worker, then the check (and perhaps the question) here.
struct Settled {
    ServerLook look;
    AcceptedServer accepted;
};

Settled SettleTrust(TDBEngine::Impl& impl, const std::string& serverName, const ServerAddress& at,
                    const FreeTdsEntry* entry, const std::string& databaseName, int timeoutSeconds,
                    std::string_view redirectedBy = {})
{
    auto look = std::make_shared<ServerLook>();
    const auto cut = std::make_shared<ConnectCut>();
    impl.Run({.activity = "Connecting", .mayAbandon = true, .cut = cut}, [look, serverName, at, timeoutSeconds, cut] {
        *look = LookAtServer(serverName, at, timeoutSeconds, cut.get());
    });
    AcceptedServer accepted = DecideTrust(*look, serverName, databaseName, impl.trustedThisRun, entry, redirectedBy);
    return {std::move(*look), std::move(accepted)};
}

// What the worker needs for the connect; the string holds the password and
// is wiped there.
struct ConnectJob {
    std::string connection;
    SQLULEN timeoutSeconds = 15;
    bool autocommit = true;
    bool readOnly = false;
    std::string serverName; // as typed, for the failures' texts
    Settled settled;
    std::u16string loginServerName;
    std::shared_ptr<SecretBytes> password; // for the tunnel to write into the login
    std::shared_ptr<LoopbackEndpoint> endpoint;
    std::shared_ptr<ConnectCut> cut;
};

// The data connection's own TLS session, held to the certificate the look
// accepted, and the driver's way into it.
std::shared_ptr<TdsTunnel> OpenTunnel(ConnectJob& job)
{
    const ServerLook& look = job.settled.look;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(job.timeoutSeconds);
    ServerChannel channel = OpenServerChannel({look.host, look.port, IsAddress(look.host) ? std::string() : look.host,
                                               job.serverName, deadline, job.cut.get()},
                                              look.strict, false);
    if (const std::string why = SameAsAccepted(job.settled.accepted, channel.chain); !why.empty())
        throw EDBEngineError(NoEncryptedSessionText(why));
    return std::make_shared<TdsTunnel>(std::move(channel), std::move(*job.endpoint), job.loginServerName,
                                       std::move(job.password), deadline);
}

// FreeTDS answers NTLM's challenge for a domain login (DOMAIN\user) from
// the password itself; every other login carries it in LOGIN7.
bool DomainLogin(std::string_view user) { return user.find('\\') != std::string_view::npos; }

// The password as LOGIN7 carries it, for the tunnel to write in, so that
// the driver manager and the driver never hold it. None for a domain
// login, and for none at all (no user name: Kerberos, if anything).
std::shared_ptr<SecretBytes> Login7Secret(std::string_view user, std::string_view password)
{
    if (user.empty() || DomainLogin(user)) return nullptr;
    auto secret = std::make_shared<SecretBytes>(2 * password.size());
    if (!tdswire::AppendLogin7Password(secret->Bytes(), password))
        throw EDatabaseError("The password cannot be passed to the driver: it is not valid UTF-8 text");
    return secret;
}

void DriverConnect(const OdbcHandle& dbc, ConnectJob& job)
{
    // The wide entry point: the narrow one hands the login's texts over as
    // Latin-1, so a name or password beyond ASCII would not reach the server
    // as typed. No completed connection string comes back: it would hold
    // the password.
    std::u16string wide;
    wide.reserve(job.connection.size() + 1);
    AppendUtf16(wide, job.connection); // valid: every value was checked
    Wipe(job.connection);
    static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
    const SQLRETURN rc = SQLDriverConnectW(dbc.get(), nullptr, reinterpret_cast<SQLWCHAR*>(wide.data()), SQL_NTS,
                                           nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    explicit_bzero(wide.data(), wide.size() * sizeof(char16_t));
    Check(rc, dbc, "SQLDriverConnectW");
}

void SetConnectAttr(const OdbcHandle& dbc, SQLINTEGER attribute, SQLULEN value)
{
    Check(SQLSetConnectAttr(dbc.get(), attribute, reinterpret_cast<SQLPOINTER>(value), 0), dbc, "SQLSetConnectAttr");
}

void SetSessionAttributes(const OdbcHandle& dbc, bool autocommit, bool readOnly)
{
    SetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF);
    SetConnectAttr(dbc, SQL_ATTR_ACCESS_MODE, readOnly ? SQL_MODE_READ_ONLY : SQL_MODE_READ_WRITE);
}

// What one login at one server came to: the connection, or where the
// server's answer to the login sent it instead.
struct Hop {
    std::unique_ptr<TDatabase::Conn> conn;
    std::optional<tdswire::Route> route;
};

// On the worker.
void OpenConnection(TDBEngine::Impl& impl, ConnectJob& job, Hop& hop)
{
    WipeOnExit wipeConnection{job.connection};
    auto conn = std::make_unique<TDatabase::Conn>();
    conn->dbc = OdbcHandle(SQL_HANDLE_DBC, impl.Environment().get());
    SetConnectAttr(conn->dbc, SQL_ATTR_LOGIN_TIMEOUT, job.timeoutSeconds);
    conn->tunnel = OpenTunnel(job);
    // A cancel now ends the driver's wait too: the worker is free at once.
    const ConnectCut::Hold hold(job.cut.get(), [tunnel = conn->tunnel] { tunnel->Cut(); });
    try {
        DriverConnect(conn->dbc, job);
    } catch (const EDBEngineError&) {
        // The tunnel ended the driver's login to follow a routing: the
        // driver's word on that end is not the connect's.
        hop.route = conn->tunnel->RoutedTo();
        if (hop.route) return;
        throw;
    }
    conn->dbc.SetConnected(true);
    SetSessionAttributes(conn->dbc, job.autocommit, job.readOnly);
    hop.conn = std::move(conn);
}

Hop ConnectOnWorker(TDBEngine::Impl& impl, ConnectJob job)
{
    // Filled on the worker; a connect left behind after a cancel closes
    // there, when it ends, with no one waiting for it.
    auto made = std::make_shared<Hop>();
    const auto cut = job.cut = std::make_shared<ConnectCut>(); // job moves into the work below
    try {
        impl.Run({.activity = "Connecting", .mayAbandon = true, .cut = cut},
                 [made, &impl, job = std::move(job)]() mutable { OpenConnection(impl, job, *made); });
    } catch (...) {
        impl.Release("Disconnecting", std::move(made)); // a connect left behind may still fill it
        throw;
    }
    return std::move(*made);
}

// The login as the user gave it, the same for every server it goes to.
struct LoginOfConnect {
    const AliasSettings& settings;
    const std::string& user;
    const std::string& password;
    const std::vector<std::pair<std::string, std::string>>& entrySettings;
    int timeoutSeconds;
};

// The login at one server whose certificate is settled: the driver reaches
// it only through a tunnel, and the login names it as loginServerName.
Hop LogIn(TDBEngine::Impl& impl, const LoginOfConnect& login, const std::string& serverName, Settled settled,
          std::u16string loginServerName)
{
    // The tunnel writes the password into LOGIN7; the driver never has it
    // (but for a domain login, whose answer it computes from it).
    std::shared_ptr<SecretBytes> secret = Login7Secret(login.user, login.password);
    auto endpoint = std::make_shared<LoopbackEndpoint>(OpenLoopbackEndpoint());
    const std::string at = "127.0.0.1," + std::to_string(endpoint->port);
    // The client character set is the locale's, whatever LANGDRIVER names,
    // so that no character is lost between the server and the screen.
    std::string connection =
        ConnectionString({FreeTdsDriver(), at, login.settings.database, login.user,
                          DomainLogin(login.user) ? std::string_view(login.password) : std::string_view(),
                          nl_langinfo(CODESET), &login.entrySettings});
    return ConnectOnWorker(impl, {std::move(connection), static_cast<SQLULEN>(login.timeoutSeconds),
                                  login.settings.autocommit, login.settings.readOnly, serverName, std::move(settled),
                                  std::move(loginServerName), std::move(secret), std::move(endpoint), nullptr});
}

// A server that sent the login on (as Azure SQL's gateways do) is left for
// the one it names, reached as any server is: its own look, its
// certificate judged and pinned under its own name, its own tunnel. A
// server reached so that sends it on again is refused.
Hop FollowRoute(TDBEngine::Impl& impl, const LoginOfConnect& login, const std::string& databaseName,
                const tdswire::Route& route)
{
    const std::string host = FromUtf16(route.server), port = std::to_string(route.port);
    const std::string routed = host + "," + port;
    Settled settled =
        SettleTrust(impl, routed, {host, port}, nullptr, databaseName, login.timeoutSeconds, login.settings.serverName);
    Hop hop = LogIn(impl, login, routed, std::move(settled), route.server);
    if (hop.route)
        throw EDatabaseError(
            Format("Cannot connect to database '%s': server '%s', to which the connection was "
                   "redirected, redirects it again, to '%s'; only one redirect is followed",
                   {databaseName, routed, FromUtf16(hop.route->server) + "," + std::to_string(hop.route->port)}));
    return hop;
}

} // namespace

void TDatabase::Disconnect()
{
    // The clean-up's calls may run in the work that cut the connection.
    closing_ = true;
    struct Closed {
        bool& closing;
        bool& lost;
        ~Closed() { closing = lost = false; }
    } closed{closing_, lost_};
    auto queries = conn_->queries;
    for (TQuery* q : queries) {
        if (lost_)
            q->OutliveConnection(); // what came stays on show
        else
            q->Detach();
    }
    engine_.impl().Release("Disconnecting", std::shared_ptr<Conn>(std::move(conn_)));
}

void TDatabase::AskLogin(const TAliasDef& alias, std::string& user, std::string& password)
{
    if (lastUserName_) user = *lastUserName_;
    if (!LoginPrompt) {
        password = AliasParam(alias, "PASSWORD");
        return;
    }
    if (!Dialogs().LoginPrompt(databaseName_, user, password))
        throw EDatabaseError(Format("Cannot connect to database '%s'", {databaseName_}));
    lastUserName_ = user;
}

void TDatabase::SetConnected(bool on)
{
    if (on == Connected()) return;
    if (!on) {
        Disconnect();
        return;
    }
    const TAliasDef& alias = MssqlAlias(engine_, aliasName_);
    const AliasSettings settings = SettingsOfAlias(alias);
    const std::optional<FreeTdsEntry> entry = FindFreeTdsEntry(settings.serverName, CheckedFreeTdsConfFiles());
    const int timeout = std::max(1, LoginTimeoutSeconds);
    Settled settled = SettleTrust(engine_.impl(), settings.serverName, LookAddress(settings.serverName, entry),
                                  entry ? &*entry : nullptr, databaseName_, timeout);

    std::string user = settings.user;
    std::string password;
    WipeOnExit wipePassword{password};
    AskLogin(alias, user, password);
    const auto entrySettings = entry ? EntryDriverSettings(*entry) : std::vector<std::pair<std::string, std::string>>();
    const LoginOfConnect login{settings, user, password, entrySettings, timeout};
    std::u16string loginName;
    AppendUtf16(loginName, LoginServerName(settings.serverName, entry));
    Hop hop = LogIn(engine_.impl(), login, settings.serverName, std::move(settled), std::move(loginName));
    if (hop.route) hop = FollowRoute(engine_.impl(), login, databaseName_, *hop.route);
    conn_ = std::move(hop.conn);
    login_ = {settings.serverName, settings.database, user};
    lost_ = false;
}
