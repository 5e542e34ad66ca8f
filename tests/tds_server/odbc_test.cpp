// The test server through unixODBC and the FreeTDS driver.
#include <gtest/gtest.h>

#include "odbc_client.h"
#include "support/tds_server.h"

using namespace odbc_test;

namespace {

// One server with the demo data serves the whole suite, so its log grows from test to test and a
// test must not leave changes that another would notice.
class OdbcTest : public ::testing::Test {
protected:
    // One user, the demo database and no extra arguments; the options not named keep their
    // defaults, so TLS is on.
    static void SetUpTestSuite() { server_ = new TdsTestServer(TdsTestServer::Options{{"velmora:Secret-1"}, true, {}}); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    static std::string conn(const std::string& extra = "") { return connectionString(server_->Port(), "demo", "velmora", "Secret-1", extra); }
    static TdsTestServer* server_;
};
TdsTestServer* OdbcTest::server_ = nullptr;

} // namespace

TEST_F(OdbcTest, LoginChecksPasswordAndDatabase)
{
    Connection good(conn());
    ASSERT_TRUE(good.ok()) << good.error();

    Connection badPassword(connectionString(server_->Port(), "demo", "velmora", "wrong"));
    EXPECT_FALSE(badPassword.ok());
    // The server's own error number must come through the driver, not just any failure to connect.
    EXPECT_NE(badPassword.error().find("(18456)"), std::string::npos) << badPassword.error();
    EXPECT_NE(badPassword.error().find("Login failed for user 'velmora'."), std::string::npos);

    Connection unknownUser(connectionString(server_->Port(), "demo", "nobody", "Secret-1"));
    EXPECT_NE(unknownUser.error().find("Login failed for user 'nobody'."), std::string::npos) << unknownUser.error();

    Connection badDb(connectionString(server_->Port(), "nosuchdb"));
    EXPECT_FALSE(badDb.ok());
    EXPECT_NE(badDb.error().find("(4060)"), std::string::npos) << badDb.error();

    // The password never reaches the request log.
    EXPECT_EQ(server_->LogText().find("Secret-1"), std::string::npos);
    // Covers the rejected password as well. The log is the whole suite's, so no other test may
    // send this word to the server.
    EXPECT_EQ(server_->LogText().find("wrong"), std::string::npos);
}

TEST_F(OdbcTest, BatchReturnsIntAndUnicodeText)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    // The text is written as UTF-8 bytes and must come back as the same bytes, although the column
    // itself is reported as wide characters.
    Result r = c.query("select 42 as answer, N'caf\xC3\xA9 \xD0\x96' as word");
    // ASSERT, not EXPECT, because the lines below index into the columns; the same goes for the
    // rows.
    ASSERT_EQ(r.columns.size(), 2u);
    EXPECT_EQ(r.columns[0].name, "answer");
    EXPECT_EQ(r.columns[0].sqlType, SQL_INTEGER);
    EXPECT_EQ(r.columns[1].sqlType, SQL_WVARCHAR);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], "42");
    EXPECT_EQ(r.rows[0][1], "caf\xC3\xA9 \xD0\x96");
}

TEST_F(OdbcTest, ErrorsComeBackAsServerErrorsAndTheConnectionStaysUsable)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    struct Case {
        const char* sql;
        const char* expected;
    } cases[] = {
        {"select * from no_such_table", "(208) [FreeTDS][SQL Server]Invalid object name 'no_such_table'."},
        {"select from where", "(102) [FreeTDS][SQL Server]Incorrect syntax near"},
        {"select no_such_column", "(207) [FreeTDS][SQL Server]Invalid column name 'no_such_column'."},
    };
    // All cases run on one connection, so each error also has to leave it fit for the next case.
    // The expected texts are only parts of the message, so the syntax error's may stop before the
    // word it names.
    for (const auto& k : cases) {
        std::string err = c.execError(k.sql);
        EXPECT_NE(err.find(k.expected), std::string::npos) << k.sql << " -> " << err;
        // at() throws on an empty result, which fails the test instead of reading past the end.
        EXPECT_EQ(c.query("select 1").rows.at(0).at(0), "1");
    }
}
