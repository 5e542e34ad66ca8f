/*
 * Builds a small SQLite database from one embedded SQL script, giving clients sample rows that
 * reach the limits of the column types. The script creates each table and fills it before the
 * next, so rows named by a REFERENCES clause exist before the rows that point to them. It ends
 * with a virtual table of a million computed rows, which take no space in the file. One function
 * runs the script against the given path and then reopens the file to set its journal mode.
 */
#include "demo.h"

#include "script.h"
#include "sqlite_db.h"

namespace tds {

namespace {

// A small shop: customers, products, orders and their lines. Between them
// they hold every column type the server maps, NULL in each, non-Latin text,
// a value with ';', text with line breaks, dates on both sides of 1970..2038,
// and large and small decimals.
const char* const kSchema = R"sql(
CREATE TABLE customers (
    id INT PRIMARY KEY,
    name NVARCHAR(100) NOT NULL,
    city NVARCHAR(60),
    country CHAR(2),
    phone VARCHAR(20),
    name_cp1251 VARCHAR(100) COLLATE Cyrillic_General_CI_AS,
    born DATE,
    member_since DATETIME,
    vip BIT,
    credit_limit MONEY,
    notes NVARCHAR(MAX),
    customer_guid UNIQUEIDENTIFIER
);
INSERT INTO customers VALUES
 (1, N'José Müller', N'Zürich', 'CH', '+41 44 123 45 67', NULL, '1961-04-12', '1998-03-01 09:30:00', 1, 25000.00,
  N'Prefers e-mail.', '6F9619FF-8B86-D011-B42D-00C04FC964FF'),
 (2, N'Иван Петров', N'Москва', 'RU', '+7 495 123-45-67', 'Иван Петров', '1945-05-09', '1970-01-01 00:00:00', 0, 1500.50,
  N'Первая строка' || char(13) || char(10) || N'Вторая строка', 'C0FFEE00-0000-4000-8000-000000000001'),
 (3, N'Smith; Jones & Co', N'London', 'GB', '020 7946 0000', NULL, '1899-12-31', '2040-07-01 12:00:00', 1, 999999999.99,
  N'Line one' || char(10) || N'Line two' || char(10) || N'Line three', '00000000-0000-0000-0000-000000000000'),
 (4, N'Αλέξανδρος Παπαδόπουλος', N'Αθήνα', 'GR', NULL, NULL, '2039-01-19', '2099-12-31 23:59:59.997', 0, 0.01,
  N'Greek name, Latin-1 phone missing', 'A1B2C3D4-E5F6-4789-ABCD-EF0123456789'),
 (5, N'山田太郎', N'東京', 'JP', '03-1234-5678', NULL, '1985-10-26', '1753-01-01 00:00:00', 1, -250.75,
  N'Emoji outside the BMP: 😀', '12345678-9ABC-DEF0-1234-56789ABCDEF0'),
 (6, N'Nobody', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);

CREATE TABLE products (
    id INT PRIMARY KEY,
    sku CHAR(8),
    name NVARCHAR(80),
    name_latin1 VARCHAR(80),
    price DECIMAL(12,4),
    weight_kg FLOAT,
    weight_lb REAL,
    in_stock SMALLINT,
    category TINYINT,
    barcode BIGINT,
    margin NUMERIC(5,2),
    unit_price_small SMALLMONEY,
    picture VARBINARY(MAX),
    checksum BINARY(4),
    thumb VARBINARY(16),
    description NTEXT,
    legacy_text TEXT,
    legacy_image IMAGE,
    added SMALLDATETIME,
    code NCHAR(6)
);
INSERT INTO products VALUES
 (1, 'SKU-0001', N'Café crème', 'Café crème', 3.5000, 0.25, 0.55, 120, 1, 4006381333931, 35.50, 3.50,
  X'89504E470D0A1A0A', X'DEADBEEF', X'0102', N'Rich; smooth' || char(10) || N'and hot', 'Plain text', X'FFD8FFE0',
  '2023-06-15 14:30:00', N'CAFE01'),
 (2, 'SKU-0002', N'Чай чёрный', 'Black tea', 12345678.1234, 1234567.891, 1.5, -32768, 255, 9223372036854775807, -999.99,
  214748.3647, X'', X'00000000', X'00', N'Крупнолистовой', '', X'', '1900-01-01 00:00:00', N'ЧАЙ'),
 (3, 'SKU-0003', N'Tiny part', 'Tiny part', 0.0001, 0.000001, 0.000001, 32767, 0, -9223372036854775808, 0.01,
  -214748.3648, X'00FF00FF', X'01020304', X'FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF', N'', NULL, NULL, '2079-06-06 23:59:00', N''),
 (4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);

CREATE TABLE orders (
    id INT PRIMARY KEY,
    customer_id INT REFERENCES customers(id),
    ordered_at DATETIME,
    shipped_at DATETIME2,
    delivery_window TIME(0),
    total DECIMAL(38,10),
    status NCHAR(10),
    comment NVARCHAR(200)
);
INSERT INTO orders VALUES
 (1001, 1, '2024-02-29 10:15:30.123', '2024-03-01 08:00:00.1234567', '09:00:00', 7.0000000000, N'shipped', N'Leave at the door; ring twice'),
 (1002, 2, '1969-07-20 20:17:40', '1969-07-21 02:56:15.0000000', '18:30:00', 12345678.1234000000, N'delivered', N'Доставка до двери'),
 (1003, 3, '2038-01-19 03:14:08', '2038-01-19 03:14:08.0000001', '23:59:59', 0.0000000001, N'open', NULL),
 (1004, 5, NULL, NULL, NULL, NULL, NULL, NULL);

CREATE TABLE order_lines (
    order_id INT REFERENCES orders(id),
    line_no SMALLINT,
    product_id INT REFERENCES products(id),
    quantity INT,
    unit_price MONEY,
    line_total DECIMAL(18,2),
    PRIMARY KEY (order_id, line_no)
);
INSERT INTO order_lines VALUES
 (1001, 1, 1, 2, 3.50, 7.00),
 (1002, 1, 2, 1, 12345678.1234, 12345678.12),
 (1003, 1, 3, 1000000, 0.0001, 100.00),
 (1003, 2, 1, NULL, NULL, NULL);

-- a million rows for benchmarks, computed on demand:
-- n INT, square BIGINT, label NVARCHAR(30), half FLOAT, amount DECIMAL(12,2), even BIT, day DATE
CREATE VIRTUAL TABLE numbers USING generated_numbers(1000000);
)sql";

} // namespace

// Path names the database file, and both steps below open it by that name. The script uses plain
// CREATE TABLE statements, without IF NOT EXISTS or DROP, so it describes a database that does not
// hold these tables yet.
void createDemo(const std::string& path)
{
    // The rows are chosen for their types, so order totals need not equal the sum of their lines:
    // order 1001 has 2 x 3.50 = 7.00 and a total of 7, but order 1003 has a line of 100.00 and a
    // total of 0.0000000001. Customers 4 and 6 have no orders and order 1004 has no lines, which
    // gives outer joins unmatched rows. Keep these gaps when editing the data.
    runScript(path, kSchema);
    // Opened only after the script has finished, and closed when db leaves scope at the end of the
    // function.
    SqliteDb db(path);
    // SQLite records WAL mode in the database file itself, so setting it once here also holds for
    // connections opened later. In this mode readers go on while one connection writes. SQLite
    // refuses the switch inside a transaction, so it stands alone as its own statement.
    db.exec("PRAGMA journal_mode=WAL");
}

} // namespace tds
