#pragma once
// The DSN-less connection string for the FreeTDS driver. unixODBC and
// FreeTDS both read it and disagree on "}}" inside braces, so a value that
// cannot be written so that both read it the same way is refused.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ConnAttr {
    std::string_view key;
    std::string_view value;
    std::string_view what; // named in the refusal, e.g. "password"
};

// value as the connection string carries it: bare, or in braces. Throws
// EDatabaseError naming what when it cannot be carried unambiguously.
std::string ConnectionValue(std::string_view value, std::string_view what);

// "KEY=value;" for each attribute, in order. The result is reserved once so
// that no partial copy of a password is left behind in freed memory.
std::string BuildConnectionString(const std::vector<ConnAttr>& attrs);

// A SQL Server name in the forms host, host,port, host\instance,
// tcp:host,port, (local) and . as FreeTDS takes it.
struct ServerAddress {
    std::string server; // host or host\instance
    std::string port;   // empty when an instance names the port
};
ServerAddress ParseServerName(std::string_view name);

// The freetds.conf files the driver reads, in its order: $FREETDSCONF,
// $FREETDS/etc/freetds.conf, ~/.freetds.conf (the account's home, as the
// driver takes it), /etc/freetds/freetds.conf; each held to the rule
// known_servers is held to: one that others could change, a link or no
// regular file refuses the connect with EDatabaseError naming it, since an
// entry decides where the password goes and the driver reads [global]
// itself.
std::vector<std::string> CheckedFreeTdsConfFiles();

// "key = value" of a freetds.conf line as the driver reads it: the key in
// lower case with single blanks, the value up to ';' or '#', blanks around
// it dropped; both empty for a line without '='.
std::pair<std::string, std::string> FreeTdsOption(std::string_view line);

// A server entry of freetds.conf as the driver reads it: from the first of
// files that has the section, its [global] lines and the section's lines,
// and the settings that say where the server is and how it is checked
// (the section's, else the global ones). None for a name that is reached
// as a host: one with anything but letters, digits, '.', '-' and '_' (a
// port, an instance, any of the SQL Server forms), "global", or one that
// no file has a section [name] for (case aside).
struct FreeTdsEntry {
    std::string globalLines; // each ending in '\n'
    std::string lines;
    std::string host, port, instance, caFile;
    bool checkHostName = true; // "check certificate hostname"
};
std::optional<FreeTdsEntry> FindFreeTdsEntry(std::string_view name, const std::vector<std::string>& files);

// The FreeTDS driver: its library's path when it is found, else the name
// it is registered under.
std::string FreeTdsDriver();
