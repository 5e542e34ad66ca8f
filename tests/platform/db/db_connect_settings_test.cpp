// What a connect tells the driver, worked out without one: the alias's
// settings, the private freetds.conf entry and the connection string.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/db/connect_settings.h"
#include "platform/exceptions.h"

namespace {

using namespace std::string_literals;

enum class Trust { Authorities, Pinned, OwnEntryCheck };

struct Login {
    std::string user = "sa", password = "pw", database = "Sales", charset = "UTF-8";
};

struct Outcome {
    std::string refusal; // the failure's class and text; "" when none
    std::string entry;   // the private freetds.conf; "" when there is none
    std::string connection;
};

constexpr const char* kAuthorities = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kPrivateDir = "/run/user/1000/velmora-trust-AbC123";

// The steps of a connect from the alias's server name to the connection
// string, with the network's answers (the instance's port, the trust
// decision) given.
Outcome Plan(const std::string& serverName, const std::optional<FreeTdsEntry>& entry, Trust trust, const Login& login,
             const std::string& authorities = kAuthorities)
{
    Outcome out;
    try {
        std::string section = serverName;
        if (trust != Trust::OwnEntryCheck) {
            const ServerEndpoint at = CheckedEndpoint(serverName, LookAddress(serverName, entry));
            const RouteEntry route =
                entry ? RouteEntry{serverName, entry->globalLines, entry->lines} : RouteEntry{at.host, {}, {}};
            const bool byName = trust == Trust::Authorities && ConfSafePath(authorities);
            out.entry =
                PrivateEntryText(route, at.host, at.port.empty() ? "1500" : at.port,
                                 byName ? authorities : kPrivateDir + "/trusted.pem"s, trust == Trust::Authorities);
            section = route.section;
        }
        out.connection = ConnectionString(
            {"/usr/lib/odbc/libtdsodbc.so", section, login.database, login.user, login.password, login.charset});
    } catch (const Exception& e) {
        out.refusal = e.ClassName() + ": " + e.Message();
    }
    return out;
}

std::string Checks(const std::string& host, const std::string& port, const std::string& caFile, bool hostName)
{
    return "\thost = " + host + "\n\tport = " + port + "\n\tinstance =\n\tencryption = require\n\tca file = " + caFile +
           "\n\tcheck certificate hostname = " + (hostName ? "yes" : "no") + "\n";
}

std::string Connection(const std::string& server, const std::string& rest = "DATABASE=Sales;UID=sa;PWD=pw;")
{
    return "DRIVER=/usr/lib/odbc/libtdsodbc.so;SERVERNAME=" + server + ";" + rest +
           "TDS_Version=7.4;ClientCharset=UTF-8;Encryption=require;";
}

std::string Unreachable(const std::string& name)
{
    return "EDBEngineError: Cannot reach server '" + name + "': Unknown host";
}

std::string NotCarried(const std::string& what, const std::string& why)
{
    return "EDatabaseError: The " + what + " cannot be passed to the driver: " + why;
}

TEST(ConnectSettings, EntryAndConnectionStringForEachKindOfServerAndValue)
{
    const FreeTdsEntry prod{"\tdump file = /tmp/tds.log\n",
                            "\ttds version = 7.3\n\thost = prod-db.internal\n",
                            "prod-db.internal",
                            "2433",
                            "",
                            ""};
    FreeTdsEntry prodChecked = prod;
    prodChecked.caFile = "/etc/prod-ca.pem";
    const FreeTdsEntry evilHost{"", "\thost = prod;x\n", "prod;x", "", "", ""};
    const std::string pinnedCa = kPrivateDir + "/trusted.pem"s;
    const std::string braceWhy = "it holds a '}' together with a ';', a leading '{' or a leading or trailing blank";
    Login latin1;
    latin1.charset = "ISO-8859-1";

    // clang-format off
    struct Case {
        std::string serverName;
        std::optional<FreeTdsEntry> entry;
        Trust trust;
        Login login;
        Outcome expected;
        std::string authorities = kAuthorities;
    } cases[] = {
        // Trusted through the authorities, with the host-name check; pinned
        // with the certificate itself, without it.
        {"db1.example.com", {}, Trust::Authorities, {},
         {"", "[global]\n[db1.example.com]\n" + Checks("db1.example.com", "1433", kAuthorities, true),
          Connection("db1.example.com")}},
        {"tcp:10.0.0.5,1444", {}, Trust::Pinned, {},
         {"", "[global]\n[10.0.0.5]\n" + Checks("10.0.0.5", "1444", pinnedCa, false), Connection("10.0.0.5")}},
        {"(local)\\SQL$1", {}, Trust::Authorities, {},
         {"", "[global]\n[localhost]\n" + Checks("localhost", "1500", kAuthorities, true), Connection("localhost")}},
        {"::1,1433", {}, Trust::Pinned, {},
         {"", "[global]\n[::1]\n" + Checks("::1", "1433", pinnedCa, false), Connection("::1")}},
        // Authorities in a file the entry cannot name are copied beside it.
        {"db1", {}, Trust::Authorities, {},
         {"", "[global]\n[db1]\n" + Checks("db1", "1433", pinnedCa, true), Connection("db1")},
         "/home/me/my certs/ca.pem"},
        // The user's own entry: its lines stay, the checks come after them;
        // clang-format on
        // with a "ca file" of its own, the driver reads it unchanged.
        {"prod",
         prod,
         Trust::Authorities,
         {},
         {"",
          "[global]\n\tdump file = /tmp/tds.log\n[prod]\n\ttds version = 7.3\n\thost = prod-db.internal\n" +
              Checks("prod-db.internal", "2433", kAuthorities, true),
          Connection("prod")}},
        {"prod", prodChecked, Trust::OwnEntryCheck, {}, {"", "", Connection("prod")}},
        {"prod", evilHost, Trust::Pinned, {}, {Unreachable("prod"), "", ""}},
        // A name that could add a line or a setting to the entry, or another
        // attribute to the string, never gets there.
        {"db1;Encryption=off", {}, Trust::Authorities, {}, {Unreachable("db1;Encryption=off"), "", ""}},
        {"db1\n\tencryption = off", {}, Trust::Pinned, {}, {Unreachable("db1\n\tencryption = off"), "", ""}},
        {"db1\\inst\n[x]", {}, Trust::Pinned, {}, {Unreachable("db1\\inst\n[x]"), "", ""}},
        {"{db1}", {}, Trust::Authorities, {}, {Unreachable("{db1}"), "", ""}},
        {"db=1", {}, Trust::Authorities, {}, {Unreachable("db=1"), "", ""}},
        {"db 1", {}, Trust::Authorities, {}, {Unreachable("db 1"), "", ""}},
        {"db1,14x", {}, Trust::Authorities, {}, {Unreachable("db1,14x"), "", ""}},
        {"d\xc3\xa9v", {}, Trust::Authorities, {}, {Unreachable("d\xc3\xa9v"), "", ""}},
        {"d\xe9v", {}, Trust::Authorities, {}, {Unreachable("d\xe9v"), "", ""}},
        // The login's values go bare or in braces, or are refused naming
        // what, never the value.
        {"db1",
         {},
         Trust::OwnEntryCheck,
         {"dom\\us;er", "p=w}", "{Sales", "UTF-8"},
         {"", "", Connection("db1", "DATABASE={{Sales};UID={dom\\us;er};PWD=p=w};")}},
        {"db1",
         {},
         Trust::OwnEntryCheck,
         {"M\xc3\xbcller", " pw ", "Verk\xc3\xa4uf\ne", "UTF-8"},
         {"", "", Connection("db1", "DATABASE=Verk\xc3\xa4uf\ne;UID=M\xc3\xbcller;PWD={ pw };")}},
        {"db1",
         {},
         Trust::OwnEntryCheck,
         {"sa", "Top;Secret}", "Sales", "UTF-8"},
         {NotCarried("password", braceWhy), "", ""}},
        {"db1",
         {},
         Trust::OwnEntryCheck,
         {"sa", "pw\0x"s, "Sales", "UTF-8"},
         {NotCarried("password", "it holds a NUL character"), "", ""}},
        {"db1",
         {},
         Trust::OwnEntryCheck,
         {"M\xfcller", "pw", "Sales", "UTF-8"},
         {NotCarried("user name", "it is not valid UTF-8 text"), "", ""}},
        {" db1}", {}, Trust::OwnEntryCheck, {}, {NotCarried("server name", braceWhy), "", ""}},
        // The character set is the locale's.
        {"db1",
         {},
         Trust::OwnEntryCheck,
         latin1,
         {"", "",
          "DRIVER=/usr/lib/odbc/libtdsodbc.so;SERVERNAME=db1;DATABASE=Sales;UID=sa;PWD=pw;TDS_Version=7.4;"
          "ClientCharset=ISO-8859-1;Encryption=require;"}},
    };
    for (const Case& c : cases) {
        const Outcome got = Plan(c.serverName, c.entry, c.trust, c.login, c.authorities);
        SCOPED_TRACE(c.serverName + " / " + c.login.user);
        EXPECT_EQ(got.refusal, c.expected.refusal);
        EXPECT_EQ(got.entry, c.expected.entry);
        EXPECT_EQ(got.connection, c.expected.connection);
    }
}

TEST(ConnectSettings, AliasSettingsAndWhereTheLookGoes)
{
    const TAliasDef alias{"MSSQL",
                          {"server name=db1,1444", "DATABASE NAME=Sales", "User Name=sa", "PASSWORD=x=y",
                           "SQLPASSTHRU MODE=Shared noautocommit", "OPEN MODE=READ ONLY"}};
    const AliasSettings s = SettingsOfAlias(alias);
    EXPECT_EQ(s.serverName, "db1,1444");
    EXPECT_EQ(s.database, "Sales");
    EXPECT_EQ(s.user, "sa");
    EXPECT_EQ(AliasParam(alias, "password"), "x=y");
    EXPECT_FALSE(s.autocommit);
    EXPECT_TRUE(s.readOnly);
    const AliasSettings plain =
        SettingsOfAlias({"MSSQL", {"SQLPASSTHRU MODE=SHARED AUTOCOMMIT", "OPEN MODE=READ/WRITE"}});
    EXPECT_TRUE(plain.autocommit);
    EXPECT_FALSE(plain.readOnly);
    EXPECT_TRUE(SettingsOfAlias({"MSSQL", {}}).autocommit);

    // clang-format off
    struct Case {
        std::string host, port, instance;
        std::string server, expectedPort;
    } entries[] = {
        {"prod-db", "2433", "", "prod-db", "2433"},
        {"prod-db", "", "", "prod-db", "1433"},
        {"prod-db", "", "REPORTS", "prod-db\\REPORTS", ""},
        {"prod-db", "2433", "REPORTS", "prod-db", "2433"}, // the port decides
    };
    // clang-format on
    for (const Case& c : entries) {
        const ServerAddress a = LookAddress("prod", FreeTdsEntry{"", "", c.host, c.port, c.instance, ""});
        EXPECT_EQ(a.server, c.server);
        EXPECT_EQ(a.port, c.expectedPort);
    }
    const ServerAddress byName = LookAddress("db1\\SQLEXPRESS", std::nullopt);
    EXPECT_EQ(byName.server, "db1\\SQLEXPRESS");
    EXPECT_EQ(byName.port, "");
}

} // namespace

// A numeric host is the address the resolver takes it for; the name check
// and the pin see that address. Anything else is a host name.
TEST(ConnectSettings, NumericHostFormsAreTheAddressTheResolverTakes)
{
    const struct {
        std::string host;
        std::optional<std::string> address;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"10.258", "10.0.1.2"},
        {"::1", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"FE80:0::0A", "fe80::a"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
        {"1.2.3.4.5", std::nullopt},
        {"127.0.0.256", std::nullopt},
        {"127.0.0.1 ", std::nullopt},
        {"0x7g.1", std::nullopt},
        {"db1", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"127.0.0.1\0x"s, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NumericAddress(c.host), c.address) << c.host;
        EXPECT_EQ(IsAddress(c.host), c.address.has_value()) << c.host;
    }
}
