#include "platform/db/server_trust.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/db/connect_settings.h"
#include "platform/db/known_servers.h"
#include "platform/db/tds_probe.h"
#include "platform/dialogs.h"
#include "platform/exceptions.h"
#include "platform/text.h"

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};

X509Ptr FromDer(const std::string& der)
{
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string BioText(BIO* bio)
{
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string NameText(const X509_NAME* name)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    return BioText(bio.get());
}

std::string TimeText(const ASN1_TIME* t)
{
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

std::string Sha256(X509* x)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(x, EVP_sha256(), md, &n);
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        if (i) out += ':';
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0x0F];
    }
    return out;
}

std::string Pem(X509* x)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), x);
    return BioText(bio.get());
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// "" when the chain leads to one of anchors (PEM) and names host; else why not.
std::string CheckChain(const std::vector<std::string>& chain, const std::string& anchors, const std::string& host)
{
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    BioPtr bio(BIO_new_mem_buf(anchors.data(), static_cast<int>(anchors.size())));
    std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    if (infos)
        for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i)
            if (X509* x = sk_X509_INFO_value(infos.get(), i)->x509) X509_STORE_add_cert(store.get(), x);
    ERR_clear_error();

    X509Ptr leaf = FromDer(chain.front());
    std::unique_ptr<STACK_OF(X509), StackFree> rest(sk_X509_new_null());
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (X509* x = FromDer(chain[i]).release()) sk_X509_push(rest.get(), x);
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!leaf || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), rest.get()) != 1)
        return "unreadable certificate";
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (IsAddress(host))
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    const bool ok = X509_verify_cert(ctx.get()) == 1;
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return ok ? std::string() : X509_verify_cert_error_string(err);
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
    look.host = at.host;
    look.port = at.port.empty() ? LookUpInstancePort(at.host, at.instance, timeoutSeconds, serverName) : at.port;
    // One line per server: the host with its port, or with its instance
    // when the instance names the port (which may change between starts).
    look.key = at.port.empty() ? Lower(at.host) + "\\" + Upper(at.instance) : Lower(at.host) + "," + look.port;
    look.chain = ProbeServerCertificates(at.host, look.port, timeoutSeconds, serverName);
    return look;
}

std::shared_ptr<TrustRoute> DecideTrust(const ServerLook& look, std::string_view serverName,
                                        std::string_view databaseName, TrustedThisRun& trustedThisRun,
                                        const std::optional<RouteEntry>& entry)
{
    const std::string& key = look.key;
    // By host, the entry is named after it: the login carries the name as
    // the server's, as it would without an entry.
    const RouteEntry route = entry ? *entry : RouteEntry{look.host, GlobalLines(), {}};
    const std::string anchors = ReadFile(TrustedAuthoritiesFile());
    const std::string why = CheckChain(look.chain, anchors, look.host);
    if (why.empty())
        return std::make_shared<TrustRoute>(look.host, look.port, TrustedAuthoritiesFile(), anchors, true, route);

    X509Ptr leaf = FromDer(look.chain.front());
    if (!leaf) throw EDBEngineError(NoEncryptedSessionText());
    const std::string fingerprint = Sha256(leaf.get());
    const std::string path = KnownServersPath();
    std::optional<std::string> pinned = FindKnownServer(path, key);
    if (!pinned)
        if (const auto it = trustedThisRun.find(key); it != trustedThisRun.end()) pinned = it->second;
    if (pinned) {
        if (*pinned != fingerprint)
            throw EDBEngineError(Format(
                "The certificate of server '%s' has changed: the one trusted before has the SHA-256 fingerprint "
                "%s, the server now shows one with %s. Nothing was sent to it. If the change is expected, remove "
                "the line \"%s\" from %s and connect again",
                {serverName, *pinned, fingerprint, KnownServerLine(key, *pinned), path}));
        return std::make_shared<TrustRoute>(look.host, look.port, std::string(), Pem(leaf.get()), false, route);
    }

    const ServerCertificate shown{std::string(serverName),
                                  NameText(X509_get_subject_name(leaf.get())),
                                  NameText(X509_get_issuer_name(leaf.get())),
                                  TimeText(X509_get0_notBefore(leaf.get())),
                                  TimeText(X509_get0_notAfter(leaf.get())),
                                  fingerprint,
                                  why};
    if (!Dialogs().TrustServerCertificate(shown))
        throw EDatabaseError(Format("Cannot connect to database '%s'", {databaseName}));
    try {
        AddKnownServer(path, key, fingerprint);
    } catch (const EInOutError& e) {
        // Trusted all the same, for this run: like a name list that cannot
        // be written, the failure is reported and the connect goes on.
        trustedThisRun[key] = fingerprint;
        ShowErrorReport(EDatabaseError(Format("The certificate of server '%s' is trusted for this run only: %s "
                                              "could not be written (%s)",
                                              {serverName, path, e.Message()})));
    }
    return std::make_shared<TrustRoute>(look.host, look.port, std::string(), Pem(leaf.get()), false, route);
}
