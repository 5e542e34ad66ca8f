// What a connect tells the driver, worked out without one: the alias's
// settings, the login's server name and the connection string, which
// points the driver at the tunnel's loopback endpoint.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/db/wire/connect_settings.h"
#include "platform/exceptions.h"

namespace {

using namespace std::string_literals;

struct Login {
    std::string user = "sa", password = "pw", database = "Sales", charset = "UTF-8";
};

struct Outcome {
    std::string refusal;   // the failure's class and text; "" when none
    std::string loginName; // the server's name in LOGIN7
    std::string connection;
};

// The steps of a connect from the alias's server name to the connection
// string, with the tunnel's port given.
Outcome Plan(const std::string& serverName, const std::optional<FreeTdsEntry>& entry, const Login& login)
{
    Outcome out;
    try {
        CheckedEndpoint(serverName, LookAddress(serverName, entry));
        out.loginName = LoginServerName(serverName, entry);
        const auto settings = entry ? EntryDriverSettings(*entry) : std::vector<std::pair<std::string, std::string>>();
        out.connection = ConnectionString({"/usr/lib/odbc/libtdsodbc.so", "127.0.0.1,40000", login.database, login.user,
                                           login.password, login.charset, &settings});
    } catch (const Exception& e) {
        out.refusal = e.ClassName() + ": " + e.Message();
    }
    return out;
}

std::string Connection(const std::string& rest = "DATABASE=Sales;UID=sa;PWD=pw;", const std::string& charset = "UTF-8",
                       const std::string& packets = "PacketSize=16383;")
{
    return "DRIVER=/usr/lib/odbc/libtdsodbc.so;SERVER=127.0.0.1,40000;" + rest +
           "TDS_Version=7.4;ClientCharset=" + charset + ";APP=Velmora;Encryption=off;" + packets;
}

std::string Unreachable(const std::string& name)
{
    return "EDBEngineError: Cannot reach server '" + name + "': Unknown host";
}

std::string NotCarried(const std::string& what, const std::string& why)
{
    return "EDatabaseError: The " + what + " cannot be passed to the driver: " + why;
}

struct Case {
    std::string serverName;
    std::optional<FreeTdsEntry> entry;
    Login login;
    Outcome expected;
};

std::vector<Case> Cases()
{
    // The entry's settings that the driver can take from the string come
    // first; where the server is, the TDS version, the encryption and the
    // character set stay Velmora's.
    const FreeTdsEntry prod{"\tdump file = /tmp/global.log\n",
                            "\ttds version = 7.3\n\thost = prod-db.internal\n\tText Size = 64512\n"
                            "\tencryption = off\n\tclient charset = ISO-8859-1\n\tdump file = /tmp/tds.log\n"
                            "\tca file = /etc/prod-ca.pem\n\tport = 2433\n",
                            "prod-db.internal",
                            "2433",
                            "",
                            "/etc/prod-ca.pem"};
    FreeTdsEntry blocks = prod;
    blocks.lines = "\thost = prod-db.internal\n\tinitial block size = 8192\n";
    const FreeTdsEntry evilHost{"", "\thost = prod;x\n", "prod;x", "", "", ""};
    const std::string braceWhy = "it holds a '}' together with a ';', a leading '{' or a leading or trailing blank";
    Login latin1;
    latin1.charset = "ISO-8859-1";

    // clang-format off
    return {
        // The login names the server as typed, without its port.
        {"db1.example.com", {}, {}, {"", "db1.example.com", Connection()}},
        {"tcp:10.0.0.5,1444", {}, {}, {"", "10.0.0.5", Connection()}},
        {"(local)\\SQL$1", {}, {}, {"", "localhost\\SQL$1", Connection()}},
        {"::1,1433", {}, {}, {"", "::1", Connection()}},
        {"prod", prod, {}, {"", "prod", Connection("TextSize=64512;DumpFile=/tmp/tds.log;DATABASE=Sales;UID=sa;PWD=pw;")}},
        // The entry's packet size, where it gives one, instead of Velmora's.
        {"prod", blocks, {}, {"", "prod", Connection("PacketSize=8192;DATABASE=Sales;UID=sa;PWD=pw;", "UTF-8", "")}},
        {"prod", evilHost, {}, {Unreachable("prod"), "", ""}},
        // A name that could add a setting or another attribute to the
        // string never gets there.
        {"db1;Encryption=off", {}, {}, {Unreachable("db1;Encryption=off"), "", ""}},
        {"db1\n\tencryption = off", {}, {}, {Unreachable("db1\n\tencryption = off"), "", ""}},
        {"db1\\inst\n[x]", {}, {}, {Unreachable("db1\\inst\n[x]"), "", ""}},
        {"{db1}", {}, {}, {Unreachable("{db1}"), "", ""}},
        {"db=1", {}, {}, {Unreachable("db=1"), "", ""}},
        {"db 1", {}, {}, {Unreachable("db 1"), "", ""}},
        {"db1,14x", {}, {}, {Unreachable("db1,14x"), "", ""}},
        {"d\xc3\xa9v", {}, {}, {Unreachable("d\xc3\xa9v"), "", ""}},
        {"d\xe9v", {}, {}, {Unreachable("d\xe9v"), "", ""}},
        // The login's values go bare or in braces, or are refused naming
        // what, never the value.
        {"db1", {}, {"dom\\us;er", "p=w}", "{Sales", "UTF-8"},
         {"", "db1", Connection("DATABASE={{Sales};UID={dom\\us;er};PWD=p=w};")}},
        {"db1", {}, {"M\xc3\xbcller", " pw ", "Verk\xc3\xa4uf\ne", "UTF-8"},
         {"", "db1", Connection("DATABASE=Verk\xc3\xa4uf\ne;UID=M\xc3\xbcller;PWD={ pw };")}},
        {"db1", {}, {"sa", "Top;Secret}", "Sales", "UTF-8"}, {NotCarried("password", braceWhy), "db1", ""}},
        {"db1", {}, {"sa", "pw\0x"s, "Sales", "UTF-8"}, {NotCarried("password", "it holds a NUL character"), "db1", ""}},
        {"db1", {}, {"M\xfcller", "pw", "Sales", "UTF-8"},
         {NotCarried("user name", "it is not valid UTF-8 text"), "db1", ""}},
        // The character set is the locale's.
        {"db1", {}, latin1, {"", "db1", Connection("DATABASE=Sales;UID=sa;PWD=pw;", "ISO-8859-1")}},
    };
    // clang-format on
}

TEST(ConnectSettings, LoginNameAndConnectionStringForEachKindOfServerAndValue)
{
    for (const Case& c : Cases()) {
        const Outcome got = Plan(c.serverName, c.entry, c.login);
        SCOPED_TRACE(c.serverName + " / " + c.login.user);
        EXPECT_EQ(got.refusal, c.expected.refusal);
        EXPECT_EQ(got.loginName, c.expected.loginName);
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
