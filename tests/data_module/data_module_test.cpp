// The data module's settings and the server alias it registers.
#include <gtest/gtest.h>

#include "data_module/DataMod.h"
#include "support/scripted_dialogs.h"

namespace {

class DataModuleTest : public ::testing::Test {
protected:
    // Declared before the module, so the scripted dialogs are in place before it is built and
    // outlast it.
    ScopedScriptedDialogs dialogs;
    TDM1 dm;
};

} // namespace

TEST_F(DataModuleTest, ComponentsStartWithTheirSettings)
{
    EXPECT_EQ(dm.Session1.SessionName, "MainSession");
    EXPECT_EQ(dm.Session1.PrivateDir, "C:\\");
    EXPECT_FALSE(dm.Session1.Active());
    EXPECT_EQ(dm.DB1.DatabaseName(), "VelmoraDB");
    EXPECT_EQ(dm.DB1.AliasName(), "tmpVelmoraToMSSQL");
    // The database names another session than the "MainSession" of Session1 above.
    EXPECT_EQ(dm.DB1.SessionName, "Default");
    EXPECT_TRUE(dm.DB1.LoginPrompt);
    EXPECT_TRUE(dm.DB1.KeepConnection);
    EXPECT_FALSE(dm.DB1.Connected());
    EXPECT_EQ(dm.qryVarSel.Name(), "qryVarSel");
    EXPECT_EQ(dm.qryVarSel.DatabaseName(), "VelmoraDB");
    EXPECT_TRUE(dm.qryVarSel.ParamCheck);
    EXPECT_FALSE(dm.qryVarSel.RequestLive);
    // Compares addresses: the source must point at this module's own query.
    EXPECT_EQ(dm.dsVarSel.DataSet(), &dm.qryVarSel);
    EXPECT_FALSE(dm.dsVarSel.AutoEdit);
}

TEST_F(DataModuleTest, EmptyNamesAreRefusedWithTheirMessage)
{
    // The first row leaves both names empty and expects the server's message, which fixes that the
    // server is checked first.
    struct Case {
        const char* server;
        const char* database;
        const char* message;
    } cases[] = {
        {"", "", "Server not defined !"},
        {"", "demo", "Server not defined !"},
        {"srv", "", "DataBase not defined !"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + "/" + c.database);
        // Drops the dialogs of the previous row, so the count of one below belongs to this call
        // alone.
        dialogs->Clear();
        EXPECT_FALSE(dm.CreateServerAlias(c.server, c.database));
        ASSERT_EQ(dialogs->shown.size(), 1u);
        EXPECT_EQ(dialogs->shown[0].text, c.message);
        EXPECT_EQ(dialogs->shown[0].caption, "Error");
        EXPECT_EQ(dialogs->shown[0].icon, MsgIcon::Error);
        EXPECT_EQ(dialogs->shown[0].buttons, MsgButtons::OK);
        // A refused call must not leave an alias behind.
        EXPECT_FALSE(dm.Session1.IsAlias("tmpVelmoraToMSSQL"));
    }
}

TEST_F(DataModuleTest, AliasHoldsTheNamesAsPassedAndIsReplacedByTheNextCall)
{
    // This first alias is there to be replaced: after the second call the engine must list one
    // alias, with "demo" and not "first" as its database.
    ASSERT_TRUE(dm.CreateServerAlias(" ", "first"));
    EXPECT_FALSE(dm.Session1.Active());
    ASSERT_TRUE(dm.CreateServerAlias("127.0.0.1,1433", "demo"));
    // Registering an alias must leave the session closed, as it was at the start.
    EXPECT_FALSE(dm.Session1.Active());
    EXPECT_TRUE(dialogs->shown.empty());

    TDBEngine& engine = dm.DB1.Engine();
    EXPECT_EQ(engine.AliasNames().size(), 1u);
    const TAliasDef* alias = engine.FindAlias("tmpVelmoraToMSSQL");
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->driver, "MSSQL");
    const std::vector<std::string> expected{
        "SERVER NAME=127.0.0.1,1433",         "DATABASE NAME=demo",   "LANGDRIVER=Pdox ANSI Cyrillic",
        "SQLPASSTHRU MODE=SHARED AUTOCOMMIT", "OPEN MODE=READ/WRITE",
    };
    // Comparing whole vectors also fixes the order and number of the parameters, so an added or
    // moved entry fails here.
    EXPECT_EQ(alias->params, expected);
}

TEST_F(DataModuleTest, BlankServerNameGoesIntoTheAliasUnchanged)
{
    ASSERT_TRUE(dm.CreateServerAlias(" ", "db"));
    const TAliasDef* alias = dm.DB1.Engine().FindAlias("tmpVelmoraToMSSQL");
    ASSERT_NE(alias, nullptr);
    // The blank after the equals sign is the server name itself. A single blank does not count as
    // empty, so it passes the check that refuses "" and is not trimmed on the way.
    EXPECT_EQ(alias->params.at(0), "SERVER NAME= ");
}
