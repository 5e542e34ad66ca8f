#pragma once
// What one connect tells the driver: the alias's settings, where the look
// before the login goes, the private freetds.conf entry and the connection
// string. Worked out from their inputs alone (no network, no driver, no
// file), so that each rule can be checked by itself.
#include <optional>
#include <string>
#include <string_view>

#include "platform/db/connstr.h"
#include "platform/db/db.h"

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

// The host, instance and port of an address as they go into the private
// entry and into a line of known_servers. What no host name, instance or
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

// The entry the private freetds.conf holds besides the checks: named after
// the host with every [global] line of the user's files, or, for a server
// the user reached through a freetds.conf entry, that entry and the
// [global] lines of its file.
struct RouteEntry {
    std::string section;
    std::string globalLines; // each ending in '\n'
    std::string lines;
};

// A path the private entry can name as it is: absolute, short, and made of
// letters, digits and "/._-" only. Any other file is copied into the
// private folder first.
bool ConfSafePath(std::string_view path);

// The private freetds.conf for one connect: the user's lines first, then
// where the server is and how its certificate is checked, last so that
// they win. anchorsPath: the PEM file the driver takes as trusted.
std::string PrivateEntryText(const RouteEntry& entry, std::string_view host, std::string_view port,
                             std::string_view anchorsPath, bool checkHostName);

// What the connection string carries.
struct LoginTarget {
    std::string_view driver;
    std::string_view server; // the private entry's section, else the name as the alias gives it
    std::string_view database;
    std::string_view user;
    std::string_view password;
    std::string_view charset;
};

// The connection string. Throws EDatabaseError naming the value that
// cannot be written into it unambiguously (never the value itself).
std::string ConnectionString(const LoginTarget& target);
