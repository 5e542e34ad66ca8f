/*
 * Makes keys and X.509 certificates with OpenSSL and writes them as PEM files, either self-signed
 * or signed by an authority kept on disk. Both entry points run the same path: a key, a bare
 * certificate with serial, dates and subject, then extensions, then the signature, then the key
 * and certificate files. The authority's two files are the only state shared between processes,
 * and a lock on their folder covers the step that finds, makes or loads them. OpenSSL objects are
 * held in owning pointers, so a throw at any step frees what was built so far.
 */
#include "certificate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tls.h"

namespace tds {

namespace {

// The free function is a template argument, so the deleter holds no state. unique_ptr skips it for
// null, which lets a failed OpenSSL call be stored first and tested afterwards.
template <auto Free>
struct Freer {
    template <typename T>
    void operator()(T* p) const
    {
        Free(p);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION_free>>;

const char kAuthoritySubject[] = "/CN=Velmora Test Authority";
constexpr long kDaySeconds = 24L * 60 * 60;

[[noreturn]] void fail(const std::string& what) { throw TlsError(opensslError(what)); }

// With rsaBits 0 or below the key is P-256; 2048, for example, gives RSA of that size. The caller
// owns the result, which is never null.
KeyPtr newKey(int rsaBits = 0)
{
    KeyPtr key(rsaBits > 0 ? EVP_RSA_gen(static_cast<unsigned>(rsaBits)) : EVP_EC_gen("P-256"));
    if (!key) fail("cannot make a key");
    return key;
}

// "/CN=a/O=b" into a name; the same form openssl's -subj takes.
void setSubject(X509* cert, const std::string& subject)
{
    // This pointer belongs to cert, so entries added through it change the certificate directly
    // and it must not be freed.
    X509_NAME* name = X509_get_subject_name(cert);
    size_t at = 0;
    while (at < subject.size()) {
        if (subject[at] != '/') fail("a subject is /FIELD=VALUE..., got '" + subject + "'");
        // For "/CN=a/O=b" the first pass has at 0 and end 5, giving "CN=a"; the second has at 5
        // and end 9, giving "O=b". A value therefore cannot contain '/', but it can contain '=',
        // since only the first one splits the field.
        const size_t end = std::min(subject.find('/', at + 1), subject.size());
        const std::string part = subject.substr(at + 1, end - at - 1);
        const size_t eq = part.find('=');
        if (eq == std::string::npos || eq == 0 ||
            !X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1, 0))
            fail("bad subject field '" + part + "'");
        at = end;
    }
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so ext still frees its own object on return.
    if (!ext || !X509_add_ext(cert, ext.get(), -1)) fail("cannot add a certificate extension");
}

// A fresh certificate with serial, dates and key; no extensions yet.
CertPtr bareCertificate(const std::string& subject, EVP_PKEY* key, const CertificateForm& form)
{
    CertPtr cert(X509_new());
    BnPtr serial(BN_new());
    // 159 random bits keep the serial positive and within 20 bytes once DER-encoded, the most that
    // X.509 profiles allow. The dates are offsets in seconds from now: validUntilDays 2 becomes
    // 172800, and a negative day count lies in the past.
    if (!cert || !serial || !BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
        !X509_set_version(cert.get(), X509_VERSION_3) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), form.validFromDays * kDaySeconds) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), form.validUntilDays * kDaySeconds) ||
        !X509_set_pubkey(cert.get(), key))
        fail("cannot make a certificate");
    setSubject(cert.get(), subject);
    return cert;
}

// issuer null: self-signed with key. Extensions as openssl req -x509 gives
// them, plus the address a client that checks the name looks for. A
// server's own certificate may only serve, unless form asks for CA:TRUE.
CertPtr newCertificate(const std::string& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool forServer,
                       const CertificateForm& form = {})
{
    CertPtr cert = bareCertificate(subject, key, form);
    // A self-signed certificate is its own issuer, so its subject must already be set before the
    // name is copied below.
    X509* signer = issuer ? issuer : cert.get();
    if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(signer))) fail("cannot make a certificate");
    // The order matters: "hash" needs the public key already in cert, and "keyid:always" copies
    // the signer's subject key identifier. When cert signs itself, that identifier exists only
    // because this line ran first.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (!forServer) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints,
                     form.authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
        // With form.authority set, the serverAuth limit is left out along with CA:FALSE; the
        // address below is added either way.
        if (!form.authority) addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    }
    const EVP_MD* md = EVP_get_digestbyname(form.digest.c_str());
    if (!md) fail("unknown digest " + form.digest);
    // Signing comes last because the signature covers the subject, dates and extensions; a later
    // change to them would invalidate it.
    if (!X509_sign(cert.get(), issuerKey ? issuerKey : key, md)) fail("cannot sign a certificate");
    return cert;
}

std::string bioText(BIO* bio)
{
    char* data = nullptr;
    // The bytes still belong to the BIO, so they are copied into the string before the caller's
    // BioPtr releases them.
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string keyPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("cannot write a key");
    return bioText(bio.get());
}

std::string certPem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("cannot write a certificate");
    return bioText(bio.get());
}

// Written beside path and renamed over it, so the file has mode whatever was
// there before, and a symlink at path is replaced rather than followed.
void writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    std::string temp = path + ".XXXXXX";
    // The temporary file sits in the same folder as path, because rename cannot cross file
    // systems.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw TlsError("cannot write " + path + ": " + std::strerror(errno));
    // Takes the error as an argument because close and unlink may overwrite errno. It always
    // throws, so no caller continues after it.
    const auto failed = [&](int err) {
        ::unlink(temp.c_str());
        throw TlsError("cannot write " + path + ": " + std::strerror(err));
    };
    // The mode is set while the file is still empty, so the text is never readable under a wider
    // mode than asked for.
    if (::fchmod(fd, mode) != 0) {
        const int err = errno;
        ::close(fd);
        failed(err);
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // write may accept fewer bytes than offered, hence the loop. A return of 0 sets no errno,
        // so it is reported as a full disk instead of looping forever.
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            ::close(fd);
            failed(err);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) failed(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) failed(errno);
}

// The key alone may be read by its owner.
void writePair(X509* cert, EVP_PKEY* key, const std::string& certFile, const std::string& keyFile)
{
    // The key goes first: makeSignedBy takes the certificate file's presence as proof that the
    // authority is complete. A run that stops between the two writes leaves no certificate, so the
    // next run makes both again.
    writeFile(keyFile, keyPem(key), 0600);
    writeFile(certFile, certPem(cert), 0644);
}

// Holds an exclusive lock on the authority's folder while the authority is
// made or read; nothing is left behind.
class AuthorityLock {
public:
    explicit AuthorityLock(const std::string& authorityFile)
    {
        // "ca.pem" locks ".", "/ca.pem" locks "/" and "certs/ca.pem" locks "certs". The folder is
        // locked rather than the file, which may not exist yet and is replaced by rename.
        const size_t slash = authorityFile.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".")
                                   : slash == 0               ? std::string("/")
                                                              : authorityFile.substr(0, slash);
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
            const int err = errno;
            // The destructor does not run when a constructor throws, so the descriptor is closed
            // here.
            if (fd_ >= 0) ::close(fd_);
            throw TlsError("cannot lock the folder " + folder + ": " + std::strerror(err));
        }
    }
    ~AuthorityLock() { ::close(fd_); }
    AuthorityLock(const AuthorityLock&) = delete;
    AuthorityLock& operator=(const AuthorityLock&) = delete;

private:
    int fd_ = -1;
};

void loadAuthority(const std::string& file, CertPtr& cert, KeyPtr& key)
{
    BioPtr certBio(BIO_new_file(file.c_str(), "r"));
    if (certBio) cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    BioPtr keyBio(BIO_new_file((file + ".key").c_str(), "r"));
    if (keyBio) key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!cert) fail("cannot read the authority " + file);
    if (!key) fail("cannot read the authority's key " + file + ".key");
    // The comparison gives 0 when the date cannot be read, so such an authority is refused as well
    // as an expired one.
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0)
        throw TlsError("the authority " + file + " has expired; remove it and " + file + ".key to make a new one");
}

} // namespace

void makeSelfSigned(const std::string& subject, const CertificateForm& form, const std::string& certFile,
                    const std::string& keyFile)
{
    KeyPtr key = newKey(form.rsaBits);
    CertPtr cert = newCertificate(subject, key.get(), nullptr, nullptr, true, form);
    writePair(cert.get(), key.get(), certFile, keyFile);
}

void makeSignedBy(const std::string& authorityFile, const CertificateForm& form, const std::string& certFile,
                  const std::string& keyFile)
{
    CertPtr authority;
    KeyPtr authorityKey;
    {
        // The existence test, the making and the loading share one lock, so a second process waits
        // and then loads the finished pair. The block ends before the server's own key is made,
        // since by then the authority is in memory.
        AuthorityLock lock(authorityFile);
        if (::access(authorityFile.c_str(), F_OK) != 0) {
            authorityKey = newKey();
            // No form is passed, so the authority gets the defaults: sha256 and two days of
            // validity, whatever the server's certificate asks for.
            authority = newCertificate(kAuthoritySubject, authorityKey.get(), nullptr, nullptr, false);
            writePair(authority.get(), authorityKey.get(), authorityFile, authorityFile + ".key");
        } else {
            loadAuthority(authorityFile, authority, authorityKey);
        }
    }
    KeyPtr key = newKey(form.rsaBits);
    CertPtr cert = newCertificate("/CN=127.0.0.1", key.get(), authority.get(), authorityKey.get(), true, form);
    writePair(cert.get(), key.get(), certFile, keyFile);
}

} // namespace tds
