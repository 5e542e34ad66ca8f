#include "platform/db/wire/connect_settings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace {

bool Mentions(std::string_view text, std::string_view word)
{
    return AnsiUpperCase(text).find(word) != std::string::npos;
}

// ASCII letters and digits, whatever the locale's character classes say:
// the entry and known_servers read the same in every locale.
bool AsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool PlainName(std::string_view s, std::string_view extra)
{
    if (s.empty() || s.size() > 200) return false;
    return std::all_of(s.begin(), s.end(),
                       [&](char c) { return AsciiAlnum(c) || extra.find(c) != std::string_view::npos; });
}

} // namespace

std::string AliasParam(const TAliasDef& def, std::string_view name)
{
    const std::string key = AnsiUpperCase(name);
    for (const auto& p : def.params) {
        const auto eq = p.find('=');
        if (eq != std::string::npos && AnsiUpperCase(std::string_view(p).substr(0, eq)) == key) return p.substr(eq + 1);
    }
    return {};
}

AliasSettings SettingsOfAlias(const TAliasDef& alias)
{
    AliasSettings s;
    s.serverName = AliasParam(alias, "SERVER NAME");
    s.database = AliasParam(alias, "DATABASE NAME");
    s.user = AliasParam(alias, "USER NAME");
    const std::string passthru = AliasParam(alias, "SQLPASSTHRU MODE");
    s.autocommit = passthru.empty() || !Mentions(passthru, "NOAUTOCOMMIT");
    s.readOnly = Mentions(AliasParam(alias, "OPEN MODE"), "READ ONLY");
    return s;
}

ServerAddress LookAddress(std::string_view serverName, const std::optional<FreeTdsEntry>& entry)
{
    if (!entry) return ParseServerName(serverName);
    if (entry->port.empty() && !entry->instance.empty()) return {entry->host + '\\' + entry->instance, {}};
    return {entry->host, entry->port.empty() ? "1433" : entry->port};
}

std::optional<std::string> NumericAddress(std::string_view host)
{
    // Only a numeric host: the resolver looks nothing up for it.
    if (host.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = "";
    const void* at = found->ai_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr);
    const bool ok = ::inet_ntop(found->ai_family, at, text, sizeof text) != nullptr;
    ::freeaddrinfo(found);
    if (!ok) return std::nullopt;
    return std::string(text);
}

bool IsAddress(std::string_view host) { return NumericAddress(host).has_value(); }

ServerEndpoint CheckedEndpoint(std::string_view serverName, const ServerAddress& address)
{
    ServerEndpoint at{address.server, {}, address.port};
    if (const auto slash = at.host.find('\\'); slash != std::string::npos) {
        at.instance = at.host.substr(slash + 1);
        at.host.resize(slash);
    }
    if (!PlainName(at.host, ".-_:") || (!at.instance.empty() && !PlainName(at.instance, "_$#&-")) ||
        (!at.port.empty() && !PlainName(at.port, "")))
        throw EDBEngineError(Format("Cannot reach server '%s': %s", {serverName, "Unknown host"}));
    return at;
}

std::vector<std::pair<std::string, std::string>> EntryDriverSettings(const FreeTdsEntry& entry)
{
    // clang-format off
    static constexpr std::pair<std::string_view, std::string_view> kTaken[] = {
        {"text size", "TextSize"},         {"initial block size", "PacketSize"},
        {"language", "Language"},          {"dump file", "DumpFile"},
        {"dump file append", "DumpFileAppend"}, {"debug flags", "DebugFlags"},
        {"timeout", "Timeout"},            {"use ntlmv2", "UseNTLMv2"},
        {"realm", "REALM"},                {"spn", "ServerSPN"},
    };
    // clang-format on
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    for (std::size_t end; start < entry.lines.size(); start = end + 1) {
        end = entry.lines.find('\n', start);
        if (end == std::string::npos) end = entry.lines.size();
        const auto [key, value] = FreeTdsOption(std::string_view(entry.lines).substr(start, end - start));
        for (const auto& [name, attribute] : kTaken)
            if (key == name && !value.empty()) out.emplace_back(attribute, value);
    }
    return out;
}

std::string LoginServerName(std::string_view serverName, const std::optional<FreeTdsEntry>& entry)
{
    return entry ? std::string(serverName) : ParseServerName(serverName).server;
}

std::string ConnectionString(const LoginTarget& t)
{
    std::vector<ConnAttr> attrs{{"DRIVER", t.driver, "driver"}, {"SERVER", t.server, "server name"}};
    // The entry's first: Velmora's own settings below win over them.
    if (t.entrySettings)
        for (const auto& [key, value] : *t.entrySettings) attrs.push_back({key, value, "freetds.conf entry"});
    attrs.insert(attrs.end(), {
                                  {"DATABASE", t.database, "database name"},
                                  {"UID", t.user, "user name"},
                                  {"PWD", t.password, "password"},
                                  // A pinned version: with "auto" FreeTDS 1.3 retries an old login
                                  // with no timer armed, and a server that accepts but never answers
                                  // hangs it.
                                  {"TDS_Version", "7.4", "TDS version"},
                                  {"ClientCharset", t.charset, "client character set"},
                                  // LOGIN7's application name, which a DBA's session list shows.
                                  {"APP", "Velmora", "application name"},
                                  // Only the loopback leg to the tunnel, which encrypts everything
                                  // beyond it: the driver's own TLS would stop at the login packet
                                  // when a relay says so.
                                  {"Encryption", "off", "encryption"},
                              });
    // Packets just under what one TLS record holds instead of the driver's
    // 4 KiB: a quarter of the reads and packet headers for a large result.
    // An entry's own "initial block size" stays.
    if (!t.entrySettings || std::none_of(t.entrySettings->begin(), t.entrySettings->end(),
                                         [](const auto& s) { return s.first == "PacketSize"; }))
        attrs.push_back({"PacketSize", "16383", "packet size"});
    return BuildConnectionString(attrs);
}
