#pragma once
// What one connect tells the driver: the alias's settings, where the look
// before the login goes, and the connection string. Worked out from their inputs alone (no network, no driver, no
// file), so that each rule can be checked by itself.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/alias_def.h"
#include "platform/db/wire/connstr.h"

// The value of "NAME=value" in an alias's parameters, the name in any case
// ("" when absent).
std::string AliasParam(const TAliasDef& def, std::string_view name);

// An alias's settings for a connect. Its password is read only where no
// login prompt asks for one.
struct AliasSettings {
    std::string serverName;
    std::string database;
    std::string user;
    bool autocommit = true;
    bool readOnly = false;
};
AliasSettings SettingsOfAlias(const TAliasDef& alias);

// Where the look at the server goes: the address that the server name
// gives, or for a name of the user's freetds.conf, the entry's host with
// its port (1433 by default), or with its instance when only that is set.
ServerAddress LookAddress(std::string_view serverName, const std::optional<FreeTdsEntry>& entry);

// The host, instance and port of an address as the look and the tunnel
// reach it and as a line of known_servers names it. What no host name, instance or
// port holds (blanks, ';', '#', '=', braces, line ends, bytes beyond
// ASCII...) is refused with EDBEngineError "Cannot reach server '%s':
// Unknown host" rather than passed on.
struct ServerEndpoint {
    std::string host;
    std::string instance; // empty when the port is given
    std::string port;     // empty when the instance names it
};
ServerEndpoint CheckedEndpoint(std::string_view serverName, const ServerAddress& address);

// The address host stands for when it is a numeric form, as the resolver
// takes it ("127.1", "2130706433", "0x7f.1", "0:0::1"), written the usual
// way ("127.0.0.1", "::1"); nullopt for a host name.
std::optional<std::string> NumericAddress(std::string_view host);

// True when host is an IP address rather than a name: a certificate is
// checked against it as an address, and no server name goes into the TLS
// handshake.
bool IsAddress(std::string_view host);

// The settings of the user's freetds.conf entry that the driver takes from
// the connection string, as attribute and value (the driver reaches the
// tunnel, not the entry's host, so it does not read the entry itself).
// Where the server is, its TDS version, encryption and certificates, and
// the client character set are Velmora's own and never among them.
std::vector<std::pair<std::string, std::string>> EntryDriverSettings(const FreeTdsEntry& entry);

// The server's name as the login carries it: what the user typed without
// a port (host, or host\instance), or the freetds.conf entry's name.
std::string LoginServerName(std::string_view serverName, const std::optional<FreeTdsEntry>& entry);

// What the connection string carries.
struct LoginTarget {
    std::string_view driver;
    std::string_view server; // "127.0.0.1,PORT": the tunnel's endpoint
    std::string_view database;
    std::string_view user;
    std::string_view password;
    std::string_view charset;
    const std::vector<std::pair<std::string, std::string>>* entrySettings = nullptr;
};

// The connection string. Throws EDatabaseError naming the value that
// cannot be written into it unambiguously (never the value itself).
std::string ConnectionString(const LoginTarget& target);
