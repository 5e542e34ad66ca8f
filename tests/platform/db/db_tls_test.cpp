// The engine's encrypted connections against the TDS test server: the whole
// session in TLS, a server without encryption refused readably, and servers
// reached through a freetds.conf entry that checks the certificate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/db/wire/connstr.h"
#include "platform/db/db.h"
#include "platform/exceptions.h"
#include "support/freetds_conf.h"
#include "support/test_db_session.h"
#include "support/tds_server.h"

namespace {

TdsTestServer::Options TestDatabase(bool tls = true)
{
    TdsTestServer::Options o;
    o.extraArgs = {"--database", "test=:memory:"};
    o.tls = tls;
    return o;
}

} // namespace

TEST(DbTls, TheWholeSessionIsEncrypted)
{
    TdsTestServer server(TestDatabase());
    // The client connects to the relay, which passes everything on to the server, so what it
    // captured is what an onlooker on the network would have seen.
    TrafficRelay relay(server.Port());
    {
        TestDbSession e;
        e.Connect(relay.ServerName(), "test", As("velmora", "Secret-1"));
        // The value is made by the server, so it travels only in the rows.
        e.Run("SELECT 'Velvet' + 'Rows' AS v, N'Wide' + N'Value' AS w");
        EXPECT_EQ(e.Record(), "VelvetRows|WideValue");
        e.Run("SELECT n FROM (SELECT 1 AS n UNION ALL SELECT 2) t ORDER BY n");
        e.q.Last();
        EXPECT_EQ(e.Record(), "2");
    }
    const std::string captured = relay.Captured();
    const std::string log = server.LogText();
    EXPECT_TRUE(Contains(log, "PRELOGIN encryption client=1 server=1")) << log;
    EXPECT_TRUE(Contains(log, "whole session")) << log;
    EXPECT_TRUE(Contains(log, "LOGIN user=velmora")) << log;
    // An empty or tiny capture would hold none of the texts below and pass for the wrong reason.
    ASSERT_GT(captured.size(), 2000u);
    // Each text is sought in the form it would have on the wire: TDS carries statements, names and
    // N'' values as UTF-16, varchar values in single bytes, and the login password in a scrambled
    // form of its own. A search for the plain text alone would miss most of them.
    for (const std::string& clear :
         {Utf16("SELECT 'Velvet'"), std::string("VelvetRows"), Utf16("VelvetRows"), Utf16("WideValue"),
          Utf16("UNION ALL"), Utf16("velmora"), Login7Password("Secret-1")})
        EXPECT_FALSE(Contains(captured, clear)) << "in the clear: " << clear;
}

TEST(DbTls, AServerWithoutEncryptionIsRefusedReadably)
{
    TdsTestServer server(TestDatabase(false));
    TestDbSession e;
    EXPECT_EQ(FailureOf([&] { e.Connect(server.ServerName(), "test", As("velmora", "Secret-1")); }),
              "EDBEngineError: The server does not offer encryption, or no encrypted session could be set up with "
              "it; connections are made only encrypted");
    EXPECT_FALSE(e.db.Connected());
    // Refused at pre-login, before the login prompt: no password typed, no
    // login packet sent.
    EXPECT_TRUE(e.dialogs->shown.empty());
    // In the pre-login answer 2 means that encryption is not supported, where the server in the
    // test above answers 1.
    const std::string log = server.LogText();
    EXPECT_TRUE(Contains(log, "PRELOGIN encryption client=1 server=2")) << log;
    EXPECT_FALSE(Contains(log, "LOGIN user=")) << log;
}

TEST(DbTls, AFreeTdsEntryIsReachedByNameAndChecksTheCertificate)
{
    TdsTestServer server(TestDatabase());
    TdsTestServer stranger; // its certificate signs nothing of the server's
    const std::string port = std::to_string(server.Port());
    // Both entries lead to the same server and differ in the authority they trust, so the
    // certificate check alone decides which one connects.
    ScopedFreeTdsConf conf("[global]\n\tencryption = off\n"
                           "[velmora-checked]\n\thost = 127.0.0.1\n\tport = " +
                           port + "\n\tencryption = off\n\tca file = " + server.CertificatePath() +
                           "\n[velmora-wrong-ca]\n\thost = 127.0.0.1\n\tport = " + port +
                           "\n\tca file = " + stranger.CertificatePath() + "\n");
    {
        TestDbSession e;
        // Names match whatever their case; the entry's "encryption = off"
        // does not weaken the connection.
        e.Connect("Velmora-Checked", "test", As("velmora", "Secret-1"));
        e.Run("SELECT 'by' + 'name' AS v");
        EXPECT_EQ(e.Record(), "byname");
    }
    EXPECT_TRUE(Contains(server.LogText(), "whole session")) << server.LogText();
    // With encryption turned off, TDS can still encrypt the login packet and send the rest in the
    // clear. That mode must not be what the entry's setting leads to.
    EXPECT_FALSE(Contains(server.LogText(), "login packet only")) << server.LogText();

    TestDbSession e;
    EXPECT_EQ(FailureOf([&] { e.Connect("velmora-wrong-ca", "test", As("velmora", "Secret-1")); }),
              "EDBEngineError: The server does not offer encryption, or no encrypted session could be set up with "
              "it (its certificate failed the check that its freetds.conf entry sets: unable to get local issuer "
              "certificate); connections are made only encrypted");
    EXPECT_TRUE(e.dialogs->shown.empty()) << "refused before the login prompt";
    // The host check follows the entry: the certificate names 127.0.0.1,
    // not localhost.
    const std::string authority = TestAuthorityCertificate();
    // Two entries for localhost that differ in the last setting alone: the certificate's authority
    // is accepted in both, so a failure can come from nothing but the host name.
    ScopedFreeTdsConf byName("[checked-host]\n\thost = localhost\n\tport = " + port + "\n\tca file = " + authority +
                             "\n[unchecked-host]\n\thost = localhost\n\tport = " + port + "\n\tca file = " + authority +
                             "\n\tcheck certificate hostname = no\n");
    EXPECT_TRUE(Contains(FailureOf([&] { e.Connect("checked-host", "test", As("velmora", "Secret-1")); }),
                         "(its certificate failed the check that its freetds.conf entry sets: hostname mismatch)"));
    e.Connect("unchecked-host", "test", As("velmora", "Secret-1"));
    EXPECT_TRUE(e.db.Connected());
    e.db.SetConnected(false);
    // The address form goes to the same server as a host, unchecked.
    e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
    EXPECT_TRUE(e.db.Connected());
}

TEST(DbTls, WhichServerNamesNameAFreeTdsEntry)
{
    ScopedFreeTdsConf first("; [commented]\n[global]\n  [Indented]\n[spaced ]\n[db1]\nhost = h\n"
                            "[with,comma]\n[ leading]\n[SQLEXPRESS]\n[127.0.0.1]\n[LOCALHOST]\n[127.1]\n"
                            "[2130706433]\n[10.1.2.3]\n[::1]\n[localhost.]\n");
    const std::string second = first.Path() + ".second";
    std::ofstream(second) << "[second-file]\n";
    const std::vector<std::string> files{"/nonexistent/freetds.conf", first.Path(), second};
    struct Case {
        const char* name;
        bool byEntry;
    } cases[] = {
        {"db1", true},
        {"DB1", true},
        {"indented", true},
        {"spaced", true},
        {"second-file", true},
        {"global", false},
        {"commented", false},
        {"nosuch", false},
        {"db1,1433", false},
        {"db1\\SQLEXPRESS", false},
        {"tcp:db1", false},
        {"with,comma", false},
        {" leading", false},
        {"leading", false},
        {"", false},
        {"127.0.0.1;x", false},
        // An address or localhost is never a section's name.
        {"127.0.0.1", false},
        {"localhost", false},
        {"LocalHost", false},
        {"127.1", false},
        {"2130706433", false},
        {"10.1.2.3", false},
        {"::1", false},
        {"localhost.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FindFreeTdsEntry(c.name, files).has_value(), c.byEntry) << c.name;
    std::filesystem::remove(second);
}

// A section named after an address or localhost, pointing elsewhere with its
// own "ca file", is not taken: the typed name goes to port 1433 of that
// address, where nothing listens here.
TEST(DbTls, AnAddressOrLocalhostNeverTakesASectionOfThatName)
{
    TdsTestServer elsewhere(TestDatabase());
    std::string text;
    for (const char* name : {"127.0.0.1", "localhost"})
        text += std::string("[") + name + "]\n\thost = 127.0.0.1\n\tport = " + std::to_string(elsewhere.Port()) +
                "\n\tca file = " + elsewhere.CertificatePath() + "\n";
    const ScopedFreeTdsConf conf(text);
    for (const std::string name : {"127.0.0.1", "localhost"}) {
        TestDbSession e;
        EXPECT_TRUE(FailureOf([&] {
                        e.Connect(name, "test", As("velmora", "Secret-1"));
                    }).starts_with("EDBEngineError: Cannot reach server '" + name + "'"))
            << name;
        EXPECT_TRUE(e.dialogs->shown.empty()) << name;
    }
    EXPECT_FALSE(Contains(elsewhere.LogText(), "PRELOGIN")) << elsewhere.LogText();
}
