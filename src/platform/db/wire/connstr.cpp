/*
 * Turns a server name and login values into what the FreeTDS driver is given. Attribute values are
 * first checked for a form that both string parsers read alike, then written bare or in braces by
 * the same test that sized the buffer. Server names are split into host, instance and port.
 * Alternatively, a name can be looked up as a section of freetds.conf, using the file list that
 * the trust check has passed. The functions share no state, so the order lies with the caller:
 * check the files, then pass the list to the lookup.
 */
#include "platform/db/wire/connstr.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/db/wire/connect_settings.h"
#include "platform/exceptions.h"
#include "platform/files/user_dirs.h"
#include "platform/text.h"

namespace {

// True when a bare value would be cut at ';', taken for a braced one, or lose its outer blanks.
// Sizing, checking and writing all rely on this one test, so a change here affects all three. An
// empty value needs no braces, and the empty() test also guards front() and back().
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
    // The string goes to the driver as UTF-16: every character must be one.
    if (!IsValidUtf8(value))
        throw EDatabaseError(Format("The %s cannot be passed to the driver: it is not valid UTF-8 text", {what}));
    // A '}' matters only where braces are needed, since there it could be read as the closing one.
    // So "a}b" passes and is written bare, while "a;}b" is refused.
    if (NeedsBraces(value) && value.find('}') != std::string_view::npos)
        throw EDatabaseError(Format("The %s cannot be passed to the driver: it holds a '}' together with "
                                    "a ';', a leading '{' or a leading or trailing blank",
                                    {what}));
}

// Escapes nothing, so the value must have passed CheckCarriable first.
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
    // Two bytes more than the value leave room for the braces, so appending never reallocates.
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
        // The first 2 is for '=' and ';', the second for the braces. Key "PWD" with value "a;b"
        // gives 3 + 2 + 3 + 2 = 10, the length of "PWD={a;b};". If AppendValue ever writes more,
        // this sum must grow with it, or the buffer is reallocated with a password in it.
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

// The casts matter: std::tolower is undefined for negative values, which bytes beyond ASCII become
// where char is signed.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

bool AllDigits(std::string_view s)
{
    // Without this, "host," would count as having a port, and an empty one would be returned.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// (local) and . mean this machine.
std::string LocalHost(std::string_view host)
{
    // The length test turns the prefix match into a whole match, so "(local)x" stays a host name.
    if (host == "." || (host.size() == 7 && StartsWithNoCase(host, "(local)"))) return "localhost";
    return std::string(host);
}

} // namespace

// Splits by form, port first: "tcp:db\X,1500" gives "db" and "1500", ".\X" gives "localhost\X"
// with no port, and "db" gives "db" and "1433". Digits after the comma are not checked for range
// here, and a comma followed by anything else stays part of the name.
ServerAddress ParseServerName(std::string_view name)
{
    if (StartsWithNoCase(name, "tcp:")) name.remove_prefix(4);
    const auto comma = name.rfind(',');
    if (comma != std::string_view::npos && AllDigits(name.substr(comma + 1))) {
        std::string_view host = name.substr(0, comma);
        const auto slash = host.find('\\');
        // host\instance,port: the port decides; the instance name is not needed.
        if (slash != std::string_view::npos) host = host.substr(0, slash);
        return {LocalHost(host), std::string(name.substr(comma + 1))};
    }
    const auto slash = name.find('\\');
    // The backslash stays with the instance, and the port stays empty so that 1433 does not
    // override the port the instance stands for.
    if (slash != std::string_view::npos)
        return {LocalHost(name.substr(0, slash)) + std::string(name.substr(slash)), {}};
    return {LocalHost(name), "1433"};
}

namespace {

std::vector<std::string> FreeTdsConfFiles()
{
    std::vector<std::string> files;
    if (const char* path = std::getenv("FREETDSCONF")) files.emplace_back(path);
    if (const char* dir = std::getenv("FREETDS")) files.push_back(std::string(dir) + "/etc/freetds.conf");
    // The driver asks the account database for the home folder, not $HOME.
    std::array<char, 4096> buf{};
    // The strings of pw point into buf, so the home folder is copied into files while buf is still
    // alive.
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        files.push_back(std::string(found->pw_dir) + "/.freetds.conf");
    files.emplace_back("/etc/freetds/freetds.conf");
    return files;
}

} // namespace

std::vector<std::string> CheckedFreeTdsConfFiles()
{
    std::vector<std::string> files = FreeTdsConfFiles();
    for (const auto& path : files) {
        // A file that is not there is read by no one, whatever its folder.
        struct stat st {};
        // lstat looks at the link itself, so a dangling link counts as present and goes on to the
        // check. Errors other than ENOENT go there too, rather than passing as a missing file.
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
        if (const std::string why = UntrustedFileReason(path); !why.empty())
            throw EDatabaseError(Format("The FreeTDS configuration file %s is refused: %s", {path, why}));
    }
    // Missing files stay in the list; the lookup reads no lines from them and moves on.
    return files;
}

namespace {

// An address or localhost is where the user said, never a section that
// someone named after it.
bool EntryNameForm(std::string_view name)
{
    // "global" is excluded because that section holds defaults for the others and is no server.
    if (name.empty() || EqualNoCase(name, "global") || EqualNoCase(name, "localhost") ||
        EqualNoCase(name, "localhost.") || IsAddress(name))
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    return name != "."; // this machine, as a SQL Server name
}

// The section a line of freetds.conf opens, read as the driver reads it: the
// text after '[' up to ']' or '=', without trailing blanks; empty when the
// line opens none.
std::string_view FreeTdsSectionOf(std::string_view line)
{
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    if (line.empty() || line.front() != '[') return {};
    line.remove_prefix(1);
    // With neither character present the whole rest of the line is the name, so "[sales" opens
    // "sales" as "[sales]" does. Blanks right after '[' are kept, so "[ sales]" does not match
    // "sales".
    line = line.substr(0, line.find_first_of("]="));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    return line;
}

} // namespace

std::pair<std::string, std::string> FreeTdsOption(std::string_view line)
{
    // Drops leading and trailing blanks and shrinks each inner run to one space, so "  Check
    // Certificate  Hostname " becomes "check certificate hostname", the spelling the lookup
    // compares with.
    auto squeeze = [](std::string_view t, bool lower) {
        std::string out;
        for (char c : t) {
            if (std::isspace(static_cast<unsigned char>(c))) {
                if (!out.empty() && out.back() != ' ') out += ' ';
            } else {
                out += lower ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
            }
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out;
    };
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return {};
    std::string_view value = line.substr(eq + 1);
    value = value.substr(0, value.find_first_of(";#"));
    return {squeeze(line.substr(0, eq), true), squeeze(value, false)};
}

// Reads each file to its end, since [global] may follow the server's section and a section may
// appear twice. Repeated sections add up, and for a repeated key the last value stands.
std::optional<FreeTdsEntry> FindFreeTdsEntry(std::string_view name, const std::vector<std::string>& files)
{
    if (!EntryNameForm(name)) return std::nullopt;
    for (const auto& path : files) {
        std::ifstream in(path);
        // Declared inside the loop so that [global] settings of a file without the section do not
        // leak into the next file's entry.
        FreeTdsEntry entry;
        // port, instance, ca file, check certificate hostname; host too for the section
        std::string global[4], own[5];
        bool found = false;
        enum { kNone, kGlobal, kOwn } where = kNone;
        std::string line;
        while (std::getline(in, line)) {
            const std::string_view trimmed =
                std::string_view(line).substr(std::min(line.size(), line.find_first_not_of(" \t")));
            if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') continue;
            if (const std::string_view section = FreeTdsSectionOf(line); !section.empty()) {
                where = EqualNoCase(section, "global") ? kGlobal : EqualNoCase(section, name) ? kOwn : kNone;
                // Kept once set, because later headers change where. A section without any lines
                // still counts as found.
                found = found || where == kOwn;
                continue;
            }
            // Drops lines ahead of the first header and those of other servers' sections.
            if (where == kNone) continue;
            (where == kGlobal ? entry.globalLines : entry.lines) += line + '\n';
            const auto [key, value] = FreeTdsOption(line);
            // Both arrays use the same first four indexes; only own has a fifth, which is why host
            // is stored for the section alone.
            std::string* slots = where == kGlobal ? global : own;
            if (key == "port")
                slots[0] = value;
            else if (key == "instance")
                slots[1] = value;
            else if (key == "ca file")
                slots[2] = value;
            else if (key == "check certificate hostname")
                slots[3] = value;
            else if (key == "host" && where == kOwn)
                own[4] = value;
        }
        if (!found) continue;
        // An empty value counts as unset, so "port =" in the section falls back to the global
        // port.
        entry.port = own[0].empty() ? global[0] : own[0];
        entry.instance = own[1].empty() ? global[1] : own[1];
        entry.caFile = own[2].empty() ? global[2] : own[2];
        const std::string& checkHost = own[3].empty() ? global[3] : own[3];
        // Only these four words turn the host name check off; an absent or unknown value leaves it
        // on.
        entry.checkHostName = !(EqualNoCase(checkHost, "no") || EqualNoCase(checkHost, "off") ||
                                EqualNoCase(checkHost, "false") || checkHost == "0");
        // An entry without a host is reached under its own name.
        entry.host = own[4].empty() ? std::string(name) : own[4];
        return entry;
    }
    return std::nullopt;
}

std::string FreeTdsDriver()
{
    static constexpr std::array candidates{
        "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
        "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
        "/usr/lib/i386-linux-gnu/odbc/libtdsodbc.so",
        "/usr/lib/odbc/libtdsodbc.so",
        "/usr/lib64/libtdsodbc.so",
        "/usr/local/lib/libtdsodbc.so",
    };
    // The first readable path wins, so the order of the candidates is their priority.
    for (const char* path : candidates)
        if (::access(path, R_OK) == 0) return path;
    return "FreeTDS";
}
