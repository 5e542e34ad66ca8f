// What Ctrl+Space offers where the cursor stands, from a small catalogue:
// tables where a statement takes one, the columns of the statement's tables
// (or of one alias) elsewhere, nothing in strings and comments.
#include <gtest/gtest.h>

#include "query_window/sql_completion.h"

namespace {

TSqlCatalog Shop()
{
    return {
        {QStringLiteral("customers"), false, {QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("city")}},
        {QStringLiteral("orders"),
         false,
         {QStringLiteral("id"), QStringLiteral("customer_id"), QStringLiteral("total")}},
        {QStringLiteral("order_lines"), false, {QStringLiteral("order_id"), QStringLiteral("product_id")}},
        {QStringLiteral("Order Details"), false, {QStringLiteral("qty")}},
        {QStringLiteral("v_totals"), true, {QStringLiteral("customer_id"), QStringLiteral("total")}},
    };
}

// The names offered at the "|" of text, narrowed to what is typed there.
QString Offered(const char* withCursor)
{
    QString text = QString::fromUtf8(withCursor);
    const int cursor = static_cast<int>(text.indexOf(QLatin1Char('|')));
    text.remove(cursor, 1);
    const TCompletionContext context = CompletionContext(text, cursor);
    QStringList names;
    for (const QString& n : CompletionNames(context, Shop()))
        if (n.startsWith(context.prefix, Qt::CaseInsensitive)) names.append(n);
    return names.join(QLatin1Char(','));
}

const QString kTables = QStringLiteral("customers,Order Details,order_lines,orders,v_totals");

TEST(SqlCompletion, OffersWhatFitsWhereTheCursorIs)
{
    const struct {
        const char* text;
        QString offered;
    } cases[] = {
        // where a table goes: tables and views, never columns
        {"SELECT * FROM |", kTables},
        {"SELECT * FROM ord|", QStringLiteral("Order Details,order_lines,orders")},
        {"select * from customers c join |", kTables},
        {"SELECT * FROM customers c LEFT OUTER JOIN orders o ON o.customer_id = c.id JOIN |", kTables},
        {"SELECT * FROM customers c, |", kTables},
        {"INSERT INTO |", kTables},
        {"UPDATE v_|", QStringLiteral("v_totals")},
        {"DELETE FROM o|", QStringLiteral("Order Details,order_lines,orders")},
        {"SELECT * FROM dbo.|", kTables}, // a schema's
        // elsewhere: the columns of the statement's tables
        {"SELECT | FROM customers", QStringLiteral("city,id,name")},
        {"SELECT * FROM orders WHERE |", QStringLiteral("customer_id,id,total")},
        {"SELECT * FROM customers WHERE name = 'x' AND c|", QStringLiteral("city")},
        {"SELECT id, | FROM orders", QStringLiteral("customer_id,id,total")},
        {"SELECT | FROM customers c JOIN orders o ON 1 = 1", QStringLiteral("city,customer_id,id,name,total")},
        {"SELECT (SELECT MAX(id) FROM orders), | FROM customers", QStringLiteral("city,customer_id,id,name,total")},
        {"SELECT * FROM orders;\nSELECT | FROM customers", QStringLiteral("city,id,name")},
        {"SELECT * FROM orders\nGO\nSELECT n| FROM customers", QStringLiteral("name")},
        {"SELECT |", QStringLiteral("city,customer_id,id,name,order_id,product_id,qty,total")}, // no table yet
        // after "alias." or "table.": that table's columns, wherever FROM is
        {"SELECT c.| FROM customers c JOIN orders o ON o.customer_id = c.id", QStringLiteral("city,id,name")},
        {"SELECT o.t| FROM customers AS c JOIN dbo.orders o ON o.customer_id = c.id", QStringLiteral("total")},
        {"SELECT * FROM customers C JOIN orders o ON c.|", QStringLiteral("city,id,name")},
        {"SELECT customers.| FROM customers", QStringLiteral("city,id,name")},
        {"SELECT d.| FROM [Order Details] d", QStringLiteral("qty")},
        {"SELECT t.| FROM v_totals AS t", QStringLiteral("customer_id,total")},
        {"UPDATE o SET o.| FROM orders o", QStringLiteral("customer_id,id,total")},
        // inside a string, a comment or a quoted name: nothing
        {"SELECT 'FROM |'", QString()},
        {"SELECT * FROM customers -- FROM |", QString()},
        {"SELECT /* FROM | */ 1", QString()},
        {"SELECT * FROM [Order |", QString()},
        {"SELECT 'it''s |' FROM customers", QString()},
        // just after a closed string or comment: as anywhere
        {"SELECT /* x */ | FROM customers", QStringLiteral("city,id,name")},
    };
    for (const auto& c : cases) EXPECT_EQ(Offered(c.text), c.offered) << c.text;
}

TEST(SqlCompletion, NamesThatAreNoPlainWordGoInBrackets)
{
    EXPECT_EQ(CompletionText(QStringLiteral("order_lines")), QStringLiteral("order_lines"));
    EXPECT_EQ(CompletionText(QStringLiteral("Order Details")), QStringLiteral("[Order Details]"));
    EXPECT_EQ(CompletionText(QStringLiteral("a]b")), QStringLiteral("[a]]b]"));
    EXPECT_EQ(CompletionText(QStringLiteral("1st")), QStringLiteral("[1st]"));
    EXPECT_EQ(CompletionText(QStringLiteral("Город")), QStringLiteral("Город"));
}

} // namespace
