#pragma once
// Whom a connection talks to, settled before the login prompt by the one
// verdict of cert_verdict.h: a pinned server must show its pinned
// certificate; else one that chains to the trusted authorities and names
// the host is taken silently; any other only once the user trusts it,
// which pins it in known_servers.
// The data connection's own handshake is then held to the same verdict
// (AcceptedServer, SameAsAccepted).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/wire/cert_verdict.h"
#include "platform/db/wire/connstr.h"
#include "platform/db/wire/tds_probe.h"

// Fingerprints trusted in this run whose line could not be written.
using TrustedThisRun = std::map<std::string, std::string>;

// What the look accepted, for the connection that carries the data: the
// same leaf, judged again by the same rules.
struct AcceptedServer {
    std::string fingerprint;           // the server's own certificate
    std::string anchors;               // PEM authorities it was judged against
    std::string host;                  // as the look judged it
    std::optional<std::string> pinned; // the fingerprint the user trusted
    AnchorRules rules;                 // a freetds.conf entry's, or the authorities'
};

// "" when chain is the one verdict took, else why not (for
// NoEncryptedSessionText).
std::string SameAsAccepted(const AcceptedServer& accepted, const std::vector<std::string>& chain);

// Checks what the look found, or asks the user, and gives what the data
// connection must show. Throws EDBEngineError when the server shows another
// certificate than the pinned one or one the verdict refuses, EDatabaseError
// "Cannot connect to database '%s': ..." when the user says No, and
// EDatabaseError naming known_servers when that file is refused.
// entry: the user's freetds.conf entry the server was named by, if any;
// one with a "ca file" is checked against that file alone (and the host,
// unless the entry says "check certificate hostname = no"), never asked
// about: a failure throws EDBEngineError.
// redirectedBy: the server whose answer to the login sent the connection
// here ("" for a server the user named), for the question's text.
AcceptedServer DecideTrust(const ServerLook& look, std::string_view serverName, std::string_view databaseName,
                           TrustedThisRun& trustedThisRun, const FreeTdsEntry* entry = nullptr,
                           std::string_view redirectedBy = {});
