#pragma once
// A look at a SQL Server before anything of the user's is sent: the
// TLS session is set up as the data connection would set it up, the
// server's certificates are read, and the connection ends right after the
// handshake. No login packet ever goes out on it.
#include <string>
#include <string_view>
#include <vector>

class ConnectCut;

struct ProbeResult {
    std::vector<std::string> chain; // DER, the server's own first
    bool strict = false;            // the server speaks only TDS 8.0 strict
};

// Throws EDBEngineError naming serverName when the server cannot be reached
// in timeoutSeconds, offers no encryption, or no TLS session comes about.
// cut (may be null) ends the look at once from another thread.
ProbeResult ProbeServer(const std::string& host, const std::string& port, int timeoutSeconds,
                        std::string_view serverName, ConnectCut* cut);

// The TCP port of a named instance, from the SQL Server Browser (UDP 1434).
std::string LookUpInstancePort(const std::string& host, const std::string& instance, int timeoutSeconds,
                               std::string_view serverName, ConnectCut* cut);

// The text of the failure for a server that offers no encryption, or with
// which no encrypted session could be set up; why names the check that
// refused it ("" when none).
std::string NoEncryptedSessionText(std::string_view why = {});
