#include "platform/db/wire/cert_verdict.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "platform/db/wire/connect_settings.h"
#include "platform/exceptions.h"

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

// What OpenSSL's security level 2 asks of keys and signatures.
constexpr int kSecurityLevel = 2;
constexpr int kSecurityBits = 112;

X509Ptr FromDer(std::string_view der)
{
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    return x;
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
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return "?";
    return BioText(bio.get());
}

std::string TimeText(const ASN1_TIME* t)
{
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    char buf[64];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return "?";
    return buf;
}

std::string Sha256(X509* x)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(x, EVP_sha256(), md, &n) != 1) return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        if (i) out += ':';
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0x0F];
    }
    return out;
}

// "" when the dates hold now, else why not.
std::string DatesProblem(X509* leaf)
{
    const ASN1_TIME* from = X509_get0_notBefore(leaf);
    const ASN1_TIME* until = X509_get0_notAfter(leaf);
    const int started = from ? X509_cmp_current_time(from) : 0;
    const int ends = until ? X509_cmp_current_time(until) : 0;
    const std::string dates = "valid from " + TimeText(from) + " until " + TimeText(until);
    if (started == 0 || ends == 0) return "its dates cannot be read";
    if (started > 0) return "it is not valid yet (" + dates + ")";
    if (ends < 0) return "it has expired (" + dates + ")";
    return {};
}

// "" when the certificate may serve a TLS server at all, else why not: what
// no pin and no authority can make good.
std::string UseProblem(X509* leaf)
{
    const uint32_t flags = X509_get_extension_flags(leaf);
    if (flags & EXFLAG_INVALID) return "it cannot be read";
    if (X509_check_purpose(leaf, X509_PURPOSE_SSL_SERVER, 0) != 1)
        return "it is not for a TLS server (its key usage or extended key usage excludes serverAuth)";
    if (!X509_get0_pubkey(leaf)) return "its key cannot be read";
    if (X509_get_signature_info(leaf, nullptr, nullptr, nullptr, nullptr) != 1) return "its signature cannot be read";
    return DatesProblem(leaf);
}

// Each way its key or signature falls short of 112 bits of security.
std::vector<std::string> Weaknesses(X509* leaf)
{
    std::vector<std::string> found;
    EVP_PKEY* key = X509_get0_pubkey(leaf);
    if (EVP_PKEY_get_security_bits(key) < kSecurityBits) {
        const char* type = EVP_PKEY_get0_type_name(key);
        found.push_back(
            Format("its key is too weak (%s, %s bits)", {type ? type : "?", std::to_string(EVP_PKEY_get_bits(key))}));
    }
    int digest = NID_undef, secbits = 0;
    X509_get_signature_info(leaf, &digest, nullptr, &secbits, nullptr);
    if (secbits < kSecurityBits)
        found.push_back(
            Format("it is signed with a weak digest (%s)", {digest == NID_undef ? "?" : OBJ_nid2sn(digest)}));
    return found;
}

// "" when an authority's certificate for a server may be taken, else why
// not: a server's own (no CA:TRUE) and strong enough.
std::string AuthorityRulesProblem(X509* leaf)
{
    const uint32_t flags = X509_get_extension_flags(leaf);
    if ((flags & EXFLAG_BCONS) && (flags & EXFLAG_CA))
        return "it is an authority's certificate (CA:TRUE), not a server's";
    const std::vector<std::string> weak = Weaknesses(leaf);
    return weak.empty() ? std::string() : weak.front();
}

std::string Joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return out;
}

// The name check: false when it cannot be set up, which must refuse.
bool CheckIdentity(X509_VERIFY_PARAM* param, std::string_view host)
{
    if (const auto address = NumericAddress(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, address->c_str()) == 1;
    if (host.empty() || host.find('\0') != std::string_view::npos) return false;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
}

std::unique_ptr<X509_STORE, StoreFree> Store(const std::string& anchorsPem)
{
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    BioPtr bio(BIO_new_mem_buf(anchorsPem.data(), static_cast<int>(anchorsPem.size())));
    std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
        store && bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (infos)
        for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i)
            if (X509* x = sk_X509_INFO_value(infos.get(), i)->x509) X509_STORE_add_cert(store.get(), x);
    ERR_clear_error();
    return store;
}

// Whether the chain leads to one of the anchors and names host; why not
// into why. Refused when the check itself cannot be set up. authLevel:
// OpenSSL's security level for the chain's keys and signatures.
Verdict CheckChain(const std::vector<std::string>& chain, X509* leaf, const std::string& anchorsPem,
                   std::string_view host, AnchorRules rules, int authLevel, std::string& why)
{
    const auto store = Store(anchorsPem);
    std::unique_ptr<STACK_OF(X509), StackFree> rest(sk_X509_new_null());
    for (std::size_t i = 1; i < chain.size() && rest; ++i)
        if (X509Ptr x = FromDer(chain[i]); x && sk_X509_push(rest.get(), x.get()) > 0) x.release();
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    const bool ready = store && rest && ctx && X509_STORE_CTX_init(ctx.get(), store.get(), leaf, rest.get()) == 1;
    X509_VERIFY_PARAM* param = ready ? X509_STORE_CTX_get0_param(ctx.get()) : nullptr;
    if (!param || X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1 ||
        (rules.checkName && !CheckIdentity(param, host))) {
        ERR_clear_error();
        why = "the check of its name cannot be set up";
        return Verdict::Refused;
    }
    X509_VERIFY_PARAM_set_auth_level(param, authLevel);
    if (rules.anyAnchor) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    const bool ok = X509_verify_cert(ctx.get()) == 1;
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    if (ok) return Verdict::Vouched;
    why = X509_verify_cert_error_string(err);
    return Verdict::Unvouched;
}

} // namespace

CertificateVerdict JudgeCertificate(const std::vector<std::string>& chain, const std::string& anchorsPem,
                                    std::string_view host, const std::optional<std::string>& pinned, AnchorRules rules)
{
    CertificateVerdict v;
    X509Ptr leaf = chain.empty() ? nullptr : FromDer(chain.front());
    if (!leaf || (v.fingerprint = Sha256(leaf.get())).empty()) {
        v.reason = "it cannot be read";
        return v;
    }
    // A pin names the one certificate the server may show, whoever vouches
    // for another.
    if (pinned && *pinned != v.fingerprint) {
        v.verdict = Verdict::Changed;
        return v;
    }
    if (v.reason = UseProblem(leaf.get()); !v.reason.empty()) return v;
    // A self-signed certificate (SQL Server makes one for itself) stands for
    // no one but itself: the user's Yes and the pin are its whole worth, so
    // its self-signature and CA flag say nothing. Anything an authority
    // signed is held to the authorities' rules.
    const bool selfSigned = X509_self_signed(leaf.get(), 1) == 1;
    ERR_clear_error();
    const std::string authorityProblem = AuthorityRulesProblem(leaf.get());
    if (!selfSigned && !authorityProblem.empty()) {
        v.reason = authorityProblem;
        return v;
    }
    if (pinned) {
        v.verdict = Verdict::Pinned;
        return v;
    }
    // A self-signed one is its own chain: its strength is judged here, by
    // the authorities' rules when an anchor holds it, else in the question.
    v.verdict = CheckChain(chain, leaf.get(), anchorsPem, host, rules, selfSigned ? 0 : kSecurityLevel, v.reason);
    if (!selfSigned) return v;
    if (v.verdict == Verdict::Vouched && !authorityProblem.empty()) {
        v.verdict = Verdict::Refused;
        v.reason = authorityProblem;
    } else if (v.verdict == Verdict::Unvouched) {
        v.weakness = Joined(Weaknesses(leaf.get()));
    }
    return v;
}

std::optional<ServerCertificate> DescribeCertificate(std::string_view der)
{
    X509Ptr x = FromDer(der);
    if (!x) return std::nullopt;
    ServerCertificate c;
    c.subject = NameText(X509_get_subject_name(x.get()));
    c.issuer = NameText(X509_get_issuer_name(x.get()));
    c.validFrom = TimeText(X509_get0_notBefore(x.get()));
    c.validUntil = TimeText(X509_get0_notAfter(x.get()));
    c.sha256 = Sha256(x.get());
    ERR_clear_error();
    return c;
}

std::string CertificatePem(std::string_view der)
{
    X509Ptr x = FromDer(der);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!x || !bio || PEM_write_bio_X509(bio.get(), x.get()) != 1) return {};
    return BioText(bio.get());
}
