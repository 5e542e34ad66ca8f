// The history of what was run: its file, its limit, what it never keeps,
// a disk that takes nothing, and its window.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTableWidget>
#include <QtTest/QTest>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/files/file_test_support.h"
#include "query_window/history_window.h"
#include "query_window/run_history.h"

namespace fs = std::filesystem;

namespace {

// Each test writes records through one TRunHistory and judges the result from outside: from the
// raw bytes on disk, from a second TRunHistory opened on the same path, or from the window built
// over the history. The fixture gives each test an empty directory and removes it afterwards, so
// no records pass from one test to the next. Reading back through a new object matters because the
// first one also holds its records in memory and would hide a bad save.
class RunHistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = fs::path(::testing::TempDir()) / ("velmora-history-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    static TRunRecord Record(const std::string& sql)
    {
        return {"2027-01-03 13:00:00", 5, "1 row (all)", "srv", "db", sql};
    }
    fs::path dir_;
};

TEST_F(RunHistoryTest, ARecordReachesTheNextRunWhole)
{
    // SetUp does not create the velmora subdirectory, so the first Add only succeeds if the
    // history makes it.
    const std::string path = Path("velmora/history.jsonl");
    {
        TRunHistory history(path);
        history.Add({"2027-01-03 13:00:00", 1234, "3 rows affected", "127.0.0.1,1433", "demo",
                     "SELECT N'Привет; \"x\"'\r\nFROM t -- 😀", true});
        EXPECT_EQ(history.LastFailure(), "");
    }
    // The mask leaves just the nine permission bits, which must be exactly 0600: statements can be
    // private, so group and others get nothing.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    TRunHistory again(path);
    ASSERT_EQ(again.Records().size(), 1u);
    const TRunRecord& r = again.Records().front();
    EXPECT_EQ(r.at, "2027-01-03 13:00:00");
    EXPECT_EQ(r.ms, 1234);
    EXPECT_EQ(r.rows, "3 rows affected");
    EXPECT_EQ(r.server, "127.0.0.1,1433");
    EXPECT_EQ(r.database, "demo");
    EXPECT_EQ(r.sql, "SELECT N'Привет; \"x\"'\r\nFROM t -- 😀");
    EXPECT_TRUE(r.failed);
}

TEST_F(RunHistoryTest, KeepsTheLastThousandAndSkipsACutLine)
{
    const std::string path = Path("history.jsonl");
    {
        TRunHistory history(path);
        // 2100 records are more than twice the limit of 1000, so the file must be cut back at
        // least once on the way.
        for (int i = 0; i < 2100; ++i) history.Add(Record("SELECT " + std::to_string(i)));
        EXPECT_EQ(history.Records().size(), TRunHistory::kLimit);
    }
    // The file is cut back now and then, never past twice the limit.
    const std::string bytes = ReadBytes(path);
    EXPECT_LE(std::count(bytes.begin(), bytes.end(), '\n'), 2 * static_cast<long>(TRunHistory::kLimit));
    // The added line has neither a closing quote nor a line end, as if a write had stopped
    // halfway.
    WriteBytes(path, bytes + "{\"at\":\"2027-01-03\",\"sql\":\"SELECT cut sho");
    TRunHistory again(path);
    ASSERT_EQ(again.Records().size(), TRunHistory::kLimit);
    // Of the records 0 to 2099 the last 1000 begin at 1100; the cut line neither counts nor pushes
    // one out.
    EXPECT_EQ(again.Records().front().sql, "SELECT 1100");
    EXPECT_EQ(again.Records().back().sql, "SELECT 2099");
    // A record after a cut line is still a line of its own.
    again.Add(Record("SELECT after"));
    EXPECT_EQ(TRunHistory(path).Records().back().sql, "SELECT after");
}

TEST_F(RunHistoryTest, NeverKeepsAPasswordAStatementCarries)
{
    // The cases cover a doubled quote and a semicolon inside the literal, lower case, a missing
    // space, the N prefix, two secrets in one statement, and the word PASSWORD as plain text,
    // which must stay as it is.
    const struct {
        const char* sql;
        const char* kept;
    } cases[] = {
        {"CREATE LOGIN u WITH PASSWORD = 'p@ss''word;x', CHECK_POLICY = OFF",
         "CREATE LOGIN u WITH PASSWORD = '********', CHECK_POLICY = OFF"},
        {"alter login u with password=N'new' old_password = 'old'",
         "alter login u with password=N'********' old_password = '********'"},
        {"CREATE CREDENTIAL c WITH IDENTITY = 'me', SECRET = 'Ключ'",
         "CREATE CREDENTIAL c WITH IDENTITY = 'me', SECRET = '********'"},
        {"SELECT 'PASSWORD' AS word", "SELECT 'PASSWORD' AS word"},
    };
    TRunHistory history(Path("history.jsonl"));
    for (const auto& c : cases) history.Add(Record(c.sql));
    const std::string bytes = ReadBytes(Path("history.jsonl"));
    // The raw file is searched as well, since reading records back would not show a secret left
    // elsewhere in it.
    for (const char* secret : {"p@ss", "'new'", "'old'", "Ключ"}) EXPECT_EQ(bytes.find(secret), std::string::npos);
    TRunHistory again(Path("history.jsonl"));
    ASSERT_EQ(again.Records().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(again.Records()[i].sql, cases[i].kept);
}

TEST_F(RunHistoryTest, ADiskThatTakesNothingKeepsTheOldBytesAndSaysWhy)
{
    SmallDisk disk(Path("disk"));
    if (!disk.Mounted()) GTEST_SKIP() << disk.SkipReason();
    const std::string path = disk.Path("history.jsonl");
    TRunHistory history(path);
    // A full disk: no history file is left behind, not even an empty one.
    ASSERT_TRUE(disk.Fill());
    history.Add(Record("SELECT 'first'"));
    EXPECT_EQ(history.LastFailure(), "Disk full");
    EXPECT_EQ(disk.Files(), std::vector<std::string>{});
    // Removing the filler frees the disk, so the next Add succeeds and its bytes become the
    // baseline for the failures below.
    ASSERT_TRUE(fs::remove(disk.Path(SmallDisk::kFiller)));
    history.Add(Record("SELECT 'kept'"));
    const std::string old = ReadBytes(path);
    ASSERT_FALSE(old.empty());
    const std::string big(8000, 'x'); // more than the page the disk has left
    ASSERT_TRUE(disk.Fill(1));
    history.Add(Record("SELECT '" + big + "'"));
    EXPECT_EQ(history.LastFailure(), "Disk full");
    // A failed save must leave the earlier file byte for byte, not cut short or half replaced.
    EXPECT_EQ(ReadBytes(path), old);
    ASSERT_TRUE(disk.ReadOnly());
    history.Add(Record("SELECT 'read-only'"));
    EXPECT_EQ(history.LastFailure(), "File access denied");
    EXPECT_EQ(ReadBytes(path), old);
    // What could not be saved is still listed for this run.
    EXPECT_EQ(history.Records().back().sql, "SELECT 'read-only'");
}

TEST_F(RunHistoryTest, TheWindowNarrowsNewestFirstAndGivesTheWholeStatement)
{
    TRunHistory history(Path("history.jsonl"));
    history.Add({"2027-01-03 13:00:00", 5, "6 rows (all)", "alpha", "demo", "SELECT *\r\nFROM customers"});
    history.Add({"2027-01-03 13:01:00", 7, "1 row (all)", "beta", "sales", "SELECT 1"});
    history.Add({"2027-01-03 13:02:00", 9, "", "alpha", "demo", "UPDATE orders SET x = 1"});
    THistoryWindow window(history, nullptr);
    window.show(); // Return goes to a default button that is on show
    QTableWidget* table = window.Table();
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->item(0, 5)->text(), "UPDATE orders SET x = 1");
    // The grid shows a statement on one line: the CRLF became a single space.
    EXPECT_EQ(table->item(2, 5)->text(), "SELECT * FROM customers");
    const auto visible = [&] {
        QStringList out;
        // Narrowing hides rows without removing them, so the row count stays 3 and hidden rows
        // must be skipped here.
        for (int row = 0; row < table->rowCount(); ++row)
            if (!table->isRowHidden(row)) out << table->item(row, 5)->text();
        return out;
    };
    QTest::keyClicks(window.Search(), "CUSTOMERS");
    EXPECT_EQ(visible(), QStringList{"SELECT * FROM customers"});
    window.Search()->clear();
    // This matches the database of the second record; its statement does not contain the word.
    QTest::keyClicks(window.Search(), "sales");
    EXPECT_EQ(visible(), QStringList{"SELECT 1"});
    window.Search()->clear();
    QTest::keyClicks(window.Search(), "customers");
    QString chosen;
    QObject::connect(&window, &THistoryWindow::StatementChosen, [&](const QString& sql) { chosen = sql; });
    QTest::keyClick(window.Search(), Qt::Key_Return);
    // Return in the search field picks the one row left, and the statement comes with its line
    // break, as LF, not as the flattened cell text.
    EXPECT_EQ(chosen, "SELECT *\nFROM customers");
}

} // namespace
