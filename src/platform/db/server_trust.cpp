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

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// "" when the chain leads to one of anchors (PEM) and names host; else why not.
// anyAnchor: any certificate of anchors may end the chain, the server's own
// too (a freetds.conf entry's "ca file", as the driver took it).
std::string CheckChain(const std::vector<std::string>& chain, const std::string& anchors, const std::string& host,
                       bool anyAnchor = false)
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
    if (anyAnchor) X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (host.empty()) {
        // a freetds.conf entry's "check certificate hostname = no"
    } else if (IsAddress(host))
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

} // namespace

std::string TrustedAuthoritiesFile()
{
    if (const char* file = std::getenv(X509_get_default_cert_file_env()); file && *file) return file;
    return "/etc/ssl/certs/ca-certificates.crt";
}

ServerLook LookAtServer(std::string_view serverName, const ServerAddress& address, int timeoutSeconds, ConnectCut* cut)
{
    const ServerEndpoint at = CheckedEndpoint(serverName, address);
    ServerLook look;
    look.host = at.host;
    look.port = at.port.empty() ? LookUpInstancePort(at.host, at.instance, timeoutSeconds, serverName, cut) : at.port;
    // One line per server: the host with its port, or with its instance
    // when the instance names the port (which may change between starts).
    look.key = at.port.empty() ? Lower(at.host) + "\\" + Upper(at.instance) : Lower(at.host) + "," + look.port;
    ProbeResult probe = ProbeServer(at.host, look.port, timeoutSeconds, serverName, cut);
    look.chain = std::move(probe.chain);
    look.strict = probe.strict;
    return look;
}

std::string SameAsAccepted(const TrustVerdict& verdict, const std::vector<std::string>& chain)
{
    X509Ptr leaf = chain.empty() ? nullptr : FromDer(chain.front());
    if (!leaf || Sha256(leaf.get()) != verdict.fingerprint)
        return "it shows another certificate than the one checked before the login";
    const std::string why =
        verdict.anchors.empty() ? std::string() : CheckChain(chain, verdict.anchors, verdict.host, verdict.anyAnchor);
    return why.empty() ? why : "its certificate failed the check made before the login: " + why;
}

TrustVerdict DecideTrust(const ServerLook& look, std::string_view serverName, std::string_view databaseName,
                         TrustedThisRun& trustedThisRun, const FreeTdsEntry* entry)
{
    const std::string& key = look.key;
    X509Ptr leaf = FromDer(look.chain.front());
    if (!leaf) throw EDBEngineError(NoEncryptedSessionText());
    const std::string fingerprint = Sha256(leaf.get());
    if (entry && !entry->caFile.empty()) {
        const std::string anchors = ReadFile(entry->caFile);
        const std::string host = entry->checkHostName ? look.host : std::string();
        if (const std::string why = CheckChain(look.chain, anchors, host, true); !why.empty())
            throw EDBEngineError(
                NoEncryptedSessionText("its certificate failed the check that its freetds.conf entry sets: " + why));
        return {fingerprint, anchors, host, true};
    }
    const std::string anchors = ReadFile(TrustedAuthoritiesFile());
    const std::string why = CheckChain(look.chain, anchors, look.host);
    if (why.empty()) return {fingerprint, anchors, look.host};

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
        return {fingerprint, {}, {}};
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
    return {fingerprint, {}, {}};
}
