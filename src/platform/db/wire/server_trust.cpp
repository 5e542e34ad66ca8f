#include "platform/db/wire/server_trust.h"

#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/db/wire/cert_verdict.h"
#include "platform/db/wire/known_servers.h"
#include "platform/db/wire/tds_probe.h"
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

// The trusted authorities: $SSL_CERT_FILE, else the system's bundle.
std::string TrustedAuthoritiesFile()
{
    if (const char* file = std::getenv(X509_get_default_cert_file_env()); file && *file) return file;
    return "/etc/ssl/certs/ca-certificates.crt";
}

} // namespace

std::string SameAsAccepted(const AcceptedServer& accepted, const std::vector<std::string>& chain)
{
    const CertificateVerdict v =
        JudgeCertificate(chain, accepted.anchors, accepted.host, accepted.pinned, accepted.rules);
    if (v.fingerprint != accepted.fingerprint)
        return "it shows another certificate than the one checked before the login";
    if (v.verdict != Verdict::Vouched && v.verdict != Verdict::Pinned)
        return "its certificate failed the check made before the login: " + v.reason;
    return {};
}

namespace {

// The user's answer to the question about a certificate no authority
// vouches for; on Yes it is pinned (or, where known_servers cannot be
// written, trusted for the run).
void AskTrust(const ServerLook& look, const CertificateVerdict& v, std::string_view serverName,
              std::string_view databaseName, TrustedThisRun& trustedThisRun, std::string_view redirectedBy)
{
    ServerCertificate shown = DescribeCertificate(look.chain.front()).value_or(ServerCertificate{});
    shown.server = serverName;
    shown.redirectedBy = redirectedBy;
    shown.reason = v.reason;
    shown.weakness = v.weakness;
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

AcceptedServer DecideTrust(const ServerLook& look, std::string_view serverName, std::string_view databaseName,
                           TrustedThisRun& trustedThisRun, const FreeTdsEntry* entry, std::string_view redirectedBy)
{
    // A freetds.conf entry with a "ca file" decides by that file alone, as
    // the driver did with it: no pin, no question.
    if (entry && !entry->caFile.empty()) {
        const AnchorRules rules{true, entry->checkHostName};
        const std::string anchors = ReadFile(entry->caFile);
        const CertificateVerdict v = JudgeCertificate(look.chain, anchors, look.host, std::nullopt, rules);
        if (v.verdict != Verdict::Vouched)
            throw EDBEngineError(NoEncryptedSessionText(
                "its certificate failed the check that its freetds.conf entry sets: " + v.reason));
        return {v.fingerprint, anchors, look.host, std::nullopt, rules};
    }
    const std::string& key = look.key;
    const std::string path = KnownServersPath();
    std::optional<std::string> pinned = FindKnownServer(path, key);
    if (!pinned)
        if (const auto it = trustedThisRun.find(key); it != trustedThisRun.end()) pinned = it->second;
    const std::string anchors = ReadFile(TrustedAuthoritiesFile());
    const CertificateVerdict v = JudgeCertificate(look.chain, anchors, look.host, pinned);
    switch (v.verdict) {
    case Verdict::Vouched: return {v.fingerprint, anchors, look.host, std::nullopt, {}};
    case Verdict::Changed:
        throw EDBEngineError(
            Format("The certificate of server '%s' has changed: the one trusted before has the SHA-256 fingerprint "
                   "%s, the server now shows one with %s. Nothing was sent to it. If the change is expected, remove "
                   "the line \"%s\" from %s and connect again",
                   {serverName, *pinned, v.fingerprint, KnownServerLine(key, *pinned), path}));
    case Verdict::Refused:
        throw EDBEngineError(
            Format("The certificate of server '%s' is refused: %s. Nothing was sent to it", {serverName, v.reason}));
    case Verdict::Unvouched: AskTrust(look, v, serverName, databaseName, trustedThisRun, redirectedBy); break;
    case Verdict::Pinned: break;
    }
    // Pinned now, or trusted for the run: the data connection must show it.
    return {v.fingerprint, anchors, look.host, v.fingerprint, {}};
}
