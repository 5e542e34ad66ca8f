#include "platform/files/textfile.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/exceptions.h"
#include "platform/files/file_test_support.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Code of the EInOutError that op raises, 0 when it raises none.
template <class Op>
int InOutCode(Op op)
{
    try {
        op();
    } catch (const EInOutError& e) {
        return e.ErrorCode();
    }
    return 0;
}

std::vector<std::string> ReadAllLines(TextFile& f)
{
    std::vector<std::string> lines;
    f.Reset();
    while (!f.Eof()) lines.push_back(f.ReadLn());
    f.Close();
    return lines;
}

class TextFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "textfile_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755); // the user nobody must reach the files
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

struct ReadCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

TEST_F(TextFileTest, ReadsLinesByTheLineEndRules)
{
    const std::string big(200000, 'x'); // spans several buffers
    // The buffer holds exactly kBufferSize bytes, so a line of kBufferSize - 1
    // bytes puts its CR last in the first block and what follows in the next.
    const std::string head(TextFile::kBufferSize - 1, 'h');
    const std::string head2(TextFile::kBufferSize - 2, 'h');
    const std::vector<ReadCase> cases = {
        {"empty file", "", {}},
        {"byte 26 first", "\x1a" "abc\r\n", {}},
        {"CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"no final line end", "a\r\nb", {"a", "b"}},
        {"bare CR", "a\rb\r", {"a", "b"}},
        {"bare LF stays in the line", "a\nb\n", {"a\nb\n"}},
        {"LF CR", "a\n\rb", {"a\n", "b"}},
        {"CR CR LF", "a\r\r\nb", {"a", "", "b"}},
        {"only a line end", "\r\n", {""}},
        {"byte 26 mid-line", "ab\x1a" "cd\r\nef\r\n", {"ab"}},
        {"byte 26 at a line start", "ab\r\n\x1a" "cd\r\n", {"ab"}},
        {"NUL and high bytes", "a\0b\xff\r\n"s, {"a\0b\xff"s}},
        {"long line", big + "\r\nz", {big, "z"}},
        {"CR last in block, LF first in next", head + "\r\nnext\r\n", {head, "next"}},
        {"CR last in block, then a bare CR", head + "\r\rnext", {head, "", "next"}},
        {"CR as the very last byte", head + "\r", {head}},
        {"byte 26 first in next block", head + "\r\x1a" "hidden", {head}},
        {"line end exactly at block end", head2 + "\r\nnext", {head2, "next"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(Path("in.txt"), c.bytes);
        TextFile f(Path("in.txt"));
        EXPECT_EQ(Shown(ReadAllLines(f)), Shown(c.lines));
    }
}

TEST_F(TextFileTest, WritesLinesWithCrLfAndReadsThemBack)
{
    TextFile f(Path("out.txt"));
    f.Rewrite();
    f.Write("no end, ");
    f.WriteLn("one");
    f.WriteLn("");
    const std::string big(3 * TextFile::kBufferSize + 5, 'b');
    f.WriteLn(big);
    f.Close();
    EXPECT_EQ(ReadBytes(Path("out.txt")), "no end, one\r\n\r\n" + big + "\r\n");

    // Rewrite truncates an existing file.
    f.Rewrite();
    f.WriteLn("short");
    f.Close();
    EXPECT_EQ(ReadBytes(Path("out.txt")), "short\r\n");
}

TEST_F(TextFileTest, DestructorWritesPendingBytesAndNeverThrows)
{
    {
        TextFile f(Path("out.txt"));
        f.Rewrite();
        f.WriteLn("kept");
    }
    EXPECT_EQ(ReadBytes(Path("out.txt")), "kept\r\n");
    {
        TextFile full("/dev/full");
        full.Rewrite();
        full.WriteLn("lost");
    } // must not throw
}

TEST_F(TextFileTest, OpenFailuresCarryTheRuntimeCodes)
{
    WriteBytes(Path("plain"), "x");
    struct Case {
        const char* name;
        std::string path;
        void (TextFile::*open)();
        int code;
    };
    const std::vector<Case> cases = {
        {"read a missing file", Path("missing"), &TextFile::Reset, 2},
        {"append to a missing file", Path("missing"), &TextFile::Append, 2},
        {"create in a missing folder", Path("nodir/x"), &TextFile::Rewrite, 2},
        {"create below a plain file", Path("plain/x"), &TextFile::Rewrite, 3},
        {"read a directory", dir_.string(), &TextFile::Reset, 5},
        {"create over a directory", dir_.string(), &TextFile::Rewrite, 5},
        {"append to a directory", dir_.string(), &TextFile::Append, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextFile f(c.path);
        EXPECT_EQ(InOutCode([&] { (f.*c.open)(); }), c.code);
        EXPECT_FALSE(f.IsOpen());
    }
    try {
        TextFile(Path("missing")).Reset();
        FAIL();
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ClassName(), "EInOutError");
        EXPECT_EQ(e.Message(), "File not found");
    }
}

TEST_F(TextFileTest, ReadOnlyFileRefusesWritingWithAccessDenied)
{
    WriteBytes(Path("ro.txt"), "name\r\n");
    ::chmod(Path("ro.txt").c_str(), 0444);
    const std::string codes = RunAsNobody([&] {
        TextFile f(Path("ro.txt"));
        std::string out = std::to_string(InOutCode([&] { f.Append(); })) + " ";
        out += std::to_string(InOutCode([&] { f.Rewrite(); })) + " ";
        out += FileOpensForReading(Path("ro.txt")) ? "readable" : "unreadable";
        return out;
    });
    EXPECT_EQ(codes, "5 5 readable");
    EXPECT_EQ(ReadBytes(Path("ro.txt")), "name\r\n");
}

TEST_F(TextFileTest, DiskFullSurfacesAtCloseOrAtTheWriteThatFlushes)
{
    TextFile f("/dev/full");
    f.Rewrite();
    f.WriteLn("small");
    try {
        f.Close();
        FAIL() << "a failed flush was dropped";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), 101);
        EXPECT_EQ(e.Message(), "Disk full");
    }
    EXPECT_FALSE(f.IsOpen());

    f.Append(); // read and write access on the device
    EXPECT_EQ(InOutCode([&] { f.Write(std::string(TextFile::kBufferSize + 1, 'x')); }), 101);
    EXPECT_EQ(InOutCode([&] { f.Close(); }), 0); // raised once, not again
}

TEST_F(TextFileTest, MisuseRaisesTheRuntimeCodes)
{
    WriteBytes(Path("in.txt"), "a\r\n");
    TextFile f(Path("in.txt"));
    EXPECT_EQ(InOutCode([&] { f.ReadLn(); }), 103);
    EXPECT_EQ(InOutCode([&] { f.Close(); }), 103);
    f.Reset();
    EXPECT_EQ(InOutCode([&] { f.Write("x"); }), 105);
    EXPECT_EQ(f.ReadLn(), "a");
    EXPECT_TRUE(f.Eof());
    try {
        f.ReadLn();
        FAIL();
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), 100);
        EXPECT_EQ(e.Message(), "Read beyond end of file");
    }
    f.Close();
    f.Rewrite();
    EXPECT_EQ(InOutCode([&] { f.Eof(); }), 104);
}

TEST_F(TextFileTest, AppendCutsAtTheFirstByte26AmongTheLast128)
{
    const std::string far(128, 'f');
    struct Case {
        const char* name;
        std::string before;
        std::string after; // once "new" was written as a line
        bool endedLine;    // EndsWithLineEnd() after the open
    };
    const std::vector<Case> cases = {
        {"empty file", "", "new\r\n", true},
        {"only byte 26", "\x1a", "new\r\n", true},
        {"byte 26 last", "a\r\n\x1a", "a\r\nnew\r\n", true},
        {"first of two in the window", "a\r\n\x1a" "b\x1a", "a\r\nnew\r\n", true},
        {"byte 26 exactly 128 from the end", "a\r\n\x1a" + far.substr(1), "a\r\nnew\r\n", true},
        {"byte 26 129 from the end stays", "a\r\n\x1a" + far, "a\r\n\x1a" + far + "new\r\n", false},
        {"last line without end", "a", "anew\r\n", false},
        {"bare LF does not end a line", "a\n", "a\nnew\r\n", false},
        {"bare CR ends a line", "a\r", "a\rnew\r\n", true},
        {"cut leaves an unended line", "ab\x1a\r\n", "abnew\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(Path("list.ini"), c.before);
        TextFile f(Path("list.ini"));
        f.Append();
        EXPECT_EQ(f.EndsWithLineEnd(), c.endedLine);
        f.WriteLn("new");
        f.Close();
        EXPECT_EQ(ReadBytes(Path("list.ini")), c.after);
    }
}

TEST_F(TextFileTest, FileOpensForReadingAndFileIsMissing)
{
    WriteBytes(Path("there"), "");
    EXPECT_TRUE(FileOpensForReading(Path("there")));
    EXPECT_FALSE(FileOpensForReading(Path("missing")));
    EXPECT_FALSE(FileOpensForReading(dir_.string()));
    EXPECT_FALSE(FileOpensForReading(""));

    EXPECT_TRUE(FileIsMissing(Path("missing")));
    EXPECT_FALSE(FileIsMissing(Path("there")));
    ::chmod(Path("there").c_str(), 0);
    EXPECT_EQ(RunAsNobody([&] {
                  return std::string(FileOpensForReading(Path("there")) ? "opens" : "closed") +
                         (FileIsMissing(Path("there")) ? " missing" : " present");
              }),
              "closed present");
}

} // namespace
