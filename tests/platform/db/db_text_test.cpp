// Connection-string quoting, server names, value texts and the row cache.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/db/wire/connstr.h"
#include "platform/db/rowstore.h"
#include "platform/db/valuetext.h"
#include "platform/exceptions.h"
#include "platform/files/file_test_support.h"

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------- connection string

TEST(ConnectionString, ValuesGoBareOrInBracesOrAreRefused)
{
    // A value gets braces when it holds a ';', starts with '{', or starts or ends with a space.
    // Inside braces no '}' can be written, so "pa}ss" passes bare while "p;a}ss", "{x}" and " }"
    // need braces and are refused. The value with the zero byte needs the s suffix: a plain
    // literal would end at "a".
    struct Case {
        std::string value;
        std::optional<std::string> written; // none: refused
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"", ""},
        {"pa}ss", "pa}ss"}, // bare: both parsers stop at ';' only
        {"a=b", "a=b"},
        {"127.0.0.1;Driver=x", "{127.0.0.1;Driver=x}"},
        {"pa;ss", "{pa;ss}"},
        {"{abc", "{{abc}"},
        {" abc", "{ abc}"},
        {"abc ", "{abc }"},
        {"p;a}ss", std::nullopt},
        {"{x}", std::nullopt},
        {" }", std::nullopt},
        {"a\0b"s, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.written) {
            EXPECT_EQ(ConnectionValue(c.value, "password"), *c.written) << c.value;
        } else {
            EXPECT_THROW(ConnectionValue(c.value, "password"), EDatabaseError) << c.value;
        }
    }
}

TEST(ConnectionString, InjectionStaysOneAttributeAndRefusalNamesNoSecret)
{
    const std::string server = "127.0.0.1;Driver=x";
    // The third text of each part is its label for a report and does not appear in the result.
    // Unbraced, the server value would end at its ';' and Driver=x would count as a second driver
    // attribute.
    EXPECT_EQ(BuildConnectionString(
                  {{"DRIVER", "/d.so", "driver"}, {"SERVER", server, "server name"}, {"PWD", "a;b", "password"}}),
              "DRIVER=/d.so;SERVER={127.0.0.1;Driver=x};PWD={a;b};");
    try {
        BuildConnectionString({{"SERVER", "h", "server name"}, {"PWD", "Top;Secret}", "password"}});
        FAIL() << "not refused";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.ClassName(), "EDatabaseError");
        EXPECT_NE(e.Message().find("password"), std::string::npos);
        // "Top" is how the refused password begins, so this also catches a message that quotes
        // just its first part.
        EXPECT_EQ(e.Message().find("Top"), std::string::npos);
    }
}

// Without a port the answer is 1433, except for a named instance, whose port stays empty. A given
// port replaces the instance: "db1\SQLEXPRESS,1500" becomes db1 and 1500. The tcp: prefix goes,
// and "(local)" and "." become localhost. A port that is not all digits is no port, so "db1,12x"
// stays whole as the server. A ';' passes through untouched here, since quoting belongs to
// ConnectionValue.
TEST(ConnectionString, ServerNameForms)
{
    struct Case {
        const char* name;
        const char* server;
        const char* port;
    } cases[] = {
        {"db1", "db1", "1433"},
        {"db1,1444", "db1", "1444"},
        {"db1\\SQLEXPRESS", "db1\\SQLEXPRESS", ""},
        {"db1\\SQLEXPRESS,1500", "db1", "1500"},
        {"tcp:db1,1444", "db1", "1444"},
        {"TCP:db1", "db1", "1433"},
        {"(local)", "localhost", "1433"},
        {"(LOCAL),1500", "localhost", "1500"},
        {".", "localhost", "1433"},
        {".\\inst", "localhost\\inst", ""},
        {"127.0.0.1;Driver=x", "127.0.0.1;Driver=x", "1433"},
        {"db1,12x", "db1,12x", "1433"},
    };
    for (const auto& c : cases) {
        const ServerAddress a = ParseServerName(c.name);
        EXPECT_EQ(a.server, c.server) << c.name;
        EXPECT_EQ(a.port, c.port) << c.name;
    }
}

// ---------------------------------------------------------------- value texts

const ValueFormat kComma = ValueFormat::Make(",", "%d.%m.%y", "%H:%M:%S");

// At most 15 significant digits are kept and trailing zeros dropped, so 123456789.123456789 ends
// in ,123457. From 1E15 upwards the exponent form is used; at the small end 0.0001 is still
// written out and 1.5e-5 is not.
TEST(ValueText, FloatingPoint)
{
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {0, "0"},
        {-2.5, "-2,5"},
        {100, "100"},
        {0.1, "0,1"},
        {1.0 / 3, "0,333333333333333"},
        {123456789.123456789, "123456789,123457"},
        {0.0001, "0,0001"},
        {0.00015, "0,00015"},
        {1.5e-5, "1,5E-5"},
        {-1e-300, "-1E-300"},
        {999999999999999, "999999999999999"},
        {1e15, "1E15"},
        {9999999999999999.0, "1E16"},
        {1.23456789012345678e20, "1,23456789012346E20"},
        {DBL_MAX, "1,79769313486232E308"},
    };
    for (const auto& c : cases) EXPECT_EQ(FloatText(c.v, kComma), c.text) << c.v;
    // A float needs fewer digits than a double: 0.1f shown with 15 digits would read
    // 0,100000001490116.
    EXPECT_EQ(RealText(0.1f, kComma), "0,1");
    EXPECT_EQ(RealText(-3.14159f, kComma), "-3,14159");
    EXPECT_EQ(RealText(1e20f, kComma), "1E20");
}

TEST(ValueText, CurrencyAndDecimal)
{
    // Currency is a 64-bit count of ten-thousandths: 12345600 / 10000 is 1234,56.
    EXPECT_EQ(CurrencyText(12345600, kComma), "1234,56");
    EXPECT_EQ(CurrencyText(-5000, kComma), "-0,5");
    EXPECT_EQ(CurrencyText(0, kComma), "0");
    EXPECT_EQ(CurrencyText(1, kComma), "0,0001");
    EXPECT_EQ(CurrencyText(INT64_MAX, kComma), "922337203685478"); // 15 digits
    // The magnitude of INT64_MIN does not fit into an int64, so the sign cannot be split off by
    // plain negation.
    EXPECT_EQ(CurrencyText(INT64_MIN, kComma), "-922337203685478");
    // The value is 9999999999999.9999, which has 17 digits. Cut to 15, the remaining 99 carries
    // through every nine and gives 14 digits before the separator.
    EXPECT_EQ(CurrencyText(99999999999999999, kComma), "10000000000000"); // rounds up into a new digit

    struct Case {
        // The driver's text is edited as text and not turned into a number, which is how 38 digits
        // survive. A missing leading zero is added, zeros at the end of the fraction go (but not
        // those of "100"), and the point becomes the format's separator.
        const char* driver;
        const char* text;
    } decimals[] = {
        {"-12.3400", "-12,34"},
        {".50", "0,5"},
        {"-.5", "-0,5"},
        {"0.00", "0"},
        {"100", "100"},
        {"-0.0001", "-0,0001"},
        {"0.00000000000000000001", "0,00000000000000000001"},
        // every digit stays: nothing is rounded to four decimals
        {"12345678901234567890.123456789012345678", "12345678901234567890,123456789012345678"},
    };
    for (const auto& c : decimals) EXPECT_EQ(DecimalText(c.driver, kComma), c.text) << c.driver;

    std::int64_t v = 0;
    EXPECT_TRUE(ParseCurrency("1234.5600", v));
    EXPECT_EQ(v, 12345600);
    // The lowest value has a magnitude one above INT64_MAX, so parsing the digits as a positive
    // int64 and negating afterwards would overflow.
    EXPECT_TRUE(ParseCurrency("-922337203685477.5808", v));
    EXPECT_EQ(v, INT64_MIN);
    // The fraction is filled up to four digits: .5 counts as 5000 ten-thousandths.
    EXPECT_TRUE(ParseCurrency(".5", v));
    EXPECT_EQ(v, 5000);
    EXPECT_FALSE(ParseCurrency("12a", v));
    // A fifth decimal is refused, not rounded away.
    EXPECT_FALSE(ParseCurrency("1.23456", v));
}

TEST(ValueText, DatesAndTimes)
{
    const ValueFormat c = ValueFormat::Make(".", "%m/%d/%y", "%H:%M:%S"); // the C locale's
    // Make widens the two-digit year %y to %Y. That is why kComma, built with %y, prints 1999 and
    // 0005 below.
    EXPECT_EQ(c.dateFormat, "%m/%d/%Y");
    EXPECT_EQ(DateText({1999, 12, 31}, c), "12/31/1999");
    EXPECT_EQ(DateText({1999, 12, 31}, kComma), "31.12.1999");
    EXPECT_EQ(DateText({5, 1, 2}, kComma), "02.01.0005");
    // %D stands for %m/%d/%y, so its hidden two-digit year has to be widened too.
    EXPECT_EQ(DateText({2024, 2, 29}, ValueFormat::Make(".", "%D", "%T")), "02/29/2024");
    // The weekday is worked out from the date, as the caller gives just year, month and day. The E
    // modifier leaves a plain four-digit year.
    EXPECT_EQ(DateText({2024, 2, 29}, ValueFormat::Make(".", "%a %Ey-%m", "%T")), "Thu 2024-02");
    EXPECT_EQ(TimeText({13, 5, 9}, kComma), "13:05:09");
    EXPECT_EQ(TimeText({13, 5, 9}, ValueFormat::Make(".", "%x", "%I:%M:%S %p")), "01:05:09 PM");
    // A time of exactly midnight is left out; one second later the whole time appears.
    EXPECT_EQ(DateTimeText({2001, 2, 3}, {0, 0, 0}, kComma), "03.02.2001");
    EXPECT_EQ(DateTimeText({2001, 2, 3}, {0, 0, 1}, kComma), "03.02.2001 00:00:01");
    EXPECT_EQ(BooleanText(true), "True");
    EXPECT_EQ(BooleanText(false), "False");
    EXPECT_EQ(IntegerText(INT64_MIN), "-9223372036854775808");
}

TEST(ValueText, FormatFromTheCLocale)
{
    const ValueFormat f = ValueFormat::FromLocale(); // the tests run in C.UTF-8
    EXPECT_EQ(f.decimalSeparator, ".");
    EXPECT_EQ(f.dateFormat, "%m/%d/%Y");
    EXPECT_EQ(f.timeFormat, "%H:%M:%S");
}

// ---------------------------------------------------------------- row cache

// The descriptor of the store's temporary file: the one open file in
// folder, which has no name there.
std::optional<std::string> OpenFileIn(const std::string& folder)
{
    // Each entry here is a link to what the descriptor has open. For a file without a name the
    // kernel still shows the folder it belongs to, so comparing the start of the path finds it.
    // The returned /proc path can be passed to stat, which reaches the file itself.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // With ec, a descriptor that cannot be read as a link is passed over instead of throwing.
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.starts_with(folder + "/")) return e.path().string();
    }
    return std::nullopt;
}

TEST(RowStore, MixedAndFixedRowsAcrossBlocksInMemoryAndPastTheBudget)
{
    // The process id keeps test runs at the same time out of each other's folder, which must be
    // empty for the checks below.
    const std::string folder = ::testing::TempDir() + "velmora-rowstore-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    ScopedEnv tmpdir("TMPDIR", folder);
    // The first budget must hold everything in memory; the second, 256 KiB, is far less than the
    // rows need and forces them into the file.
    for (const std::size_t budget : {kRowCacheMemoryBudget, std::size_t{256} << 10}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        RowStore mixed({CellStorage::Int32, CellStorage::Bytes, CellStorage::Bytes, CellStorage::Double}, budget);
        RowStore fixed({CellStorage::Int32, CellStorage::Bool}, budget);
        const int n = 300000; // several blocks of each
        for (std::int32_t i = 0; i < n; ++i) {
            // Cells go in by column order, one Put for each column, and Commit ends the row.
            mixed.PutFixed(&i);
            // Row 7 is not null but has length 7 % 7 = 0, so an empty text must stay distinct from
            // a null.
            if (i % 3 == 0)
                mixed.PutNull();
            else
                mixed.PutBytes(std::string(static_cast<std::size_t>(i % 7), 'a' + static_cast<char>(i % 26)));
            // One row larger than a block, one as large as a small block.
            mixed.PutBytes(i == 7   ? std::string(3 << 20, 'x')
                           : i == 9 ? std::string(64 << 10, 'y')
                                    : std::to_string(i));
            const double d = i * 0.5;
            mixed.PutFixed(&d);
            mixed.Commit();
            fixed.PutFixed(&i);
            if (i % 5 == 0)
                fixed.PutNull();
            else {
                const char b = 1;
                fixed.PutFixed(&b);
            }
            fixed.Commit();
        }
        ASSERT_EQ(mixed.Rows(), n);
        ASSERT_EQ(fixed.Rows(), n);
        // The order jumps back and forth on purpose: under the small budget, early rows have to be
        // found again after late ones were read.
        for (int i : {0, 1, 2, 7, 8, 9, 10, 4095, 4096, 123457, 3, n - 1, 0, n / 2}) {
            const RowStore::RowRef row = mixed.Row(i);
            std::int32_t v = 0;
            // Copied out because rows are packed: at five bytes a row, an int32 often lies at an
            // unaligned address.
            std::memcpy(&v, row.Cell(0).data(), 4);
            EXPECT_EQ(v, i);
            EXPECT_EQ(row.IsNull(1), i % 3 == 0);
            if (i % 3) {
                EXPECT_EQ(row.Cell(1), std::string(static_cast<std::size_t>(i % 7), 'a' + static_cast<char>(i % 26)));
            }
            const std::size_t size = i == 7 ? std::size_t{3} << 20 : i == 9 ? 64 << 10 : std::to_string(i).size();
            EXPECT_EQ(row.Cell(2).size(), size);
            double d = 0;
            std::memcpy(&d, row.Cell(3).data(), 8);
            EXPECT_EQ(d, i * 0.5);
            std::memcpy(&v, fixed.Cell(i, 0).data(), 4);
            EXPECT_EQ(v, i);
            EXPECT_EQ(fixed.IsNull(i, 1), i % 5 == 0);
        }
        EXPECT_EQ(mixed.Cell(7, 2), std::string(3 << 20, 'x'));
        // Five bytes a row (bitmap and int32, bool) and nothing per row besides.
        EXPECT_LT(fixed.BytesHeld() + fixed.BytesInFile(), static_cast<std::size_t>(n) * 5 + (16 << 20));
        if (budget == kRowCacheMemoryBudget) {
            EXPECT_EQ(mixed.BytesInFile() + fixed.BytesInFile(), 0u);
            EXPECT_FALSE(OpenFileIn(folder));
            continue;
        }
        // Past the budget: memory stays near it (a row larger than the
        // budget takes what it needs), the rest is in a file that has no
        // name in the folder and only its owner may open.
        EXPECT_LE(fixed.BytesHeld(), budget);
        // The extra 4 MiB leave room for row 7, whose one cell takes 3 MiB.
        EXPECT_LE(mixed.BytesHeld(), budget + (4 << 20));
        // About 1,500,000 bytes of rows less the 262,144 that may stay in memory leave well over
        // the 900,000 asked for here.
        EXPECT_GT(fixed.BytesInFile(), static_cast<std::size_t>(n) * 3);
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        const auto file = OpenFileIn(folder);
        ASSERT_TRUE(file);
        struct stat st {};
        ASSERT_EQ(::stat(file->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_nlink, 0u);
    }
    EXPECT_FALSE(OpenFileIn(folder)); // closed with the stores
    std::filesystem::remove_all(folder);
}

namespace {

long PageFaults()
{
    // Counts this thread's faults alone, so other threads do not disturb the measurement.
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt + u.ru_majflt;
}

// Some 64 MiB of rows whose values depend on seed: every other row null
// where seed is odd.
void Fill(RowStore& rows, int seed)
{
    for (std::int32_t i = 0; i < 1'000'000; ++i) {
        const std::int32_t v = i + seed;
        rows.PutFixed(&v);
        // Seed 0 makes the odd rows null and seed 1 the even ones. Each row thus changes between
        // null and text from one fill to the next, and a leftover of the first would show.
        if ((i + seed) % 2)
            rows.PutNull();
        else
            rows.PutBytes(std::string(50, static_cast<char>('a' + (i + seed) % 26)));
        rows.Commit();
    }
}

} // namespace

// A closed result's blocks go to the next result instead of fresh pages
// that the kernel must zero: the second result's fill touches few new
// pages, and reads none of the first's values.
TEST(RowStore, TheNextResultFillsTheBlocksTheLastGaveBack)
{
#if defined(__SANITIZE_ADDRESS__)
    // Its memory calls and shadow pages make the page counts its own.
    GTEST_SKIP() << "page faults mean nothing under AddressSanitizer";
#endif
    auto memory = std::make_shared<RowMemory>();
    const std::vector<CellStorage> columns{CellStorage::Int32, CellStorage::Bytes};
    long first = PageFaults();
    std::size_t held = 0;
    {
        // The inner scope destroys this store before the second one is made; that is when its
        // blocks go back to memory. BytesHeld must be read before that.
        RowStore rows(columns, kRowCacheMemoryBudget, memory);
        Fill(rows, 0);
        first = PageFaults() - first;
        held = rows.BytesHeld();
    }
    EXPECT_GE(held, std::size_t{32} << 20);
    EXPECT_EQ(memory->BytesKept(), held);
    long second = PageFaults();
    RowStore rows(columns, kRowCacheMemoryBudget, memory);
    Fill(rows, 1);
    second = PageFaults() - second;
    EXPECT_GT(first, 16); // fresh memory, in huge pages or not
    // Compared with the first fill and not with a fixed number, because the count depends on the
    // page size.
    EXPECT_LT(second, first / 4) << "first " << first;
    // Nothing is left over: the second store took every block that was kept.
    EXPECT_EQ(memory->BytesKept(), 0u);
    for (int i : {0, 1, 2, 4095, 4096, 500001, 999999}) {
        const std::int32_t v = i + 1;
        EXPECT_EQ(std::memcmp(rows.Cell(i, 0).data(), &v, 4), 0) << i;
        EXPECT_EQ(rows.IsNull(i, 1), (i + 1) % 2 == 1) << i;
        if (!rows.IsNull(i, 1)) {
            EXPECT_EQ(rows.Cell(i, 1), std::string(50, static_cast<char>('a' + (i + 1) % 26)));
        }
    }
}

TEST(RowStore, ATempFolderThatIsFullOrReadOnlyStopsTheRowsWithAClearFailure)
{
    for (const auto state : {ScopedTmpfs::State::Full, ScopedTmpfs::State::ReadOnly}) {
        // Declared before the store, so it is destroyed after it and the store's file is closed by
        // then.
        ScopedTmpfs tmpfs(state);
        if (!tmpfs.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
        ScopedEnv tmpdir("TMPDIR", tmpfs.Dir());
        // With a budget of 0 the rows have to go to the folder soon, so its state decides the
        // outcome.
        RowStore rows({CellStorage::Int32, CellStorage::Bytes}, 0);
        std::optional<std::string> failure;
        std::int32_t i = 0;
        for (; i < 1'000'000 && !failure; ++i) {
            try { // the row that finds no room fails, at whichever step
                rows.PutFixed(&i);
                rows.PutBytes(std::to_string(i));
                rows.Commit();
            } catch (const EDBEngineError& e) {
                failure = e.Message();
            }
        }
        ASSERT_TRUE(failure);
        const std::string reason =
            state == ScopedTmpfs::State::Full ? "No space left on device" : "Read-only file system";
        EXPECT_EQ(*failure,
                  "The rows of the result do not fit into the temporary folder " + tmpfs.Dir() + ": " + reason);
        // Every row before the failure is still there.
        ASSERT_EQ(rows.Rows(), i - 1);
        ASSERT_GT(rows.Rows(), 1000);
        std::int32_t v = 0;
        std::memcpy(&v, rows.Cell(rows.Rows() - 1, 0).data(), 4);
        EXPECT_EQ(v, rows.Rows() - 1);
        EXPECT_EQ(rows.Cell(0, 1), "0");
    }
}

} // namespace
