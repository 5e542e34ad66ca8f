#pragma once
// Whom a connection talks to, settled before the login prompt. A
// certificate that chains to the trusted authorities and names the host is
// taken silently; any other only once the user trusts it, which pins it in
// known_servers; a pinned server that shows another certificate is refused.
// The data connection's own handshake is then held to the same
// certificate (TrustVerdict).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/connect_settings.h"

class ConnectCut;

// The trusted authorities: $SSL_CERT_FILE, else the system's bundle.
std::string TrustedAuthoritiesFile();

// Fingerprints trusted in this run whose line could not be written.
using TrustedThisRun = std::map<std::string, std::string>;

// What a look at the server found: where it is, the line that would pin
// it, and the certificates it showed.
struct ServerLook {
    std::string host;
    std::string port;
    std::string key;                // "host,port" or "host\INSTANCE"
    std::vector<std::string> chain; // DER, the server's own first
    bool strict = false;            // it speaks only TDS 8.0 strict
};

// Resolves a named instance's port and reads the certificates (network
// only: no dialog). Throws EDBEngineError when the server cannot be
// reached or offers no encryption.
// cut (may be null) ends the look at once.
ServerLook LookAtServer(std::string_view serverName, const ServerAddress& address, int timeoutSeconds,
                        ConnectCut* cut = nullptr);

// What the look accepted, for the connection that carries the data: the
// same leaf, and when an authority vouched for it, the same check again.
struct TrustVerdict {
    std::string fingerprint; // SHA-256 of the leaf
    std::string anchors;     // PEM authorities it was checked against; "" for a pin
    std::string host;        // the name checked with them; "" for none
    bool anyAnchor = false;  // a freetds.conf entry's "ca file": any of it may end the chain
};

// "" when chain is the one verdict took, else why not (for
// NoEncryptedSessionText).
std::string SameAsAccepted(const TrustVerdict& verdict, const std::vector<std::string>& chain);

// Checks what the look found, or asks the user, and gives what the data
// connection must show. Throws EDBEngineError when the server shows another
// certificate than the pinned one, and EDatabaseError "Cannot connect to
// database '%s'" when the user says No.
// entry: the user's freetds.conf entry the server was named by, if any;
// one with a "ca file" is checked against that file alone (and the host,
// unless the entry says "check certificate hostname = no"), never asked
// about: a failure throws EDBEngineError.
TrustVerdict DecideTrust(const ServerLook& look, std::string_view serverName, std::string_view databaseName,
                         TrustedThisRun& trustedThisRun, const FreeTdsEntry* entry = nullptr);
