// What is left of the password once the login is done (no copy in any
// form the login uses), and the tunnel's loopback endpoint under a flood
// of connections that are not the driver's.
#include <gtest/gtest.h>

#include <string>

#include "platform/db/db.h"
#include "platform/exceptions.h"
#include "support/memory_scan.h"
#include "support/tds_server.h"
#include "support/test_db_session.h"

namespace {

// "Kx9!Velmorá-Zq4#Wp": distinctive, longer than a string keeps inside
// itself, one character beyond ASCII. Only hex digits in the test.
constexpr const char* kPasswordHex = "4b78392156656c6d6f72c3a12d5a7134235770";

TdsTestServer::Options Account()
{
    TdsTestServer::Options o;
    o.users = {};
    o.extraArgs = {"--user-hex", "velmora:" + std::string(kPasswordHex), "--database", "test=:memory:"};
    return o;
}

} // namespace

TEST(DbSecret, NoCopyOfThePasswordIsLeftOnceTheLoginIsDone)
{
    const PasswordScan scan(kPasswordHex);
    TdsTestServer server(Account());
    TestDbSession e;
    // The server checks what the tunnel wrote into the login: a wrong
    // password is refused in its words, the right one is taken.
    EXPECT_EQ(FailureOf([&] { e.Connect(server.ServerName(), "test", As("velmora", "Kx9!Velmora-Zq4#Wp")); }),
              "EDBEngineError: Login failed for user 'velmora'.\nUnable to connect to data source");
    e.Connect(server.ServerName(), "test", As("velmora", scan.Password()));
    ASSERT_TRUE(e.db.Connected());
    e.Run("SELECT 7 AS n");
    EXPECT_EQ(e.Record(), "7");
    EXPECT_EQ(scan.Found(), "");
}
