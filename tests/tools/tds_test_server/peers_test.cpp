// The test server against FreeTDS's command-line peers, tsql and freebcp.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <memory>

#include <gtest/gtest.h>

#include "support/tds_server.h"

namespace {

using Outcome = ProgramOutcome;

// The first argument names the program to start, and input is the text it is fed, which stays
// empty for freebcp.
Outcome run(std::vector<std::string> args, const std::string& input = "") { return RunProgram(std::move(args), input); }

// The tests share one server, started before the first and stopped after the last, so a test must
// leave the demo data as it found it. Static members are needed because the suite-level hooks run
// without a fixture object.
class PeersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Options are filled by position, so a change in the order of its fields changes what
        // these values mean. The user and password must match the ones that tsql() and the freebcp
        // test pass.
        server_ = std::make_unique<TdsTestServer>(TdsTestServer::Options{{"velmora:Secret-1"}, true, {}});
    }
    static void TearDownTestSuite() { server_.reset(); }
    // The defaults make a login that works, and a test overrides one of them to provoke one
    // refusal. The input has to end each batch with go and finish with exit.
    static Outcome tsql(const std::string& input, const std::string& password = "Secret-1",
                        const std::string& database = "demo")
    {
        return run({"tsql", "-H", "127.0.0.1", "-p", std::to_string(server_->Port()), "-U", "velmora", "-P", password,
                    "-D", database},
                   input);
    }
    static std::unique_ptr<TdsTestServer> server_;
};
std::unique_ptr<TdsTestServer> PeersTest::server_;

} // namespace

TEST_F(PeersTest, TsqlRunsAQueryAndSeesTheRows)
{
    Outcome o = tsql("select id, name from customers where id <= 3 order by id\ngo\nexit\n");
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_NE(o.output.find("id\tname"), std::string::npos) << o.output;
    // The three rows are one string, so their order and adjacency are checked along with the text.
    // Names are spelled as UTF-8 bytes, which keeps the expectation independent of the source
    // file's encoding.
    EXPECT_NE(o.output.find("1\tJos\xC3\xA9 M\xC3\xBCller\n2\t\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD "
                            "\xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2\n3\tSmith; Jones & Co\n"),
              std::string::npos)
        << o.output;
    EXPECT_NE(o.output.find("(3 rows affected)"), std::string::npos) << o.output;
}

TEST_F(PeersTest, TsqlIsRefusedWithTheServersNumbers)
{
    Outcome wrongPassword = tsql("select 1\ngo\nexit\n", "not-the-password");
    EXPECT_NE(wrongPassword.status, 0);
    EXPECT_NE(wrongPassword.output.find("Msg 18456"), std::string::npos) << wrongPassword.output;
    EXPECT_NE(wrongPassword.output.find("Login failed for user 'velmora'."), std::string::npos) << wrongPassword.output;

    // The password is right this time, so it is the database name that gets refused, with a number
    // of its own.
    Outcome unknownDb = tsql("select 1\ngo\nexit\n", "Secret-1", "no_such_db");
    EXPECT_NE(unknownDb.output.find("Msg 4060"), std::string::npos) << unknownDb.output;
}

TEST_F(PeersTest, FreebcpQueryoutWritesTheExpectedFile)
{
    // The output goes beside the server's log, in the same directory.
    const std::string file = std::filesystem::path(server_->LogPath()).parent_path() / "customers.txt";
    Outcome o = run({"freebcp", "select id, name, credit_limit, notes from customers where id in (2, 3, 6) order by id",
                     "queryout", file, "-c", "-t;", "-S", "127.0.0.1:" + std::to_string(server_->Port()), "-U",
                     "velmora", "-P", "Secret-1", "-D", "demo"});
    ASSERT_EQ(o.status, 0) << o.output;
    EXPECT_NE(o.output.find("3 rows copied."), std::string::npos) << o.output;
    // Binary mode keeps the carriage return inside customer 2's notes from being translated on
    // platforms that do so.
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Fields are joined by the ; of -t and rows end in a bare newline, with nothing quoted or
    // escaped. So the ; in customer 3's name and the line breaks in the notes appear as they are,
    // and customer 6 ends in two empty fields.
    EXPECT_EQ(ss.str(),
              "2;\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2;1500.5000;"
              "\xD0\x9F\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB0\xD1\x8F \xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xBA\xD0\xB0\r\n"
              "\xD0\x92\xD1\x82\xD0\xBE\xD1\x80\xD0\xB0\xD1\x8F \xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xBA\xD0\xB0\n"
              "3;Smith; Jones & Co;999999999.9900;Line one\nLine two\nLine three\n"
              "6;Nobody;;\n");
}

TEST_F(PeersTest, TsqlFindsTheDemoTablesThroughTheCatalogue)
{
    // The four batches cover a catalogue view, a procedure called with exec, one called by its
    // bare name, and a sys table. The double quotes carry the single quotes that sp_tables expects
    // around each type.
    Outcome o = tsql("select TABLE_NAME from INFORMATION_SCHEMA.TABLES order by 1\ngo\n"
                     "exec sp_tables @table_type = \"'TABLE'\"\ngo\n"
                     "sp_columns order_lines\ngo\n"
                     "select name from sys.tables where name = 'orders'\ngo\nexit\n");
    EXPECT_EQ(o.status, 0) << o.output;
    // Each fragment is looked for anywhere in the combined output, so the order of the batches is
    // not checked. The row counts also pin the wording: "5 rows" but "1 row".
    for (const char* part :
         {"TABLE_NAME\ncustomers\nnumbers\norder_lines\norders\nproducts\n(5 rows affected)",
          "TABLE_QUALIFIER\tTABLE_OWNER\tTABLE_NAME\tTABLE_TYPE\tREMARKS\n"
          "demo\tdbo\tcustomers\tTABLE\tNULL\n",
          "demo\tdbo\tproducts\tTABLE\tNULL\n(5 rows affected)\n(return status = 0)",
          "demo\tdbo\torder_lines\tline_total\t3\tdecimal\t18\t20\t2\t10\t1\t", "name\norders\n(1 row affected)"})
        EXPECT_NE(o.output.find(part), std::string::npos) << part << "\n--\n" << o.output;
}
