// The catalogue a SQL Server user asks first (INFORMATION_SCHEMA, sys.*,
// sp_tables, sp_columns, the session's functions), through the FreeTDS
// ODBC driver, checked against SQLite's own catalogue of the demo.
#include <cctype>
#include <memory>
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "odbc_client.h"
#include "support/tds_server.h"

using namespace odbc_test;

namespace {

// The suite shares one server, started before the first test and reset after the last, while each
// test opens its own Connection. What a test creates in the demo database stays for the tests that
// follow, and some of them count on exactly five tables, so a permanent table has to be dropped by
// the test that made it.
class CatalogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The options are the accepted logins as user:password, whether the demo database is
        // served, and extra command-line arguments. The login must match the default user and
        // password of connectionString, since conn() passes just the port.
        server_ = std::make_unique<TdsTestServer>(TdsTestServer::Options{{"velmora:Secret-1"}, true, {}});
    }
    static void TearDownTestSuite() { server_.reset(); }
    static std::string conn() { return connectionString(server_->Port()); }
    static std::unique_ptr<TdsTestServer> server_;
};
std::unique_ptr<TdsTestServer> CatalogTest::server_;

using Lines = std::vector<std::string>;

// Each row's cells joined by '|', NULL as "NULL".
Lines Flatten(const Result& r)
{
    Lines out;
    for (const auto& row : r.rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            // The separator goes before each cell but the first, so an empty cell keeps its place:
            // "a", "", NULL becomes a||NULL.
            if (i) line += '|';
            line += row[i].value_or("NULL");
        }
        out.push_back(line);
    }
    return out;
}

// text has the shape: '9' a decimal digit, 'H' an upper-case hex digit,
// any other character itself.
bool HasShape(std::string_view text, std::string_view shape)
{
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // isdigit needs a value that fits unsigned char; a negative char, such as a byte of UTF-8
        // text, would be undefined behaviour.
        const auto c = static_cast<unsigned char>(text[i]);
        // Lower-case hex fails under 'H': "AF" fits "HH", "af" does not. A literal 9 or H cannot
        // be asked for, as both stand for classes.
        const bool ok = shape[i] == '9'   ? std::isdigit(c) != 0
                        : shape[i] == 'H' ? std::isdigit(c) != 0 || (c >= 'A' && c <= 'F')
                                          : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// The pattern leaves out SQLite's internal tables, such as sqlite_sequence. The trailing blank
// lets a caller append ORDER BY directly.
const char* const kSqliteTables = "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' ";

} // namespace

TEST_F(CatalogTest, ViewsListWhatTheDatabaseHolds)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    const Lines tables = Flatten(c.query(std::string(kSqliteTables) + "ORDER BY name"));
    // The order is bytewise: order_lines comes before orders because '_' (0x5F) is less than 's'
    // (0x73). A mismatch ends the test, as the expected rows below are built from this list.
    ASSERT_EQ(tables, (Lines{"customers", "numbers", "order_lines", "orders", "products"}));

    Lines expected;
    for (const auto& t : tables) expected.push_back("demo|dbo|" + t + "|BASE TABLE");
    // SELECT * also pins the number and order of the view's columns: catalog, schema, name and
    // type, as in demo|dbo|orders|BASE TABLE.
    EXPECT_EQ(Flatten(c.query("SELECT * FROM INFORMATION_SCHEMA.TABLES ORDER BY TABLE_NAME")), expected);
    // sys.tables: its object_id is what OBJECT_ID says; also behind a database name
    EXPECT_EQ(Flatten(c.query("SELECT name FROM demo.sys.tables WHERE object_id = OBJECT_ID(name) ORDER BY name")),
              tables);

    // Every column of every table, in order, in both column views.
    const Lines columns =
        Flatten(c.query("SELECT m.name, p.name, p.cid + 1 FROM sqlite_master m, pragma_table_info(m.name) p "
                        "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite%' ORDER BY 1, 3"));
    // The sum is 53, of which 12 belong to customers and 6 to order_lines. Without this count, an
    // empty list here and two empty views would compare equal. SQLite numbers cid from 0, hence
    // the + 1 in the query to match ORDINAL_POSITION, which starts at 1.
    EXPECT_EQ(columns.size(), 12u + 20u + 7u + 8u + 6u);
    EXPECT_EQ(Flatten(c.query("SELECT TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION FROM [INFORMATION_SCHEMA].[COLUMNS] "
                              "ORDER BY 1, 3")),
              columns);
    EXPECT_EQ(Flatten(c.query("SELECT OBJECT_NAME(object_id), name, column_id FROM sys.columns ORDER BY 1, 3")),
              columns);

    // A table made now is seen at once; a #temp table is not the database's.
    c.exec("CREATE TABLE made_now (k INT NOT NULL, v NVARCHAR(10)); CREATE TABLE #scratch (x INT)");
    // Both names are asked for, so that a leaked #scratch would show up as a second row.
    EXPECT_EQ(Flatten(c.query(
                  "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME IN ('made_now', '#scratch')")),
              (Lines{"made_now"}));
    EXPECT_EQ(Flatten(c.query(
                  "SELECT COLUMN_NAME, IS_NULLABLE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'made_now'")),
              (Lines{"k|NO", "v|YES"}));
    // A sixth table left in the shared demo would break the tests that expect five.
    c.exec("DROP TABLE made_now");
}

TEST_F(CatalogTest, ColumnsCarrySqlServerTypes)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    const Result r =
        c.query("SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, CHARACTER_MAXIMUM_LENGTH, CHARACTER_OCTET_LENGTH, "
                "NUMERIC_PRECISION, NUMERIC_SCALE, DATETIME_PRECISION, COLLATION_NAME "
                "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = 'customers' ORDER BY ORDINAL_POSITION");
    // nvarchar counts two bytes a character, so name has length 100 and octet length 200, while
    // char and varchar give the same number twice. A MAX type, here notes, gives -1 for both.
    EXPECT_EQ(Flatten(r), (Lines{
                              "id|int|NO|NULL|NULL|10|0|NULL|NULL",
                              "name|nvarchar|NO|100|200|NULL|NULL|NULL|SQL_Latin1_General_CP1_CI_AS",
                              "city|nvarchar|YES|60|120|NULL|NULL|NULL|SQL_Latin1_General_CP1_CI_AS",
                              "country|char|YES|2|2|NULL|NULL|NULL|SQL_Latin1_General_CP1_CI_AS",
                              "phone|varchar|YES|20|20|NULL|NULL|NULL|SQL_Latin1_General_CP1_CI_AS",
                              "name_cp1251|varchar|YES|100|100|NULL|NULL|NULL|Cyrillic_General_CI_AS",
                              "born|date|YES|NULL|NULL|NULL|NULL|0|NULL",
                              "member_since|datetime|YES|NULL|NULL|NULL|NULL|3|NULL",
                              "vip|bit|YES|NULL|NULL|NULL|NULL|NULL|NULL",
                              "credit_limit|money|YES|NULL|NULL|19|4|NULL|NULL",
                              "notes|nvarchar|YES|-1|-1|NULL|NULL|NULL|SQL_Latin1_General_CP1_CI_AS",
                              "customer_guid|uniqueidentifier|YES|NULL|NULL|NULL|NULL|NULL|NULL",
                          }));
    // The view's own columns have the types SQL Server gives them.
    ASSERT_EQ(r.columns.size(), 9u);
    EXPECT_EQ(r.columns[0].sqlType, SQL_WVARCHAR);
    EXPECT_EQ(r.columns[0].size, 128u);
    EXPECT_EQ(r.columns[3].sqlType, SQL_INTEGER);

    // sys.columns with sys.types: the usual way to name a column's type.
    EXPECT_EQ(
        Flatten(c.query(
            "SELECT c.name, t.name, c.max_length, c.precision, c.scale FROM sys.columns c "
            "JOIN sys.types t ON t.user_type_id = c.user_type_id "
            "WHERE c.object_id = OBJECT_ID('products') AND c.column_id IN (5, 8, 11, 13, 20) ORDER BY c.column_id")),
        (Lines{"price|decimal|9|12|4", "in_stock|smallint|2|5|0", "margin|numeric|5|5|2", "picture|varbinary|-1|0|0",
               "code|nchar|12|0|0"}));
}

TEST_F(CatalogTest, DriverCatalogCallsAnswerThroughTheProcedures)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    {
        // SQLTables and SQLColumns: FreeTDS calls sp_tables and sp_columns.
        Cursor t(c);
        // The null catalogue and schema leave those unrestricted, and % matches any table name.
        // The type list carries its own quotes, 'TABLE', as sp_tables expects.
        ASSERT_TRUE(SQL_SUCCEEDED(
            SQLTables(t.handle(), nullptr, 0, nullptr, 0, (SQLCHAR*)"%", SQL_NTS, (SQLCHAR*)"'TABLE'", SQL_NTS)))
            << diagnostics(SQL_HANDLE_STMT, t.handle());
        const auto results = readResults(t.handle());
        ASSERT_FALSE(results.empty());
        const Result& r = results[0];
        ASSERT_GE(r.columns.size(), 5u);
        EXPECT_EQ(r.columns[2].name, "TABLE_NAME");
        Lines names;
        for (const auto& row : r.rows)
            names.push_back(row[0].value_or("") + "." + row[1].value_or("") + "." + row[2].value_or("") + " " +
                            row[3].value_or(""));
        EXPECT_EQ(names, (Lines{"demo.dbo.customers TABLE", "demo.dbo.numbers TABLE", "demo.dbo.order_lines TABLE",
                                "demo.dbo.orders TABLE", "demo.dbo.products TABLE"}));
    }
    {
        Cursor t(c);
        ASSERT_TRUE(
            SQL_SUCCEEDED(SQLColumns(t.handle(), nullptr, 0, nullptr, 0, (SQLCHAR*)"order_lines", SQL_NTS, nullptr, 0)))
            << diagnostics(SQL_HANDLE_STMT, t.handle());
        const auto results = readResults(t.handle());
        ASSERT_FALSE(results.empty());
        Lines cols;
        // Counted from 0, the cells are the column's name, type name, nullable flag and ordinal
        // position. "order_id int 0 1" is thus a NOT NULL int in first place.
        for (const auto& row : results[0].rows)
            cols.push_back(row[3].value_or("") + " " + row[5].value_or("") + " " + row[10].value_or("") + " " +
                           row[16].value_or(""));
        EXPECT_EQ(cols, (Lines{"order_id int 0 1", "line_no smallint 0 2", "product_id int 1 3", "quantity int 1 4",
                               "unit_price money 1 5", "line_total decimal 1 6"}));
    }
    // The same procedures in a batch, with names, positions and patterns.
    EXPECT_EQ(Flatten(c.query("EXEC sp_tables @table_name = N'order%'")),
              (Lines{"demo|dbo|order_lines|TABLE|NULL", "demo|dbo|orders|TABLE|NULL"}));
    // Without EXEC, a procedure name works as the first word of a batch. The arguments go by
    // position: table, owner, qualifier, column pattern; bare words count as strings.
    const Result columns = c.query("sp_columns customers, dbo, demo, 'c%'");
    // ODBC defines 18 columns for SQLColumns; SS_DATA_TYPE follows them as the nineteenth, at
    // index 18.
    EXPECT_EQ(columns.columns.size(), 19u);
    EXPECT_EQ(columns.columns[18].name, "SS_DATA_TYPE");
    Lines named;
    for (const auto& row : columns.rows) named.push_back(*row[3] + " " + *row[5]);
    EXPECT_EQ(named, (Lines{"city nvarchar", "country char", "credit_limit money", "customer_guid uniqueidentifier"}));
}

TEST_F(CatalogTest, SpHelpAnswersWithSeveralResultSets)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    // Of one table: the object, then its columns.
    const auto table = c.exec("EXEC sp_help N'order_lines'");
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(Flatten(table[0]), (Lines{"order_lines|dbo|user table"}));
    EXPECT_EQ(table[1].columns[0].name, "Column_name");
    const Lines columns = Flatten(table[1]);
    ASSERT_EQ(columns.size(), 6u);
    EXPECT_EQ(columns[0], "order_id|int|no|4|10|0|no|NULL");
    EXPECT_EQ(columns[4].substr(0, 18), "unit_price|money|n");
    // Without a name: every object, then the user-defined types (none).
    const auto all = c.exec("sp_help");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(Flatten(all[0]).size(), 5u);
    EXPECT_EQ(all[0].columns[2].name, "Object_type");
    EXPECT_TRUE(all[1].rows.empty());
    EXPECT_EQ(all[1].columns[0].name, "User_type");
}

TEST_F(CatalogTest, ViewsAreReadOnlyAndProceduresCheckTheirArguments)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    const struct {
        const char* sql;
        const char* error;
    } cases[] = {
        {"DELETE FROM sys.tables", "(259)"},
        {"INSERT INTO INFORMATION_SCHEMA.TABLES VALUES ('a', 'b', 'c', 'd')",
         "Ad hoc updates to system catalogs are not allowed."},
        {"UPDATE sys.columns SET name = 'x'", "(259)"},
        {"EXEC sp_columns",
         "Procedure or function 'sp_columns' expects parameter '@table_name', which was not supplied."},
        {"EXEC sp_tables @nope = 1", "@nope is not a parameter for procedure sp_tables."},
        {"EXEC sp_tables 'a', 'b', 'c', 'd', 'e', 'f'", "(8144)"},
        {"EXEC sp_who", "Could not find stored procedure 'sp_who'."},
        {"EXEC sp_help nowhere",
         "The object 'nowhere' does not exist in database 'demo' or is invalid for this operation."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sql);
        EXPECT_NE(c.execError(k.sql).find(k.error), std::string::npos) << c.execError(k.sql);
    }
    EXPECT_EQ(Flatten(c.query("SELECT COUNT(*) FROM sys.tables")), (Lines{"5"}));
}

TEST_F(CatalogTest, SessionFunctionsAnswerAndFollowTheDatabase)
{
    Connection c(conn());
    ASSERT_TRUE(c.ok()) << c.error();
    // DB_NAME(1) and DB_NAME(99) cover a known and an unknown id; the latter gives NULL. In
    // NEWID's text, index 19 is the first digit of the fourth group: 8 + 1 + 4 + 1 + 4 + 1.
    const Result r = c.query(
        "SELECT @@VERSION, DB_NAME(), SUSER_SNAME(), GETDATE(), SYSDATETIME(), NEWID(), DB_NAME(1), DB_NAME(99)");
    ASSERT_EQ(r.rows.size(), 1u);
    const Row& v = r.rows[0];
    EXPECT_NE(v[0]->find("SQL Server"), std::string::npos) << *v[0];
    EXPECT_EQ(*v[1], "demo");
    EXPECT_EQ(*v[2], "velmora");
    EXPECT_EQ(r.columns[3].sqlType, SQL_TYPE_TIMESTAMP);
    EXPECT_EQ(r.columns[4].digits, 7); // datetime2(7)
    // The leading 20 is literal, so years 2000 to 2099 pass. datetime shows three fractional
    // digits and datetime2(7) seven.
    EXPECT_TRUE(HasShape(*v[3], "2099-99-99 99:99:99.999")) << *v[3];
    EXPECT_TRUE(HasShape(*v[4], "2099-99-99 99:99:99.9999999")) << *v[4];
    // A version-4 GUID: the version digit and the variant's first digit.
    EXPECT_TRUE(HasShape(*v[5], "HHHHHHHH-HHHH-4HHH-HHHH-HHHHHHHHHHHH") &&
                std::string_view("89AB").find((*v[5])[19]) != std::string_view::npos)
        << *v[5];
    EXPECT_EQ(*v[6], "master");
    EXPECT_FALSE(v[7].has_value());

    // The change applies to this connection, and c ends with the test, so nothing has to switch
    // back. The views then describe master, which holds no tables here.
    c.exec("USE master");
    EXPECT_EQ(Flatten(c.query("SELECT DB_NAME()")), (Lines{"master"}));
    EXPECT_EQ(Flatten(c.query("SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES")), (Lines{"0"}));
    EXPECT_EQ(Flatten(c.query("SELECT name, database_id FROM sys.databases ORDER BY database_id")),
              (Lines{"master|1", "demo|2"}));
}
