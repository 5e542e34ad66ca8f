#pragma once
// Whom a connection talks to, settled before the login prompt by the one
// verdict of cert_verdict.h: a pinned server must show its pinned
// certificate; else one that chains to the trusted authorities and names
// the host is taken silently; any other only once the user trusts it,
// which pins it in known_servers.
// The driver is then held to the same certificate: it reaches the server
// through a private freetds.conf entry whose "ca file" is the authorities
// (with the host-name check) or the pinned certificate.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/connect_settings.h"

// The trusted authorities: $SSL_CERT_FILE, else the system's bundle.
std::string TrustedAuthoritiesFile();

// A private folder (mode 0700) with the entry and its certificates, for one
// connect; removed with the route.
class TrustRoute {
public:
    // anchors: the PEM certificates the driver takes as trusted; anchorsFile:
    // the file they came from ("" when none).
    TrustRoute(const std::string& host, const std::string& port, const std::string& anchorsFile,
               const std::string& anchors, bool checkHostName, const RouteEntry& entry);
    ~TrustRoute();
    TrustRoute(const TrustRoute&) = delete;
    TrustRoute& operator=(const TrustRoute&) = delete;

    // The entry's name, for SERVERNAME.
    const std::string& Section() const { return section_; }

    // Points $FREETDSCONF at the route's file while it lives (the driver
    // reads it anew for each connect), then puts the old value back.
    class InUse {
    public:
        explicit InUse(const TrustRoute& route);
        ~InUse();
        InUse(const InUse&) = delete;
        InUse& operator=(const InUse&) = delete;

    private:
        bool had_ = false;
        std::string old_;
    };

private:
    std::string dir_;
    std::string conf_;
    std::string section_;
};

// Fingerprints trusted in this run whose line could not be written.
using TrustedThisRun = std::map<std::string, std::string>;

// What a look at the server found: where it is, the line that would pin
// it, and the certificates it showed.
struct ServerLook {
    std::string host;
    std::string port;
    std::string key;                // "host,port" or "host\INSTANCE"
    std::vector<std::string> chain; // DER, the server's own first
};

// Resolves a named instance's port and reads the certificates (network
// only: no dialog). Throws EDBEngineError when the server cannot be
// reached or offers no encryption.
ServerLook LookAtServer(std::string_view serverName, const ServerAddress& address, int timeoutSeconds);

// Checks what the look found, or asks the user, and gives the route the
// driver must take. Throws EDBEngineError when the server shows another
// certificate than the pinned one or one the verdict refuses, EDatabaseError
// "Cannot connect to database '%s': ..." when the user says No, and
// EDatabaseError naming known_servers when that file is refused.
// entry: the user's freetds.conf entry the server was named by, if any.
std::shared_ptr<TrustRoute> DecideTrust(const ServerLook& look, std::string_view serverName,
                                        std::string_view databaseName, TrustedThisRun& trustedThisRun,
                                        const std::optional<RouteEntry>& entry = std::nullopt);
