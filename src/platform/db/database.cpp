// The engine's environment and the connection of a TDatabase.
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "platform/db/connstr.h"
#include "platform/db/engine_impl.h"
#include "platform/db/server_trust.h"
#include "platform/db/tds_probe.h"
#include "platform/dialogs.h"
#include "platform/exceptions.h"
#include "platform/text.h"

TDBEngine::TDBEngine() : impl_(std::make_unique<Impl>()) {}

TWork*& TDBEngine::CurrentWork() { return impl_->work; }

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

SocketCopy::~SocketCopy()
{
    if (fd >= 0) ::close(fd);
}

void SocketCopy::Cut() const
{
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

namespace {

// Clears the work's stop once the call is over.
struct StopGuard {
    TWork& work;
    ~StopGuard() { work.ClearStop(); }
};

} // namespace

void TDBEngine::Impl::Run(const Call& call, std::function<void()> job)
{
    if (worker.OnWorkerThread()) {
        job();
        return;
    }
    TWorkScope scope(work, call.activity);
    TWork& w = scope.Work();
    TWork::Stop stop;
    if (call.stmt) stop.cancel = [stmt = call.stmt] { SQLCancel(stmt); };
    if (call.db && call.db->conn_ && call.db->conn_->socket)
        stop.cut = [socket = call.db->conn_->socket] { socket->Cut(); };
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
    worker.Run(w, std::move(job), call.evenAfterCancel);
}

namespace {

// The connected TCP sockets of the process.
std::set<int> TcpSockets()
{
    std::set<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        int fd = -1;
        const char* name = e->d_name;
        if (std::from_chars(name, name + strlen(name), fd).ec != std::errc() || fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        int type = 0;
        socklen_t len = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        sockaddr_storage peer{};
        len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) continue;
        out.insert(fd);
    }
    ::closedir(dir);
    return out;
}

// The socket that the connect made: the one new TCP socket (several new ones,
// made by other threads meanwhile, leave it untold).
std::shared_ptr<SocketCopy> NewSocket(const std::set<int>& before)
{
    int found = -1;
    for (int fd : TcpSockets()) {
        if (before.count(fd)) continue;
        if (found >= 0) return nullptr;
        found = fd;
    }
    if (found < 0) return nullptr;
    const int copy = ::fcntl(found, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? nullptr : std::make_shared<SocketCopy>(copy);
}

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
bool OnlyConnectionFailed(const EDBEngineError& e)
{
    constexpr SQLINTEGER kConnectionFailed = 20002; // "Adaptive Server connection failed"
    bool seen = false;
    for (const TDBError& r : e.Errors()) {
        if (r.NativeError == kConnectionFailed)
            seen = true;
        else if (r.NativeError != 0)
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

void TDatabase::SetConnected(bool on)
{
    if (on == Connected()) return;
    if (!on) {
        // The clean-up's calls may run in the work that cut the connection.
        closing_ = true;
        struct Closed {
            bool& closing;
            bool& lost;
            ~Closed() { closing = lost = false; }
        } closed{closing_, lost_};
        auto queries = conn_->queries;
        for (TQuery* q : queries) q->Detach();
        // The handles go on the worker, which made them.
        std::shared_ptr<Conn> conn(std::move(conn_));
        engine_.impl().Run({"Disconnecting", nullptr, nullptr, false, true}, [conn = std::move(conn)]() mutable {
            conn.reset();
        });
        return;
    }

    const TAliasDef* alias = engine_.FindAlias(aliasName_);
    if (!alias) throw EDatabaseError(Format("Unknown database alias '%s'", {aliasName_}));
    if (AnsiUpperCase(alias->driver) != "MSSQL")
        throw EDatabaseError(Format("Unknown database driver '%s'", {alias->driver}));
    const std::string serverName = AliasParam(*alias, "SERVER NAME");
    const std::optional<FreeTdsEntry> entry = FindFreeTdsEntry(serverName, FreeTdsConfFiles());
    const bool byEntry = entry.has_value();
    const ServerAddress address = byEntry ? ServerAddress{} : ParseServerName(serverName);
    const std::string database = AliasParam(*alias, "DATABASE NAME");
    const bool autocommit = AliasParam(*alias, "SQLPASSTHRU MODE").empty() ||
                            !Mentions(AliasParam(*alias, "SQLPASSTHRU MODE"), "NOAUTOCOMMIT");
    const bool readOnly = Mentions(AliasParam(*alias, "OPEN MODE"), "READ ONLY");
    // The client character set is the locale's, whatever LANGDRIVER names,
    // so that no character is lost between the server and the screen.
    const std::string charset = nl_langinfo(CODESET);

    // Whom we talk to is settled before a password is typed: a look at the
    // server on the worker, then the check (and perhaps the question) here.
    // An entry of freetds.conf with a "ca file" keeps its own check; one
    // without is checked as a host is, with the entry's other settings.
    std::shared_ptr<TrustRoute> route;
    if (!entry || entry->caFile.empty()) {
        ServerAddress at = address;
        if (entry)
            at = entry->port.empty() && !entry->instance.empty()
                     ? ServerAddress{entry->host + '\\' + entry->instance, {}}
                     : ServerAddress{entry->host, entry->port.empty() ? "1433" : entry->port};
        auto look = std::make_shared<ServerLook>();
        engine_.impl().Run({"Connecting", nullptr, nullptr, true},
                           [look, serverName, at, timeout = std::max(1, LoginTimeoutSeconds)] {
                               *look = LookAtServer(serverName, at, timeout);
                           });
        route = DecideTrust(*look, serverName, databaseName_, engine_.impl().trustedThisRun,
                            entry ? std::optional<RouteEntry>(RouteEntry{serverName, entry->globalLines, entry->lines})
                                  : std::nullopt);
    }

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
    Wipe(password);

    const auto timeout = static_cast<SQLULEN>(std::max(1, LoginTimeoutSeconds));
    TDBEngine::Impl& impl = engine_.impl();
    // Filled on the worker; a connect left behind after a cancel closes
    // there, when it ends, with no one waiting for it.
    auto made = std::make_shared<std::unique_ptr<Conn>>();
    impl.Run(
        {"Connecting", nullptr, nullptr, true},
        [made, &impl, connection = std::move(connection), timeout, byEntry, route, autocommit, readOnly]() mutable {
            WipeOnExit wipeConnection{connection};
            auto conn = std::make_unique<Conn>();
            conn->dbc = OdbcHandle(SQL_HANDLE_DBC, impl.Environment().get());
            const OdbcHandle& dbc = conn->dbc;
            Check(SQLSetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(timeout), 0),
                  dbc, "SQLSetConnectAttr");
            const std::set<int> before = TcpSockets();
            std::optional<TrustRoute::InUse> routeInUse;
            if (route) routeInUse.emplace(*route);
            // No completed connection string comes back: it would hold the password.
            const SQLRETURN rc = SQLDriverConnect(dbc.get(), nullptr, reinterpret_cast<SQLCHAR*>(connection.data()),
                                                  SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
            routeInUse.reset();
            Wipe(connection);
            try {
                Check(rc, dbc, "SQLDriverConnect");
            } catch (const EDBEngineError& e) {
                if (!OnlyConnectionFailed(e)) throw;
                throw EDBEngineError(
                    e.Message() + '\n' +
                        NoEncryptedSessionText(byEntry && !route ? "its certificate may have failed the check that its "
                                                         "freetds.conf entry sets"
                                                       : "its certificate may not be the one checked before the login"),
                    e.Errors());
            }
            conn->dbc.SetConnected(true);
            conn->socket = NewSocket(before);
            Check(SQLSetConnectAttr(dbc.get(), SQL_ATTR_AUTOCOMMIT,
                                    reinterpret_cast<SQLPOINTER>(autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF),
                                    0),
                  dbc, "SQLSetConnectAttr");
            Check(SQLSetConnectAttr(dbc.get(), SQL_ATTR_ACCESS_MODE,
                                    reinterpret_cast<SQLPOINTER>(readOnly ? SQL_MODE_READ_ONLY : SQL_MODE_READ_WRITE),
                                    0),
                  dbc, "SQLSetConnectAttr");
            *made = std::move(conn);
        });
    conn_ = std::move(*made);
    lost_ = false;
}
