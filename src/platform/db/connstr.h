#pragma once
// The DSN-less connection string for the FreeTDS driver. unixODBC and
// FreeTDS both read it and disagree on "}}" inside braces, so a value that
// cannot be written so that both read it the same way is refused.
#include <string>
#include <string_view>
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

// The FreeTDS driver: its library's path when it is found, else the name
// it is registered under.
std::string FreeTdsDriver();
