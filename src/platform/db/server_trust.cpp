#include "platform/db/server_trust.h"

#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/db/cert_verdict.h"
#include "platform/db/connect_settings.h"
#include "platform/db/known_servers.h"
#include "platform/db/tds_probe.h"
#include "platform/dialogs.h"
#include "platform/exceptions.h"
#include "platform/text.h"

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The lines of every [global] section of the files the driver reads, in its
// order: it reads each file's before it looks for a server's entry, so a
// connection by host has them all.
std::string GlobalLines()
{
    std::string out;
    for (const auto& path : FreeTdsConfFiles()) {
        std::ifstream in(path);
        std::string line;
        bool global = false;
        while (std::getline(in, line)) {
            const std::string_view section = FreeTdsSectionOf(line);
            if (!section.empty()) {
                global = Lower(std::string(section)) == "global";
                continue;
            }
            if (global) out += line + '\n';
        }
    }
    return out;
}

// Where the private folder may go, best first: the user's runtime folder,
// then the temporary ones (a full one is passed over).
std::vector<std::string> PrivateBases()
{
    std::vector<std::string> out;
    for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"})
        if (const char* v = std::getenv(var); v && *v && ConfSafePath(v)) out.emplace_back(v);
    out.emplace_back("/tmp");
    return out;
}

bool WritePrivate(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    return static_cast<bool>(out);
}

} // namespace

std::string TrustedAuthoritiesFile()
{
    if (const char* file = std::getenv(X509_get_default_cert_file_env()); file && *file) return file;
    return "/etc/ssl/certs/ca-certificates.crt";
}

TrustRoute::TrustRoute(const std::string& host, const std::string& port, const std::string& anchorsFile,
                       const std::string& anchors, bool checkHostName, const RouteEntry& entry)
    : section_(entry.section)
{
    for (const std::string& base : PrivateBases()) {
        std::string tmpl = base + "/velmora-trust-XXXXXX";
        if (!::mkdtemp(tmpl.data())) continue; // mode 0700
        dir_ = tmpl;
        conf_ = dir_ + "/freetds.conf";
        // The authorities' file is named as it is where the entry can name
        // it; the pinned certificate, and a file it cannot name, are copied.
        const bool byName = !anchorsFile.empty() && ConfSafePath(anchorsFile);
        const std::string anchorsPath = byName ? anchorsFile : dir_ + "/trusted.pem";
        // The checks come last, so that they win over the user's lines.
        if ((byName || WritePrivate(anchorsPath, anchors)) &&
            WritePrivate(conf_, PrivateEntryText(entry, host, port, anchorsPath, checkHostName)))
            return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
    throw EDBEngineError("The checked certificate cannot be passed to the driver: no private folder could be "
                         "written in " +
                         PrivateBases().front());
}

TrustRoute::~TrustRoute()
{
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

TrustRoute::InUse::InUse(const TrustRoute& route)
{
    if (const char* old = std::getenv("FREETDSCONF")) {
        had_ = true;
        old_ = old;
    }
    ::setenv("FREETDSCONF", route.conf_.c_str(), 1);
}

TrustRoute::InUse::~InUse()
{
    if (had_)
        ::setenv("FREETDSCONF", old_.c_str(), 1);
    else
        ::unsetenv("FREETDSCONF");
}

ServerLook LookAtServer(std::string_view serverName, const ServerAddress& address, int timeoutSeconds)
{
    const ServerEndpoint at = CheckedEndpoint(serverName, address);
    ServerLook look;
    // A numeric form is the address the resolver takes it for: the name
    // check and the pin see that address, however it was typed.
    look.host = NumericAddress(at.host).value_or(at.host);
    look.port = at.port.empty() ? LookUpInstancePort(look.host, at.instance, timeoutSeconds, serverName) : at.port;
    // One line per server: the host with its port, or with its instance
    // when the instance names the port (which may change between starts).
    look.key = at.port.empty() ? Lower(look.host) + "\\" + Upper(at.instance) : Lower(look.host) + "," + look.port;
    look.chain = ProbeServerCertificates(look.host, look.port, timeoutSeconds, serverName);
    return look;
}

namespace {

// The user's answer to the question about a certificate no authority
// vouches for; on Yes it is pinned (or, where known_servers cannot be
// written, trusted for the run).
void AskTrust(const ServerLook& look, const CertificateVerdict& v, std::string_view serverName,
              std::string_view databaseName, TrustedThisRun& trustedThisRun)
{
    ServerCertificate shown = DescribeCertificate(look.chain.front()).value_or(ServerCertificate{});
    shown.server = serverName;
    shown.reason = v.reason;
    if (!Dialogs().TrustServerCertificate(shown))
        throw EDatabaseError(Format("Cannot connect to database '%s': the certificate of server '%s' was not trusted",
                                    {databaseName, serverName}));
    const std::string path = KnownServersPath();
    try {
        AddKnownServer(path, look.key, v.fingerprint);
    } catch (const Exception& e) {
        // Trusted all the same, for this run: like a name list that cannot
        // be written, the failure is reported and the connect goes on.
        trustedThisRun[look.key] = v.fingerprint;
        ShowErrorReport(EDatabaseError(Format("The certificate of server '%s' is trusted for this run only: %s "
                                              "could not be written (%s)",
                                              {serverName, path, e.Message()})));
    }
}

} // namespace

std::shared_ptr<TrustRoute> DecideTrust(const ServerLook& look, std::string_view serverName,
                                        std::string_view databaseName, TrustedThisRun& trustedThisRun,
                                        const std::optional<RouteEntry>& entry)
{
    const std::string& key = look.key;
    // By host, the entry is named after it: the login carries the name as
    // the server's, as it would without an entry.
    const RouteEntry route = entry ? *entry : RouteEntry{look.host, GlobalLines(), {}};
    const std::string path = KnownServersPath();
    std::optional<std::string> pinned = FindKnownServer(path, key);
    if (!pinned)
        if (const auto it = trustedThisRun.find(key); it != trustedThisRun.end()) pinned = it->second;
    const std::string anchors = ReadFile(TrustedAuthoritiesFile());
    const CertificateVerdict v = JudgeCertificate(look.chain, anchors, look.host, pinned);
    switch (v.verdict) {
    case Verdict::Vouched:
        return std::make_shared<TrustRoute>(look.host, look.port, TrustedAuthoritiesFile(), anchors, true, route);
    case Verdict::Changed:
        throw EDBEngineError(
            Format("The certificate of server '%s' has changed: the one trusted before has the SHA-256 fingerprint "
                   "%s, the server now shows one with %s. Nothing was sent to it. If the change is expected, remove "
                   "the line \"%s\" from %s and connect again",
                   {serverName, *pinned, v.fingerprint, KnownServerLine(key, *pinned), path}));
    case Verdict::Refused:
        throw EDBEngineError(
            Format("The certificate of server '%s' is refused: %s. Nothing was sent to it", {serverName, v.reason}));
    case Verdict::Unvouched: AskTrust(look, v, serverName, databaseName, trustedThisRun); break;
    case Verdict::Pinned: break;
    }
    return std::make_shared<TrustRoute>(look.host, look.port, std::string(), CertificatePem(look.chain.front()), false,
                                        route);
}
