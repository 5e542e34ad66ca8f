#pragma once
// A look at a SQL Server before anything of the user's is sent: the
// pre-login asks for encryption, the TLS handshake runs inside pre-login
// packets as TDS 7.x carries it, and the connection ends right after the
// handshake. No login packet ever goes out on it.
#include <string>
#include <string_view>
#include <vector>

// The certificates the server presented, DER, its own first. Throws
// EDBEngineError naming serverName when the server cannot be reached in
// timeoutSeconds, offers no encryption, or no TLS session comes about.
std::vector<std::string> ProbeServerCertificates(const std::string& host, const std::string& port, int timeoutSeconds,
                                                 std::string_view serverName);

// The TCP port of a named instance, from the SQL Server Browser (UDP 1434).
std::string LookUpInstancePort(const std::string& host, const std::string& instance, int timeoutSeconds,
                               std::string_view serverName);

// The text of the failure for a server that offers no encryption, or with
// which no encrypted session could be set up; why names the check that may
// have refused it ("" when none).
std::string NoEncryptedSessionText(std::string_view why = {});
