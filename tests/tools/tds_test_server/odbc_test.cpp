// The test server through unixODBC and the FreeTDS driver.
#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "odbc_client.h"
#include "support/tds_server.h"

using namespace odbc_test;

// SQL Server's own ODBC type code for TIME (sqlncli.h), which FreeTDS reports.
constexpr SQLSMALLINT kSqlSsTime2 = -154;

namespace {

// One server serves every test of this suite, so its databases and its log carry over from test to
// test. Tests that create ordinary tables drop them again, and a log check that must concern a
// single step looks only at the text added since that step.
class OdbcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The second member decides whether the demo database is offered:
        // FileDatabasesAndInitScripts passes false and expects a login to demo to fail. The third
        // holds extra command-line arguments.
        server_ = std::make_unique<TdsTestServer>(TdsTestServer::Options{{"velmora:Secret-1"}, true, {}});
    }
    static void TearDownTestSuite() { server_.reset(); }
    static std::string conn(const std::string& extra = "")
    {
        // Dereferences server_, so it can be called only between SetUpTestSuite and
        // TearDownTestSuite.
        return connectionString(server_->Port(), "demo", "velmora", "Secret-1", extra);
    }
    static std::unique_ptr<TdsTestServer> server_;
};
// Stays null until SetUpTestSuite runs, so no server is started during static initialisation.
std::unique_ptr<TdsTestServer> OdbcTest::server_;

} // namespace

TEST_F(OdbcTest, LoginChecksPasswordAndDatabase)
{
    // A working login comes first, so the failures below can be put down to the one argument that
    // each of them changes.
    Connection good(conn());
    ASSERT_TRUE(good.ok()) << good.error();

    Connection badPassword(connectionString(server_->Port(), "demo", "velmora", "wrong"));
    EXPECT_FALSE(badPassword.ok());
    // diagnostics() writes the native error number in parentheses, so searching for "(18456)"
    // matches the server's number and not stray digits in the text.
    EXPECT_NE(badPassword.error().find("(18456)"), std::string::npos) << badPassword.error();
    EXPECT_NE(badPassword.error().find("Login failed for user 'velmora'."), std::string::npos);

    Connection unknownUser(connectionString(server_->Port(), "demo", "nobody", "Secret-1"));
    // An unknown user is expected to get the same wording as a wrong password, with just the name
    // changed.
    EXPECT_NE(unknownUser.error().find("Login failed for user 'nobody'."), std::string::npos) << unknownUser.error();

    // User and password are the valid defaults here, so the database name alone causes the
    // refusal.
    Connection badDb(connectionString(server_->Port(), "nosuchdb"));
    EXPECT_FALSE(badDb.ok());
    EXPECT_NE(badDb.error().find("(4060)"), std::string::npos) << badDb.error();

    // The password never reaches the request log.
    EXPECT_EQ(server_->LogText().find("Secret-1"), std::string::npos);
    // The rejected password must stay out of the log as well. The log belongs to the whole suite,
    // so a request containing the word "wrong" in a test that ran earlier would make this check
    // fail.
    EXPECT_EQ(server_->LogText().find("wrong"), std::string::npos);
}

TEST_F(OdbcTest, BatchReturnsIntAndUnicodeText)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    // The escapes are UTF-8 in the request and in the expected value, so the text has to survive
    // the way to the server and back through wide characters.
    Result r = c.query("select 42 as answer, N'caf\xC3\xA9 \xD0\x96' as word");
    ASSERT_EQ(r.columns.size(), 2u);
    EXPECT_EQ(r.columns[0].name, "answer");
    EXPECT_EQ(r.columns[0].sqlType, SQL_INTEGER);
    EXPECT_EQ(r.columns[1].sqlType, SQL_WVARCHAR);
    ASSERT_EQ(r.rows.size(), 1u);
    // A cell is an optional string. Comparing it with a literal is simply false for NULL, so a
    // missing value fails the check without being dereferenced.
    EXPECT_EQ(r.rows[0][0], "42");
    EXPECT_EQ(r.rows[0][1], "caf\xC3\xA9 \xD0\x96");
}

TEST_F(OdbcTest, ErrorsComeBackAsServerErrorsAndTheConnectionStaysUsable)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    // SQLite keeps what it is given; a value that does not fit its column's type fails as it is sent.
    c.exec("create table #bad (i int, t tinyint); insert into #bad values (1, 1), ('abc', 300)");
    struct Case {
        const char* sql;
        const char* expected;
    } cases[] = {
        {"select i from #bad",
         "(245) [FreeTDS][SQL Server]Conversion failed when converting the nvarchar value 'abc' to data type int."},
        {"select t from #bad",
         "(8115) [FreeTDS][SQL Server]Arithmetic overflow error converting expression to data type tinyint."},
        {"select * from no_such_table", "(208) [FreeTDS][SQL Server]Invalid object name 'no_such_table'."},
        {"select from where", "(102) [FreeTDS][SQL Server]Incorrect syntax near"},
        {"select no_such_column", "(207) [FreeTDS][SQL Server]Invalid column name 'no_such_column'."},
    };
    // The first two cases fail while rows are being sent, on the values 'abc' and 300; the other
    // three fail on the statement itself. Both kinds of failure must leave the connection able to
    // run another query.
    for (const auto& k : cases) {
        std::string err = c.execError(k.sql);
        // A search instead of an equality test, because the diagnostics also carry the SQLSTATE,
        // and the expected syntax error is only the start of its message.
        EXPECT_NE(err.find(k.expected), std::string::npos) << k.sql << " -> " << err;
        EXPECT_EQ(c.query("select 1").rows.at(0).at(0), "1");
    }
}

// Every type the server maps, as FreeTDS reports and converts it: the demo's
// columns with one typical value each, and the all-NULL row of the same table.
// (FreeTDS reports decimal as SQL_NUMERIC, money as SQL_DECIMAL, float as
// SQL_DOUBLE, and the MAX types as their short forms with size 0.)
TEST_F(OdbcTest, EveryColumnTypeReadsBackWithItsValueAndNull)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    // The id names the row that holds the typical value, and sqlType is the type the driver
    // reports, which can differ from the declared one.
    struct Case {
        const char* table;
        const char* column;
        int id;
        SQLSMALLINT sqlType;
        const char* value;
    } cases[] = {
        {"customers", "id", 1, SQL_INTEGER, "1"},
        {"customers", "name", 2, SQL_WVARCHAR,
         "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2"},
        {"customers", "country", 1, SQL_CHAR, "CH"},
        {"customers", "phone", 1, SQL_VARCHAR, "+41 44 123 45 67"},
        {"customers", "name_cp1251", 2, SQL_VARCHAR,
         "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2"},
        {"customers", "born", 2, SQL_TYPE_DATE, "1945-05-09"},
        {"customers", "member_since", 4, SQL_TYPE_TIMESTAMP, "2099-12-31 23:59:59.997"},
        {"customers", "vip", 1, SQL_BIT, "1"},
        {"customers", "credit_limit", 5, SQL_DECIMAL, "-250.7500"},
        {"customers", "notes", 3, SQL_WVARCHAR, "Line one\nLine two\nLine three"},
        {"customers", "customer_guid", 1, SQL_GUID, "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {"products", "sku", 1, SQL_CHAR, "SKU-0001"},
        {"products", "name_latin1", 1, SQL_VARCHAR, "Caf\xC3\xA9 cr\xC3\xA8me"},
        {"products", "price", 2, SQL_NUMERIC, "12345678.1234"},
        {"products", "weight_kg", 1, SQL_DOUBLE, "0.25"},
        {"products", "weight_lb", 2, SQL_REAL, "1.5"},
        {"products", "in_stock", 2, SQL_SMALLINT, "-32768"},
        {"products", "category", 2, SQL_TINYINT, "255"},
        {"products", "barcode", 3, SQL_BIGINT, "-9223372036854775808"},
        {"products", "margin", 2, SQL_NUMERIC, "-999.99"},
        {"products", "unit_price_small", 3, SQL_DECIMAL, "-214748.3648"},
        {"products", "picture", 1, SQL_VARBINARY, "89504E470D0A1A0A"},
        {"products", "checksum", 1, SQL_BINARY, "DEADBEEF"},
        {"products", "thumb", 1, SQL_VARBINARY, "0102"},
        {"products", "description", 2, SQL_WLONGVARCHAR,
         "\xD0\x9A\xD1\x80\xD1\x83\xD0\xBF\xD0\xBD\xD0\xBE\xD0\xBB\xD0\xB8\xD1\x81\xD1\x82\xD0\xBE\xD0\xB2\xD0\xBE\xD0"
         "\xB9"},
        {"products", "legacy_text", 1, SQL_LONGVARCHAR, "Plain text"},
        {"products", "legacy_image", 1, SQL_LONGVARBINARY, "FFD8FFE0"},
        {"products", "added", 1, SQL_TYPE_TIMESTAMP, "2023-06-15 14:30:00"},
        {"products", "code", 2, SQL_WCHAR, "\xD0\xA7\xD0\x90\xD0\x99   "},
        {"orders", "ordered_at", 1001, SQL_TYPE_TIMESTAMP, "2024-02-29 10:15:30.123"},
        {"orders", "shipped_at", 1003, SQL_TYPE_TIMESTAMP, "2038-01-19 03:14:08.0000001"},
        {"orders", "delivery_window", 1002, kSqlSsTime2, "18:30:00"},
        {"orders", "total", 1003, SQL_NUMERIC, "0.0000000001"},
        {"orders", "status", 1001, SQL_WCHAR, "shipped   "},
    };
    // Ids of the all-NULL rows of customers, products and orders, in that order. Each is higher
    // than every id used for its table above, so "order by id" puts the typical value in row 0 and
    // the NULL in row 1. A new case must keep to this.
    const int nullRow[] = {6, 4, 1004};
    for (const auto& k : cases) {
        // All cases share the checks below, so a failure needs the table and column name to be
        // traced to its case.
        SCOPED_TRACE(std::string(k.table) + "." + k.column);
        const std::string table = k.table;
        const int nullId = table == "customers" ? nullRow[0] : table == "products" ? nullRow[1] : nullRow[2];
        // For customers.phone this gives "select phone from customers where id in (1, 6) order by
        // id".
        const std::string sql = "select " + std::string(k.column) + " from " + table + " where id in (" +
                                std::to_string(k.id) + ", " + std::to_string(nullId) + ") order by id";
        Result r = c.query(sql);
        ASSERT_EQ(r.columns.size(), 1u);
        EXPECT_EQ(r.columns[0].name, k.column);
        EXPECT_EQ(r.columns[0].sqlType, k.sqlType);
        ASSERT_EQ(r.rows.size(), 2u);
        // An unexpected NULL becomes visible text, so the comparison below reports it instead of
        // the test reading an empty optional.
        std::string got = r.rows[0][0].value_or("<NULL>");
        // Binary values arrive as hex text and the table above uses capitals, so the letter case
        // is evened out first. The cast to unsigned char matters because toupper is undefined for
        // negative char values.
        if (k.sqlType == SQL_BINARY || k.sqlType == SQL_VARBINARY || k.sqlType == SQL_LONGVARBINARY) {
            for (auto& ch : got) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(got, k.value);
        // These two columns are exempt from the NULL check. The id cannot be NULL, since the row
        // was selected by it. The comparison is on the whole name, so name_cp1251 and name_latin1
        // are still checked.
        if (std::string(k.column) != "id" && std::string(k.column) != "name") {
            // The dereference in the message is evaluated only when the check fails, which is just
            // when a value is present.
            EXPECT_FALSE(r.rows[1][0].has_value()) << "NULL expected, got " << *r.rows[1][0];
        }
    }
}

// Literals with more digits than a double keeps come back whole, stored or
// selected: a literal is numeric with its own precision and scale, as SQL
// Server types it, and equals the stored value it was written as.
TEST_F(OdbcTest, DecimalsKeepEveryDigitStoredAndSelected)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    c.exec("create table #exact (v decimal(38,10), w numeric(38,0))");
    // The first v has 28 digits before the point and 10 after it, filling decimal(38,10) exactly,
    // and the first w fills all 38 digits. A double keeps about 15 to 17 digits, so a detour
    // through one would show.
    c.exec("insert into #exact values (-1234567890123456789012345678.0123456789, "
           "12345678901234567890123456789012345678), (12.5, -9223372036854775808)");
    Result stored = c.query("select v, w from #exact order by w");
    ASSERT_EQ(stored.rows.size(), 2u);
    // The row inserted second comes first, because its w is negative. Its 12.5 is padded to the
    // column's scale of 10.
    EXPECT_EQ(stored.rows[0], (Row{"12.5000000000", "-9223372036854775808"}));
    EXPECT_EQ(stored.rows[1],
              (Row{"-1234567890123456789012345678.0123456789", "12345678901234567890123456789012345678"}));
    Result literal = c.query("select -1234567890123456789012345678.0123456789 as a, 0.12345678901234567890 as b");
    ASSERT_EQ(literal.columns.size(), 2u);
    EXPECT_EQ(literal.columns[0].sqlType, SQL_NUMERIC);
    // Size is the precision: 28 + 10 = 38 digits for a, with scale 10. In b the zero before the
    // point does not count, so precision and scale are both 20.
    EXPECT_EQ(literal.columns[0].size, 38u);
    EXPECT_EQ(literal.columns[0].digits, 10);
    EXPECT_EQ(literal.columns[1].size, 20u);
    EXPECT_EQ(literal.columns[1].digits, 20);
    EXPECT_EQ(literal.rows.at(0), (Row{"-1234567890123456789012345678.0123456789", "0.12345678901234567890"}));
    // The literal must also compare equal to the stored value. Getting back exactly one w shows
    // that it matched that row and no other.
    EXPECT_EQ(c.query("select w from #exact where v = -1234567890123456789012345678.0123456789").rows,
              (std::vector<Row>{{"12345678901234567890123456789012345678"}}));
}

TEST_F(OdbcTest, RowCountsOfInsertUpdateDeleteAndSeveralStatementsInOneBatch)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    c.exec("create table #counts (id int, name nvarchar(20))");
    // Only the first statement ends with a semicolon; the others are separated by a line break
    // alone, so the server has to find where each begins. Every statement yields a Result of its
    // own, the first three carrying just a row count.
    auto results = c.exec("insert into #counts values (1, N'a'), (2, N'b'), (3, N'c');\n"
                          "update #counts set name = N'x' where id >= 2\n"
                          "delete from #counts where id = 3\n"
                          "select id, name from #counts order by id");
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].rowCount, 3);
    // The update touches ids 2 and 3. The delete then removes id 3, which leaves (1, a) and (2, x)
    // for the select.
    EXPECT_EQ(results[1].rowCount, 2);
    EXPECT_EQ(results[2].rowCount, 1);
    ASSERT_EQ(results[3].rows.size(), 2u);
    EXPECT_EQ(results[3].rows[1][1], "x");
    // An UPDATE that matches nothing still reports its count.
    EXPECT_EQ(c.exec("update #counts set name = N'y' where id = 99").at(0).rowCount, 0);
}

TEST_F(OdbcTest, PreparedStatementsBindParametersThroughRpc)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    {
        // The driver learns the columns of a prepared statement before running it.
        Cursor cur(c);
        // No value is bound to the marker and nothing is executed, so the column count has to come
        // from a description of the statement alone.
        ASSERT_TRUE(
            SQL_SUCCEEDED(SQLPrepare(cur.handle(), (SQLCHAR*)"select id, name from customers where id > ?", SQL_NTS)));
        SQLSMALLINT n = 0;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLNumResultCols(cur.handle(), &n))) << diagnostics(SQL_HANDLE_STMT, cur.handle());
        EXPECT_EQ(n, 2);
    }
    // All parameters travel as wide text, so "2" must still match the integer id. The semicolon
    // and ampersand in the second value must stay data and not end the statement.
    auto r = c.execPrepared("select name, city from customers where id = ? or name = ?", {"2", "Smith; Jones & Co"});
    ASSERT_EQ(r.at(0).rows.size(), 2u);
    EXPECT_EQ(r[0].rows[1][0], "Smith; Jones & Co");

    // A NULL and a non-Latin parameter, and the same text executed again.
    c.exec("create table #p (id int, t nvarchar(40))");
    // Pass 0 binds NULL to t and pass 1 binds text, so the same statement has to accept both for
    // one parameter.
    for (int i = 0; i < 2; ++i)
        c.execPrepared("insert into #p values (?, ?)",
                       {std::to_string(i), i ? Value("\xD0\x96\xD1\x83\xD0\xBA") : Value()});
    auto rows = c.query("select id, t from #p order by id").rows;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0][1].has_value());
    EXPECT_EQ(rows[1][1], "\xD0\x96\xD1\x83\xD0\xBA");

    std::string err;
    // execPrepared() reports failure by throwing. If nothing is thrown, err stays empty and the
    // search for the error number fails the test.
    try {
        c.execPrepared("select * from no_such_table where id = ?", {"1"});
    } catch (const std::runtime_error& e) {
        err = e.what();
    }
    EXPECT_NE(err.find("(208)"), std::string::npos) << err;
    // The markers appear as @P1 and @P2 in the log, which shows that the insert went through a
    // procedure call with separate parameters and not as a batch with the values written into its
    // text.
    EXPECT_NE(server_->LogText().find("RPC sp_prepexec insert into #p values (@P1, @P2)"), std::string::npos)
        << server_->LogText();
}

TEST_F(OdbcTest, ExpressionColumnsTakeTheTypeOfTheirFirstValue)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    // count(*) turns the select into a single row, so each literal appears once. 5000000000
    // exceeds the 32-bit maximum of 2147483647 and becomes bigint, while the short 2.5 is reported
    // as a double, unlike the long literals in DecimalsKeepEveryDigitStoredAndSelected.
    Result r = c.query(
        "select 1, 5000000000, 2.5, 'text', x'0102', null, count(*), getdate(), @@spid, @@version from customers");
    ASSERT_EQ(r.columns.size(), 10u);
    // In the order of the select list. The bare NULL has no value to take a type from and is
    // expected as wide text.
    const SQLSMALLINT expected[] = {SQL_INTEGER,  SQL_BIGINT,  SQL_DOUBLE,         SQL_WVARCHAR, SQL_VARBINARY,
                                    SQL_WVARCHAR, SQL_INTEGER, SQL_TYPE_TIMESTAMP, SQL_INTEGER,  SQL_WVARCHAR};
    for (size_t i = 0; i < r.columns.size(); ++i) {
        EXPECT_EQ(r.columns[i].sqlType, expected[i]) << "column " << i;
        EXPECT_EQ(r.columns[i].name, "") << "column " << i; // unnamed, as SQL Server sends them
    }
    // Index 6 is count(*) and index 5 is the bare NULL.
    EXPECT_EQ(r.rows.at(0)[6], "6");
    EXPECT_FALSE(r.rows[0][5].has_value());
}

TEST_F(OdbcTest, DialectBitsThatDriversAndUsersSend)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.query("select top 3 n from numbers order by n desc").rows.size(), 3u);
    EXPECT_EQ(c.query("select top (2) n from dbo.numbers").rows.size(), 2u);
    // The SET statements must not produce results of their own, since query() returns the first
    // one. The second SET runs into the SELECT without a semicolon. Row 6 is the all-NULL
    // customer, so isnull() supplies the dash.
    EXPECT_EQ(
        c.query("SET NOCOUNT ON; SET TEXTSIZE 2147483647 SELECT isnull(city, N'-') FROM [dbo].[customers] WHERE id = 6")
            .rows.at(0)[0],
        "-");
    // '+' joins text when a term is plainly text, and adds numbers otherwise.
    Result joined = c.query("select name + N' (' + city + ')' Who, 'n' + cast(id * 2 as varchar(5)), id + 1, "
                            "concat(name, null, '!') from customers where id = 1");
    EXPECT_EQ(joined.columns.at(0).name, "Who");
    // For id 1, 'n' + cast(1 * 2) is joined as text to "n2", while id + 1 is added to 2. concat()
    // skips the NULL.
    EXPECT_EQ(joined.rows.at(0),
              (Row{"Jos\xC3\xA9 M\xC3\xBCller (Z\xC3\xBCrich)", "n2", "2", "Jos\xC3\xA9 M\xC3\xBCller!"}));
    EXPECT_EQ(c.query("select @@trancount").rows.at(0)[0], "0");
    // The transaction must outlive its batch: the counter is read in a request of its own, and the
    // conditional rollback comes in yet another.
    c.exec("begin tran");
    EXPECT_EQ(c.query("select @@trancount").rows.at(0)[0], "1");
    c.exec("IF @@TRANCOUNT > 0 ROLLBACK TRAN");
    EXPECT_EQ(c.query("select @@trancount").rows.at(0)[0], "0");
    // The table numbers lives in demo, so error 208 shows that the unqualified name is now looked
    // up in master.
    c.exec("USE master");
    EXPECT_NE(c.execError("select * from numbers").find("(208)"), std::string::npos);
    c.exec("USE demo");
    // A failed USE must leave the current database as it was. The count below would fail
    // otherwise.
    EXPECT_NE(c.execError("USE nosuchdb").find("(911)"), std::string::npos);
    EXPECT_EQ(c.query("select count(*) from numbers").rows.at(0)[0], "1000000");
}

TEST_F(OdbcTest, LargeValuesRoundTripThroughParametersAndResults)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + " \xD0\x96\xE6\x9D\xB1\n";
    c.exec("create table #big (id int, memo nvarchar(max), memo8 varchar(max), data varbinary(max), legacy ntext)");
    // Parameters are bound as wide text, so the one meant for the varbinary column needs the cast.
    c.execPrepared("insert into #big values (1, ?, ?, cast(? as blob), ?)", {big, std::string("ascii only"), big, big});
    Result r = c.query("select memo, memo8, data, legacy, len(memo) from #big");
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0]->size(), big.size()) << "len " << *r.rows[0][4];
    // A plain boolean check keeps a mismatch from printing two strings of 300000 bytes; the size
    // comparison before it gives the useful numbers.
    EXPECT_TRUE(r.rows[0][0] == big);
    EXPECT_EQ(r.rows[0][1], "ascii only");
    // Two hex digits for each byte, so the blob must hold the UTF-8 form of the text.
    EXPECT_EQ(r.rows[0][2]->size(), big.size() * 2); // as hex
    EXPECT_TRUE(r.rows[0][3] == big);
    // SET TEXTSIZE limits the large types (in bytes).
    Result limited = c.query("set textsize 10 select memo8, memo from #big");
    // "ascii only" is exactly 10 one-byte characters and passes whole. The wide column gets 10 / 2
    // = 5 characters.
    EXPECT_EQ(limited.rows.at(0)[0], "ascii only");
    EXPECT_EQ(limited.rows.at(0)[1], "line "); // 10 bytes of UTF-16
}

TEST_F(OdbcTest, ManualCommitAndRollback)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    // Created before autocommit is switched off, so the rollback below cannot undo the table
    // itself.
    c.exec("create table manual_tx (id int)");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetConnectAttr(c.handle(), SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0)));
    c.exec("insert into manual_tx values (1)");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, c.handle(), SQL_COMMIT)));
    c.exec("insert into manual_tx values (2)");
    // The second insert is still pending in an open transaction, so the rollback has something to
    // discard. Only the committed row remains afterwards.
    EXPECT_EQ(c.query("select @@trancount").rows.at(0)[0], "1");
    ASSERT_TRUE(SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, c.handle(), SQL_ROLLBACK)));
    EXPECT_EQ(c.query("select count(*) from manual_tx").rows.at(0)[0], "1");
    // Back to autocommit, so that the drop takes effect at once. The table has an ordinary name
    // and would otherwise stay in the database that the other tests use.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetConnectAttr(c.handle(), SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0)));
    c.exec("drop table manual_tx");
}

TEST_F(OdbcTest, EachTdsVersionGetsTypesItKnows)
{
    // The text of the date is the same in every case and only the reported type differs: TDS 7.2
    // has no date type, so the value goes out as wide text there.
    struct Case {
        const char* version;
        SQLSMALLINT dateType;
        const char* born;
    } cases[] = {
        {"TDS_Version=7.2", SQL_WVARCHAR, "1945-05-09"},
        {"TDS_Version=7.3", SQL_TYPE_DATE, "1945-05-09"},
        {"TDS_Version=auto", SQL_TYPE_DATE, "1945-05-09"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.version);
        std::string s = conn();
        // "TDS_Version=7.4" is 15 characters long. The string from conn() must contain it:
        // otherwise find() returns npos and replace() throws std::out_of_range.
        s.replace(s.find("TDS_Version=7.4"), 15, k.version);
        Connection c(s);
        ASSERT_TRUE(c.ok()) << c.error();
        Result r = c.query("select born, name from customers where id = 2");
        EXPECT_EQ(r.columns.at(0).sqlType, k.dateType);
        EXPECT_EQ(r.rows.at(0)[0], k.born);
        EXPECT_EQ(r.rows[0][1], "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2");
    }
}

// Closing a cursor early makes FreeTDS send an attention; the server stops
// streaming, answers it, and the connection goes on.
TEST_F(OdbcTest, CancelStopsALargeResultAndTheConnectionGoesOn)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    for (bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared (RPC)" : "batch");
        // The log keeps growing over the suite, and the first pass leaves an ATTENTION entry of
        // its own. Only text after this offset counts for the current pass.
        size_t logBefore = server_->LogText().size();
        {
            Cursor cur(c);
            if (prepared) {
                ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepare(cur.handle(), (SQLCHAR*)"select * from numbers", SQL_NTS)));
                ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(cur.handle()))) << diagnostics(SQL_HANDLE_STMT, cur.handle());
            } else {
                cur.exec("select * from numbers");
            }
            // Reading 10 of a million rows makes sure that the reply is under way but far from
            // finished when the cancel arrives.
            for (int i = 0; i < 10; ++i) ASSERT_TRUE(cur.fetch());
            EXPECT_EQ(cur.get(1), "10");
            ASSERT_TRUE(SQL_SUCCEEDED(SQLCancel(cur.handle()))) << diagnostics(SQL_HANDLE_STMT, cur.handle());
            SQLFreeStmt(cur.handle(), SQL_CLOSE);
        }
        // The cursor's scope has ended by now, so this runs on the same connection with no
        // statement left open. Leftover rows of the cancelled result would upset it.
        EXPECT_EQ(c.query("select count(*) from customers").rows.at(0)[0], "6");
        EXPECT_NE(server_->LogText().substr(logBefore).find("ATTENTION"), std::string::npos);
    }
}

// A second connection works while the first holds a half-read large result.
TEST_F(OdbcTest, ConnectionsRunSideBySide)
{
    Connection a(conn()), b(conn());
    ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
    Cursor cur(a);
    cur.exec("select n, label from numbers order by n");
    ASSERT_TRUE(cur.fetch());
    // An ordinary table in the same database, so the write has to succeed while the other
    // connection's read is still open.
    b.exec("create table side_by_side (id int)");
    EXPECT_EQ(b.exec("insert into side_by_side values (1), (2)").at(0).rowCount, 2);
    EXPECT_EQ(b.query("select count(*) from side_by_side").rows.at(0)[0], "2");
    b.exec("drop table side_by_side");
    // Starts at 1 for the row fetched before the other connection did its work. The exact total
    // shows that the pause lost no rows.
    int64_t rows = 1;
    while (cur.fetch()) ++rows;
    EXPECT_EQ(rows, 1000000);
}

namespace {

// Opens a plain TCP connection to the local server without the driver, so that a test can send any
// bytes. Returns -1 on failure; otherwise the caller owns the descriptor and must close it.
int connectRaw(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Garbage, truncated packets and clients that vanish mid-reply never take the server down.
TEST_F(OdbcTest, BrokenClientsDoNotTakeTheServerDown)
{
    // The explicit lengths are needed because the data contains zero bytes, where a string built
    // from a plain literal would stop. The third and fourth bytes are the packet length, high byte
    // first: the first entry claims 4 with a header of 8, and the second claims 0x30 = 48 but is
    // 10 bytes long.
    const std::string attacks[] = {
        std::string("\x12\x01\x00\x04\x00\x00\x00\x00", 8),                      // length below the header
        std::string("\x12\x01\x00\x30\x00\x00\x01\x00\x00\x00", 10),             // promises more than it sends
        std::string("\x12\x01\x00\x0D\x00\x00\x01\x00\x01\x00\x40\x00\x05", 13), // option outside the packet
        std::string("\x10\x01\x00\x0C\x00\x00\x01\x00\xFF\xFF\xFF\x7F", 12),     // login record that lies
        std::string("GET / HTTP/1.0\r\n\r\n"),
    };
    for (const auto& bytes : attacks) {
        int fd = connectRaw(server_->Port());
        ASSERT_GE(fd, 0);
        // MSG_NOSIGNAL turns a connection already closed by the server into an error return.
        // Without it SIGPIPE could end the whole test program.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        ::shutdown(fd, SHUT_WR);
        char buf[512];
        // Waits until the server closes its side or the connection breaks, so each entry has been
        // dealt with before the next is sent. The content of a reply does not matter.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {}
        ::close(fd);
    }
    {
        // A client that starts a large result and disappears.
        Connection c(conn());
        ASSERT_TRUE(c.ok());
        Cursor cur(c);
        cur.exec("select * from numbers");
        ASSERT_TRUE(cur.fetch());
        int fd = -1;
        // The driver's socket: the newest descriptor that is a TCP connection to the server.
        for (int i = 3; i < 1024; ++i) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            // getpeername() fails on numbers that are unused or not sockets, so trying them all
            // does no harm. Later matches overwrite earlier ones, which leaves the highest.
            if (::getpeername(i, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                ntohs(peer.sin_port) == server_->Port())
                fd = i;
        }
        // The descriptor belongs to the driver. It is therefore shut down and not closed, which
        // would free its number for reuse while the driver still holds it.
        ASSERT_GE(fd, 0);
        ::shutdown(fd, SHUT_RDWR);
    }
    Connection after(conn());
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(after.query("select 1").rows.at(0)[0], "1");
}

TEST(TdsServerFaults, FailAfterRowsDropsTheConnectionMidResult)
{
    // A server of its own, since the option would cut off large results in the shared one. It is
    // declared first and so destroyed last, after the cursor and the connection.
    TdsTestServer server(TdsTestServer::Options{{"velmora:Secret-1"}, true, {"--fail-after-rows", "25"}});
    Connection c(connectionString(server.Port()));
    ASSERT_TRUE(c.ok()) << c.error();
    Cursor cur(c);
    cur.exec("select n from numbers");
    int rows = 0;
    std::string err;
    try {
        while (cur.fetch()) ++rows;
    } catch (const std::runtime_error& e) {
        err = e.what();
    }
    // The rows sent before the drop must all arrive, and the loss must show up as an error from
    // fetch(), not as a normal end of the result.
    EXPECT_EQ(rows, 25);
    EXPECT_NE(err.find("Unexpected EOF from the server"), std::string::npos) << err;
    EXPECT_NE(server.LogText().find("DROP fail-after-rows reached"), std::string::npos);
}

// SIGTERM and SIGINT end the server cleanly, even with a client mid-result.
TEST(TdsServerLifecycle, EndsCleanlyOnSignals)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // A fresh server for each signal, because stopping it uses it up.
        TdsTestServer server(TdsTestServer::Options{{"velmora:Secret-1"}, true, {}});
        Connection c(connectionString(server.Port()));
        ASSERT_TRUE(c.ok()) << c.error();
        Cursor cur(c);
        cur.exec("select * from numbers");
        ASSERT_TRUE(cur.fetch());
        // Called while the cursor and connection are still open, so the server has to end with a
        // reply unfinished.
        EXPECT_EQ(server.Stop(sig), 0);
    }
}

// Databases from files and scripts, next to the demo.
TEST(TdsServerDatabases, FileDatabasesAndInitScripts)
{
    // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dirTemplate[] = "/tmp/velmora-db-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    {
        // The braces close the stream, which puts the script on disk before the server starts and
        // reads it.
        std::ofstream script(dir + "/init.sql");
        // The batch separator appears in both upper and lower case. The name goes in as a wide
        // literal and the note as a plain one, whose column takes its code page from the Cyrillic
        // collation.
        script << "CREATE TABLE people (id INT, name NVARCHAR(40) COLLATE Cyrillic_General_CI_AS, note VARCHAR(20) "
                  "COLLATE Cyrillic_General_CI_AS)\n"
                  "GO\n"
                  "INSERT INTO people VALUES (1, N'\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0', "
                  "'\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82')\n"
                  "go\n";
    }
    {
        // Each option value is a "name=target" pair, and --init names the database its script runs
        // in. The second database lives in memory only.
        TdsTestServer server(TdsTestServer::Options{{"velmora:Secret-1", "second:Other-2"},
                                                    false,
                                                    {"--database", "shop=" + dir + "/shop.sqlite", "--init",
                                                     "shop=" + dir + "/init.sql", "--database", "scratch=:memory:"}});
        Connection c(connectionString(server.Port(), "shop", "second", "Other-2"));
        ASSERT_TRUE(c.ok()) << c.error();
        Result r = c.query("select name, note from people");
        EXPECT_EQ(r.rows.at(0)[0], "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0");
        EXPECT_EQ(r.rows.at(0)[1], "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"); // through code page 1251
        c.exec("USE scratch");
        c.exec("create table t (id int)");
        // Credentials are the valid defaults, so the refusal comes from demo not being offered by
        // this server.
        Connection demoless(connectionString(server.Port(), "demo"));
        EXPECT_NE(demoless.error().find("(4060)"), std::string::npos) << demoless.error();
    }
    // The file keeps what the server wrote; a failing script stops the start with its error.
    {
        std::ofstream bad(dir + "/bad.sql");
        // The first server is gone, but its table remains in shop.sqlite, so creating people again
        // must fail.
        bad << "CREATE TABLE people (id INT)\n";
    }
    try {
        TdsTestServer server(TdsTestServer::Options{
            {"velmora:Secret-1"},
            false,
            {"--database", "shop=" + dir + "/shop.sqlite", "--init", "shop=" + dir + "/bad.sql"}});
        // Reached only if the constructor returns, which means that the failing script did not
        // stop the start.
        ADD_FAILURE() << "the server started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("There is already an object named 'people' in the database."),
                  std::string::npos)
            << e.what();
    }
    std::filesystem::remove_all(dir);
}
