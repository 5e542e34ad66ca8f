/*
 * Each test gets a fresh temporary folder, lays down exact bytes with a plain stream, drives a
 * TextFile through Reset, Append or Rewrite, and compares the raw bytes left on disk, so that the
 * class is not judged by its own reading. Failures are compared as the numeric code that
 * EInOutError carries. The recurring rule is that a save counts only once Close succeeded: until
 * then, and after any failure, the old file must read back unchanged with no temporary beside it.
 * Tests that need a full or read-only disk mount a small tmpfs inside the folder and are skipped
 * where that fails.
 */
#include "platform/files/textfile.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exceptions.h"
#include "platform/files/file_test_support.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Code of the EInOutError that op raises, 0 when it raises none.
template <class Op>
int InOutCode(Op op)
{
    // Only EInOutError becomes a code. Any other exception leaves the helper and fails the test,
    // rather than passing for the 0 of a success.
    try {
        op();
    } catch (const EInOutError& e) {
        return e.ErrorCode();
    }
    return 0;
}

// Opens and closes f itself, so the caller hands it over closed. Eof is asked before each ReadLn
// because a read at the end raises code 100.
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
        // mkdtemp writes the chosen name over the X's in place, so it needs this writable string,
        // and dir_ is taken from it only afterwards.
        std::string tmpl = (fs::temp_directory_path() / "textfile_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755); // the user nobody must reach the files
    }
    // A SmallDisk mounted below dir_ is a local of the test body, so it is already unmounted when
    // the tree is removed here.
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// The lines are expected without their line ends; an empty list means that Eof is true right after
// Reset.
struct ReadCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

// A CR ends a line and takes a directly following LF with it, a lone LF is ordinary text, and byte
// 26 ends the file wherever it stands. So "a\r\r\nb" reads as "a", "" and "b": the first CR ends
// "a", and the second, with its LF, ends an empty line.
TEST_F(TextFileTest, ReadsLinesByTheLineEndRules)
{
    const std::string big(200000, 'x'); // spans several buffers
    // The buffer holds exactly kBufferSize bytes, so a line of kBufferSize - 1
    // bytes puts its CR last in the first block and what follows in the next.
    const std::string head(TextFile::kBufferSize - 1, 'h');
    // Two bytes short of a block, so CR and LF are the last two bytes of the first block and the
    // next line starts the second one.
    const std::string head2(TextFile::kBufferSize - 2, 'h');
    // clang-format off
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
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(Path("in.txt"), c.bytes);
        TextFile f(Path("in.txt"));
        // Through Shown, a line over 40 bytes is compared by its length and first byte only;
        // shorter ones are compared whole, and the brackets keep an empty line apart from no line.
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
    // More than three buffers and no multiple of one, so the line has to go out in the middle of
    // writing and still leaves a rest for Close.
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

TEST_F(TextFileTest, AFileDroppedUnclosedChangesNothing)
{
    WriteBytes(Path("out.txt"), "old\r\n");
    {
        // The scope ends without Close, so the destructor has to throw the new text away instead
        // of saving it.
        TextFile f(Path("out.txt"));
        f.Rewrite();
        f.WriteLn("never closed");
        EXPECT_EQ(ReadBytes(Path("out.txt")), "old\r\n") << "replaced before Close";
    }
    {
        TextFile f(Path("out.txt"));
        f.Append();
        // One byte more than the buffer holds, so this covers bytes that were already written out,
        // where the case above had them only buffered.
        f.WriteLn(std::string(TextFile::kBufferSize + 1, 'x')); // goes out at once
    }
    EXPECT_EQ(ReadBytes(Path("out.txt")), "old\r\n");
    // The one entry is out.txt itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a temporary file was left";
}

// A save killed before its Close leaves nothing beside the file: its new
// bytes had no name yet. Where the file system gives no unnamed files, a
// killed save's named one is removed by the next save of that file.
TEST_F(TextFileTest, AKilledSaveLeavesNothingAndTheNextSaveRemovesANamedLeftover)
{
    WriteBytes(Path("out.txt"), "old\r\n");
    // _exit runs no destructors, so f is neither closed nor tidied up, just as in a killed
    // program. It also skips the write to the pipe, so killed stays empty unless the child failed
    // earlier; it serves only as the failure message.
    const std::string killed =
        RunInChild([] { return true; },
                   [&]() -> std::string {
                       TextFile f(Path("out.txt"));
                       f.Rewrite();
                       f.WriteLn(std::string(TextFile::kBufferSize + 1, 'u')); // the user's text, on disk
                       ::_exit(0);
                   });
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"out.txt"}) << killed;
    EXPECT_EQ(ReadBytes(Path("out.txt")), "old\r\n");

    // A killed writer's named copy goes; files of the same pattern that are
    // not such leftovers stay: another target's, one a live writer holds, a
    // folder.
    WriteBytes(Path(".out.txt.0123abcd.tmp"), "a killed save");
    WriteBytes(Path(".other.txt.0badf00d.tmp"), "another target");
    WriteBytes(Path(".out.txt.1234abcd.tmp"), "a save under way");
    // The lock is what marks a writer as alive. flock belongs to the open file description, so it
    // also holds against another open of the file in this same process, and the descriptor must
    // stay open until the save below is done.
    const int live = ::open(Path(".out.txt.1234abcd.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    fs::create_directory(Path(".out.txt.deadbeef.tmp"));
    // A save of a different target comes first, to show that the clean-up goes by the target's
    // name and not by the pattern alone.
    TextFile other(Path("third.txt"));
    other.Rewrite();
    other.Close();
    EXPECT_TRUE(fs::exists(Path(".out.txt.0123abcd.tmp"))) << "a save of another file took it";
    TextFile f(Path("out.txt"));
    f.Rewrite();
    f.WriteLn("new");
    f.Close();
    ::close(live);
    // A set, because a directory is listed in no particular order.
    std::set<std::string> now;
    for (const auto& e : fs::directory_iterator(dir_)) now.insert(e.path().filename().string());
    EXPECT_EQ(now, (std::set<std::string>{"out.txt", "third.txt", ".other.txt.0badf00d.tmp", ".out.txt.1234abcd.tmp",
                                          ".out.txt.deadbeef.tmp"}));
    EXPECT_EQ(ReadBytes(Path("out.txt")), "new\r\n");
}

TEST_F(TextFileTest, OpenFailuresCarryTheRuntimeCodes)
{
    WriteBytes(Path("plain"), "x");
    struct Case {
        const char* name;
        std::string path;
        // A pointer to the opening method lets one table cover all three ways to open.
        void (TextFile::*open)();
        int code;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"read a missing file", Path("missing"), &TextFile::Reset, 2},
        {"append to a missing file", Path("missing"), &TextFile::Append, 2},
        {"create in a missing folder", Path("nodir/x"), &TextFile::Rewrite, 2},
        {"create below a plain file", Path("plain/x"), &TextFile::Rewrite, 3},
        {"read a directory", dir_.string(), &TextFile::Reset, 5},
        {"create over a directory", dir_.string(), &TextFile::Rewrite, 5},
        {"append to a directory", dir_.string(), &TextFile::Append, 5},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextFile f(c.path);
        EXPECT_EQ(InOutCode([&] { (f.*c.open)(); }), c.code);
        // A failed open must leave the object closed, not half open.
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
    // The results come back as one text because an EXPECT that fails in a forked child would be
    // lost with that child; the comparison is made by the parent.
    const std::string codes = RunAsNobody([&] {
        TextFile f(Path("ro.txt"));
        std::string out = std::to_string(InOutCode([&] { f.Append(); })) + " ";
        // The folder itself is writable, so putting a new file in place of the old one would be
        // possible; the mode of the existing file has to be what refuses it.
        out += std::to_string(InOutCode([&] { f.Rewrite(); })) + " ";
        out += FileOpensForReading(Path("ro.txt")) ? "readable" : "unreadable";
        return out;
    });
    EXPECT_EQ(codes, "5 5 readable");
    EXPECT_EQ(ReadBytes(Path("ro.txt")), "name\r\n");
}

// What users meet on a full disk and a read-only one: the failure, and the
// old file byte for byte, whether the new bytes were only buffered or had
// partly gone out. The old list fills most of a page, so a short name
// still fits into that page and a longer one fits only in part.
TEST_F(TextFileTest, AFullOrReadOnlyDiskKeepsTheOldBytes)
{
    SmallDisk disk(Path("disk"));
    if (!disk.Mounted()) GTEST_SKIP() << disk.SkipReason();
    const std::string list = std::string(4080, 'n') + "\r\n";
    // Append cuts this file at byte 26, so a failed append has to bring back the cut "tail" as
    // well as drop the new text.
    const std::string cut = "a\r\nb\r\n\x1a"
                            "tail";
    WriteBytes(disk.Path("list.ini"), list);
    WriteBytes(disk.Path("cut.ini"), cut);
    WriteBytes(disk.Path("export.txt"), "old export\r\n");
    // The disk is filled only after the old files are on it, since they would find no room later.
    ASSERT_TRUE(disk.Fill());

    struct Case {
        const char* name;
        std::string file;
        void (TextFile::*open)();
        std::string written;
        int code;
    };
    // Three buffers long, so part of it is written out before Close is reached.
    const std::string big(3 * TextFile::kBufferSize, 'b');
    // clang-format off
    const std::vector<Case> cases = {
        {"append that fits in the last page", "list.ini", &TextFile::Append, "127.0.0.1", 0},
        {"append beyond the last page", "list.ini", &TextFile::Append, std::string(40, 'x'), 101},
        {"append over a cut byte 26", "cut.ini", &TextFile::Append, big, 101},
        {"replace, buffered", "export.txt", &TextFile::Rewrite, "short", 101},
        {"replace, written at once", "export.txt", &TextFile::Rewrite, big, 101},
    };
    // clang-format on
    auto run = [&](const Case& c, const std::string& old) {
        TextFile f(disk.Path(c.file));
        // The error may come from the open, the write or the close, depending on the case, so all
        // three run under one InOutCode. When WriteLn raises, Close is never called, yet the file
        // must be closed afterwards.
        const int code = InOutCode([&] {
            (f.*c.open)();
            f.WriteLn(c.written);
            f.Close();
        });
        EXPECT_FALSE(f.IsOpen());
        if (c.code == 0) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(ReadBytes(disk.Path(c.file)), old + c.written + "\r\n");
            WriteBytes(disk.Path(c.file), old); // as it was, for the next case
        } else {
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(ReadBytes(disk.Path(c.file)), old) << "the old bytes were touched";
        }
        // Files() leaves out the filler, so any further name here would be a leftover temporary.
        EXPECT_EQ(disk.Files(), (std::vector<std::string>{"cut.ini", "export.txt", "list.ini"}));
    };
    std::map<std::string, std::string> old = {{"list.ini", list}, {"cut.ini", cut}, {"export.txt", "old export\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(c, old[c.file]);
    }

    // This has to come after the cases above, which still write. Linux refuses a read-only remount
    // while a file is open for writing, so each of them must have been closed.
    ASSERT_TRUE(disk.ReadOnly());
    // A copy of each case, because its code is replaced: on a read-only disk even the append that
    // fitted before must fail with 5.
    for (auto c : cases) {
        SCOPED_TRACE(std::string("read-only: ") + c.name);
        c.code = 5;
        run(c, old[c.file]);
    }
    try {
        TextFile f(disk.Path("list.ini"));
        f.Append();
        FAIL();
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.Message(), "File access denied");
    }
}

TEST_F(TextFileTest, DiskFullReadsAsTheTablesText)
{
    SmallDisk disk(Path("disk"));
    if (!disk.Mounted()) GTEST_SKIP() << disk.SkipReason();
    ASSERT_TRUE(disk.Fill());
    TextFile f(disk.Path("new.txt"));
    f.Rewrite();
    f.WriteLn("small"); // only buffered: the failure comes at Close
    try {
        f.Close();
        FAIL() << "a failed flush was dropped";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), 101);
        EXPECT_EQ(e.Message(), "Disk full");
    }
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(fs::exists(disk.Path("new.txt"))) << "a new file that could not be written stayed";
    EXPECT_EQ(InOutCode([&] { f.Close(); }), 103); // raised once; the file is closed
}

// Files that are not plain files would block an open or a read forever
// (a FIFO with no one at the other end) or never end: each is refused at
// once, and a link loop reads as its code.
TEST_F(TextFileTest, OnlyRegularFilesOpen)
{
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
    // Each link names the other, so resolving either never ends. Linux reports that as ELOOP,
    // number 40, which reaches the user as a bare number in the message.
    fs::create_symlink("loop2", Path("loop1"));
    fs::create_symlink("loop1", Path("loop2"));
    struct Case {
        std::string path;
        int code;
        std::string message;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {Path("fifo"), 5, "File access denied"},
        {"/dev/null", 5, "File access denied"},
        {Path("loop1"), 40, "I/O error 40"},
    };
    // clang-format on
    for (const auto& c : cases) {
        for (auto open : {&TextFile::Reset, &TextFile::Append, &TextFile::Rewrite}) {
            SCOPED_TRACE(c.path);
            TextFile f(c.path);
            try {
                (f.*open)();
                ADD_FAILURE() << "opened";
            } catch (const EInOutError& e) {
                EXPECT_EQ(e.ErrorCode(), c.code);
                EXPECT_EQ(e.Message(), c.message);
            }
            EXPECT_FALSE(f.IsOpen());
        }
        EXPECT_FALSE(FileOpensForReading(c.path));
    }
    // Rewrite was among the opens tried, so this shows that the FIFO was not replaced by a plain
    // file.
    EXPECT_TRUE(fs::is_fifo(Path("fifo")));
}

TEST_F(TextFileTest, MisuseRaisesTheRuntimeCodes)
{
    WriteBytes(Path("in.txt"), "a\r\n");
    TextFile f(Path("in.txt"));
    EXPECT_EQ(InOutCode([&] { f.ReadLn(); }), 103);
    EXPECT_EQ(InOutCode([&] { f.Close(); }), 103);
    f.Reset();
    // The wrong call must not disturb the open file: the read after it still gets the first line.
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
    // Reading past the end leaves the file open, so this Close succeeds where the one before Reset
    // raised 103.
    f.Close();
    f.Rewrite();
    EXPECT_EQ(InOutCode([&] { f.Eof(); }), 104);
}

TEST_F(TextFileTest, AppendCutsAtTheFirstByte26AmongTheLast128)
{
    // With far.substr(1), byte 26 has 127 bytes after it, is the 128th from the end and is found;
    // with all 128 after it, it is the 129th and stays as text.
    const std::string far(128, 'f');
    struct Case {
        const char* name;
        std::string before;
        std::string after; // once "new" was written as a line
        bool endedLine;    // EndsWithLineEnd() after the open
    };
    // clang-format off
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
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(Path("list.ini"), c.before);
        TextFile f(Path("list.ini"));
        f.Append();
        // Asked before anything is written, so it tells about the text left after the cut. Append
        // adds no line end of its own: "a" becomes "anew", and callers need this answer to prevent
        // that.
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
    // Missing means that nothing is there; a file that exists but cannot be opened is not missing,
    // as the mode 0 check below shows.
    EXPECT_FALSE(FileIsMissing(Path("there")));
    ::chmod(Path("there").c_str(), 0);
    // Root could open the file despite mode 0, so the check runs without that right.
    EXPECT_EQ(RunAsNobody([&] {
                  return std::string(FileOpensForReading(Path("there")) ? "opens" : "closed") +
                         (FileIsMissing(Path("there")) ? " missing" : " present");
              }),
              "closed present");
}

} // namespace
