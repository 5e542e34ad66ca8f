#pragma once
// A look at a SQL Server before anything of the user's is sent: the
// TLS session is set up as the data connection would set it up, the
// server's certificates are read, and the connection ends right after the
// handshake. No login packet ever goes out on it.
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/wire/connstr.h"

class ConnectCut;

// What a look at the server found: where it is, the line that would pin
// it, and the certificates it showed.
struct ServerLook {
    std::string host;
    std::string port;
    std::string key;                // "host,port" or "host\INSTANCE"
    std::vector<std::string> chain; // DER, the server's own first
    bool strict = false;            // it speaks only TDS 8.0 strict
};

// Resolves a named instance's port (from the SQL Server Browser) and reads
// the certificates (network only: no dialog). Throws EDBEngineError naming
// serverName when the server cannot be reached in timeoutSeconds, offers no
// encryption, or no TLS session comes about.
// cut (may be null) ends the look at once from another thread.
ServerLook LookAtServer(std::string_view serverName, const ServerAddress& address, int timeoutSeconds,
                        ConnectCut* cut = nullptr);

// The text of the failure for a server that offers no encryption, or with
// which no encrypted session could be set up; why names the check that
// refused it ("" when none).
std::string NoEncryptedSessionText(std::string_view why = {});
