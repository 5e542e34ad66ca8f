/*
 * Builds connection strings from attributes and splits server names into host and port. Each value
 * passes CheckCarriable before anything is written, and AppendValue then adds braces by the same
 * NeedsBraces test that the check and the length count use, so a change to that test reaches all
 * three. ParseServerName and FreeTdsDriver stand apart from this, and no state is kept between
 * calls.
 */
#include "platform/db/connstr.h"

#include <unistd.h>

#include <array>
#include <cctype>

#include "platform/exceptions.h"

namespace {

// A ';' would end a bare value early, and a leading '{' would read as an opening brace. An empty
// value stays bare, and the empty test must come before front() and back().
bool NeedsBraces(std::string_view v)
{
    return v.find(';') != std::string_view::npos ||
           (!v.empty() && (v.front() == '{' || v.front() == ' ' || v.back() == ' '));
}

// Throws unless value can be written so that both parsers read it alike.
void CheckCarriable(std::string_view value, std::string_view what)
{
    if (value.find('\0') != std::string_view::npos)
        throw EDatabaseError(Format("The %s cannot be passed to the driver: it holds a NUL character", {what}));
    // a}b passes and is written bare; a;b}c throws, because inside braces its '}' would have to be
    // doubled.
    if (NeedsBraces(value) && value.find('}') != std::string_view::npos)
        throw EDatabaseError(Format("The %s cannot be passed to the driver: it holds a '}' together with "
                                    "a ';', a leading '{' or a leading or trailing blank",
                                    {what}));
}

void AppendValue(std::string& out, std::string_view value)
{
    const bool braces = NeedsBraces(value);
    if (braces) out += '{';
    out += value;
    if (braces) out += '}';
}

} // namespace

std::string ConnectionValue(std::string_view value, std::string_view what)
{
    CheckCarriable(value, what);
    std::string out;
    out.reserve(value.size() + 2);
    AppendValue(out, value);
    return out;
}

std::string BuildConnectionString(const std::vector<ConnAttr>& attrs)
{
    // Check everything first, then write once into a buffer of the final size.
    std::size_t total = 0;
    for (const auto& a : attrs) {
        CheckCarriable(a.value, a.what);
        // Key, '=' and ';', value, braces: PWD with a;b counts 3 + 2 + 3 + 2 = 10, the length of
        // PWD={a;b};. An undercount would let the string reallocate while it is filled.
        total += a.key.size() + 2 + a.value.size() + (NeedsBraces(a.value) ? 2 : 0);
    }
    std::string out;
    out.reserve(total);
    for (const auto& a : attrs) {
        out += a.key;
        out += '=';
        AppendValue(out, a.value);
        out += ';';
    }
    return out;
}

namespace {

// Only s is lowered, so prefix must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

bool AllDigits(std::string_view s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// (local) and . mean this machine.
std::string LocalHost(std::string_view host)
{
    if (host == "." || (host.size() == 7 && StartsWithNoCase(host, "(local)"))) return "localhost";
    return std::string(host);
}

} // namespace

ServerAddress ParseServerName(std::string_view name)
{
    if (StartsWithNoCase(name, "tcp:")) name.remove_prefix(4);
    const auto comma = name.rfind(',');
    // Without digits after the last comma, the comma stays part of the name.
    if (comma != std::string_view::npos && AllDigits(name.substr(comma + 1))) {
        std::string_view host = name.substr(0, comma);
        const auto slash = host.find('\\');
        // host\instance,port: the port decides; the instance name is not needed.
        if (slash != std::string_view::npos) host = host.substr(0, slash);
        return {LocalHost(host), std::string(name.substr(comma + 1))};
    }
    const auto slash = name.find('\\');
    // .\SQL becomes localhost\SQL, with the port left empty.
    if (slash != std::string_view::npos)
        return {LocalHost(name.substr(0, slash)) + std::string(name.substr(slash)), {}};
    return {LocalHost(name), "1433"};
}

std::string FreeTdsDriver()
{
    static constexpr std::array candidates{
        "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
        "/usr/lib/i386-linux-gnu/odbc/libtdsodbc.so",   "/usr/lib/odbc/libtdsodbc.so",
        "/usr/lib64/libtdsodbc.so",                     "/usr/local/lib/libtdsodbc.so",
    };
    // The first readable path wins, so the order matters when several are installed.
    for (const char* path : candidates)
        if (::access(path, R_OK) == 0) return path;
    return "FreeTDS";
}
