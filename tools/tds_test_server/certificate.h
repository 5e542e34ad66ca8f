#pragma once
// Certificates made at start, so that no caller needs the openssl tool: by
// default a fresh P-256 key and a certificate for 127.0.0.1, valid for two
// days. Failures throw TlsError.
#include <string>

namespace tds {

// How the server's own certificate is made; the defaults give a sound one,
// the others the weak or odd ones a client must refuse.
struct CertificateForm {
    int rsaBits = 0;               // 0: a P-256 key
    std::string digest = "sha256"; // of the signature
    bool authority = false;        // CA:TRUE on the server's own certificate
    long validFromDays = 0;        // relative to now
    long validUntilDays = 2;
};

// Self-signed, with this subject ("/CN=name/O=...").
void makeSelfSigned(const std::string& subject, const CertificateForm& form, const std::string& certFile,
                    const std::string& keyFile);

// CN=127.0.0.1, signed by the authority in authorityFile (its key in
// authorityFile + ".key"). The authority is made first when the file does
// not exist yet; servers that start together make it once.
void makeSignedBy(const std::string& authorityFile, const CertificateForm& form, const std::string& certFile,
                  const std::string& keyFile);

} // namespace tds
