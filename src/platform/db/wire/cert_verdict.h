#pragma once
// The one verdict on a server's certificate chain, wherever a TLS session
// with a server is made: the same rules for the look before the login and
// for the connection that carries the data.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/server_certificate.h"

enum class Verdict {
    Vouched,   // a trusted authority vouches for it and it names the host
    Pinned,    // it is the one pinned for the server
    Unvouched, // neither: the user may be asked (reason says why)
    Changed,   // another one is pinned for the server
    Refused,   // never taken (reason says why)
};

struct CertificateVerdict {
    Verdict verdict = Verdict::Refused;
    std::string fingerprint; // the server's own certificate, "AB:CD:..." ("" when unreadable)
    std::string reason;
    std::string weakness; // Unvouched and self-signed: how its key or signature is weak ("" when it is not)
};

// How the anchors are taken when no pin decides. The defaults are the
// authorities' rules; a freetds.conf entry's "ca file" may end the chain at
// any certificate of it, and "check certificate hostname = no" leaves the
// name out.
struct AnchorRules {
    bool anyAnchor = false;
    bool checkName = true;
};

// chain: DER, the server's own first; anchorsPem: the trusted authorities;
// host: as typed (a numeric form is taken as the resolver takes it);
// pinned: the fingerprint pinned for the server, if any. A pin wins over
// any authority. Whoever vouches for it, the server's own certificate must
// be for a server (serverAuth where it lists purposes) and within its dates.
// One an authority signed must also be a server's own (no CA:TRUE), with a
// key and signature of at least 112 bits of security (RSA 2048, no SHA-1);
// a self-signed one is taken by its pin alone, its weakness named when it
// is Unvouched.
CertificateVerdict JudgeCertificate(const std::vector<std::string>& chain, const std::string& anchorsPem,
                                    std::string_view host, const std::optional<std::string>& pinned,
                                    AnchorRules rules = {});

// What the trust question shows of a certificate (DER): subject, issuer,
// validity and fingerprint; server and reason stay empty. nullopt when it
// cannot be read.
std::optional<ServerCertificate> DescribeCertificate(std::string_view der);

// The certificate as PEM ("" when it cannot be read).
std::string CertificatePem(std::string_view der);
