// Encrypted connections: FreeTDS's Encryption settings against --tls, with a
// loopback relay that records every byte between driver and server.
#include <gtest/gtest.h>

#include "odbc_client.h"
#include "support/tds_server.h"

using namespace odbc_test;

namespace {

// Raw captures work here too, since the search does not stop at the zero bytes in UTF-16 text.
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

} // namespace

TEST(TlsTest, EncryptionSettingsAgainstACertificate)
{
    TdsTestServer server(TdsTestServer::Options{{"velmora:Secret-1"}, true, {}, true});
    // One driver setting and what must follow from it. A null logged means that the log must not
    // mention TLS at all. With "login packet only" the password is hidden while the SQL stays
    // readable.
    struct Case {
        const char* setting;
        const char* logged; // the server's report of the negotiated state
        bool sqlInClear;
        bool passwordInClear;
    } cases[] = {
        {"Encryption=require", "whole session", false, false},
        {"Encryption=request", "login packet only", true, false},
        {"Encryption=off", nullptr, true, true},
    };
    const std::string query = "select name, notes from customers where id = 3";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.setting);
        TrafficRelay relay(server.Port());
        // The server and its log outlive a single case, so the length is noted here to examine
        // just the text this case adds.
        size_t logBefore = server.LogText().size();
        {
            // The client connects to the relay's port, not the server's, or nothing would be
            // recorded.
            Connection c(connectionString(relay.Port(), "demo", "velmora", "Secret-1", k.setting));
            ASSERT_TRUE(c.ok()) << c.error();
            Result r = c.query(query);
            ASSERT_EQ(r.rows.size(), 1u);
            EXPECT_EQ(r.rows[0][0], "Smith; Jones & Co");
            // A cancel travels the same way as the rest of the session.
            Cursor cur(c);
            // One row is fetched and the result left open, so the cancel meets a statement still
            // in use. SQL_CLOSE then drops what is pending, and "select 7" shows that the
            // connection is still usable.
            cur.exec("select * from numbers");
            ASSERT_TRUE(cur.fetch());
            ASSERT_TRUE(SQL_SUCCEEDED(SQLCancel(cur.handle())));
            SQLFreeStmt(cur.handle(), SQL_CLOSE);
            EXPECT_EQ(c.query("select 7").rows.at(0)[0], "7");
        }
        // Read once the block above has destroyed the cursor and connection, so the whole session
        // is over.
        std::string captured = relay.Captured();
        std::string log = server.LogText().substr(logBefore);
        // The query text tests the direction to the server and the customer's name tests the way
        // back, as the name does not occur in the query.
        EXPECT_EQ(contains(captured, Utf16(query)), k.sqlInClear);
        EXPECT_EQ(contains(captured, Utf16("Smith; Jones")), k.sqlInClear);
        // A login packet carries the password in a scrambled form, so a search for its plain text
        // would prove nothing.
        EXPECT_EQ(contains(captured, Login7Password("Secret-1")), k.passwordInClear);
        if (k.logged)
            EXPECT_TRUE(contains(log, std::string("TLS TLSv1.2 ")) && contains(log, k.logged)) << log;
        else
            EXPECT_FALSE(contains(log, "TLS ")) << log;
    }
}

TEST(TlsTest, RequiredEncryptionFailsAgainstAServerWithoutIt)
{
    TdsTestServer::Options plain;
    plain.tls = false;
    TdsTestServer server(plain);
    Connection c(connectionString(server.Port(), "master", "velmora", "Secret-1", "Encryption=require"));
    EXPECT_FALSE(c.ok());
    EXPECT_TRUE(contains(c.error(), "Adaptive Server connection failed")) << c.error();
    // The server saw the client ask for encryption and answered "not supported".
    EXPECT_TRUE(contains(server.LogText(), "PRELOGIN encryption client=1 server=2")) << server.LogText();
    // No login line means the client gave up after the encryption answer, before the server
    // handled any credentials.
    EXPECT_FALSE(contains(server.LogText(), "LOGIN user="));
}
