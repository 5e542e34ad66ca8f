#include "name_lists/IniFunc.h"

#include <clocale>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QComboBox>
#include <QCoreApplication>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/file_test_support.h"
#include "support/scripted_dialogs.h"
#include "platform/qt_text.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

std::vector<std::string> Items(const QComboBox& cb)
{
    std::vector<std::string> out;
    for (int i = 0; i < cb.count(); ++i) out.push_back(FromQ(cb.itemText(i)));
    return out;
}

// The list files live beside the executable, so each test gets a folder of
// its own there and passes "folder/name" as the file name. The current
// directory is moved away so that a path formed from it would miss.
class NameListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = ExecutableDir() + "lists_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        ::chmod(tmpl.c_str(), 0755); // the user nobody must reach the files
        dir_ = tmpl;
        sub_ = dir_.filename().string();
        oldCwd_ = fs::current_path();
        fs::current_path("/");
        cb_.setEditable(true);
        cb_.addItem("old");
        cb_.setEditText("typed, not in any file");
    }
    void TearDown() override
    {
        fs::current_path(oldCwd_);
        fs::remove_all(dir_);
    }
    std::string Name(const std::string& file) const { return sub_ + "/" + file; }
    std::string Full(const std::string& file) const { return (dir_ / file).string(); }

    fs::path dir_;
    std::string sub_;
    fs::path oldCwd_;
    QComboBox cb_;
    ScopedScriptedDialogs dialogs_;
};

TEST_F(NameListTest, ExecutableDirIsTheProgramsFolder)
{
    EXPECT_EQ(ExecutableDir(), FromQ(QCoreApplication::applicationDirPath()) + "/");
    EXPECT_EQ(ListFolder(), ExecutableDir()) << "a build keeps its lists beside it";
}

// Beside a program the user may write to, unless it is installed (root may
// write to /usr/bin, but the names are not the system's); otherwise in the
// user's data folder. Each case runs without root's right to pass over modes.
TEST_F(NameListTest, ListsLiveBesideAWritableProgramElseInTheUsersDataFolder)
{
    fs::create_directories(Full("portable"));
    fs::create_directories(Full("readonly"));
    ::chmod(Full("readonly").c_str(), 0555);
    fs::create_directories(Full("prefix/bin"));
    fs::create_directories(Full("prefix/share/applications"));
    WriteBytes(Full("prefix/share/applications/org.velmora.Velmora.desktop"), "");
    const std::string data = "/home/someone/.local/share/velmora/";
    struct Case {
        const char* name;
        std::string exeDir;
        const char* xdgDataHome;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {"a portable copy", Full("portable/"), nullptr, Full("portable/")},
        {"installed, the folder writable", Full("prefix/bin/"), nullptr, data},
        {"a folder the user cannot write", Full("readonly/"), nullptr, data},
        {"XDG_DATA_HOME", Full("readonly/"), "/srv/data", "/srv/data/velmora/"},
        {"a relative XDG_DATA_HOME is ignored", Full("readonly/"), "data", data},
    };
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv keepXdg("XDG_DATA_HOME", ""); // put back after the cases
    for (const auto& c : cases) {
        EXPECT_EQ(RunAsNobody([&] {
                      if (c.xdgDataHome)
                          ::setenv("XDG_DATA_HOME", c.xdgDataHome, 1);
                      else
                          ::unsetenv("XDG_DATA_HOME");
                      return ChooseListFolder(c.exeDir);
                  }),
                  c.folder)
            << c.name;
    }
}

TEST_F(NameListTest, LoadTakesEveryNonBlankLineAsItStands)
{
    const std::string longName(100000, 'n');
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> items;
    };
    const std::vector<Case> cases = {
        {"name, empty line, blanks, padded name", "alpha\r\n\r\n   \r\n  beta \r\n", {"alpha", "  beta "}},
        {"empty file", "", {}},
        {"control bytes only count as blank", "\t\r\n\x01\x1f \r\nx\r\n", {"x"}},
        {"no final line end", "a\r\nb", {"a", "b"}},
        {"bare CR separators", "a\rb\rc", {"a", "b", "c"}},
        {"bare LF separators make one item", "a\nb\nc\n", {"a\nb\nc\n"}},
        {"byte 26 hides the rest", "a\r\nb\x1a\r\nc\r\n", {"a", "b"}},
        {"byte 26 first",
         "\x1a"
         "a\r\n",
         {}},
        {"duplicates stay", "a\r\nA\r\na\r\n", {"a", "A", "a"}},
        {"long line", longName + "\r\nz\r\n", {longName, "z"}},
        {"bytes that are not UTF-8 come back unchanged", "\xc0\xe9\xff\r\n\xd0\x9f\r\n", {"\xc0\xe9\xff", "\xd0\x9f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(Full("servers.ini"), c.bytes);
        cb_.clear();
        cb_.addItem("old");
        cb_.setEditText("typed, not in any file");
        EXPECT_TRUE(LoadComboList(Name("servers.ini"), &cb_));
        EXPECT_EQ(Shown(Items(cb_)), Shown(c.items));
        EXPECT_EQ(FromQ(cb_.currentText()), "typed, not in any file");
    }
    EXPECT_TRUE(dialogs_->shown.empty());
}

TEST_F(NameListTest, LoadCreatesAMissingFileEmptyAndLeavesTheItems)
{
    EXPECT_TRUE(LoadComboList(Name("dbnames.ini"), &cb_));
    ASSERT_TRUE(fs::is_regular_file(Full("dbnames.ini")));
    EXPECT_EQ(fs::file_size(Full("dbnames.ini")), 0u);
    EXPECT_EQ(Items(cb_), std::vector<std::string>{"old"});
    EXPECT_TRUE(dialogs_->shown.empty());
}

TEST_F(NameListTest, EmptyArgumentsTouchNothing)
{
    EXPECT_FALSE(LoadComboList("", &cb_));
    EXPECT_FALSE(LoadComboList(Name("servers.ini"), nullptr));
    EXPECT_FALSE(fs::exists(Full("servers.ini")));

    WriteBytes(Full("servers.ini"), "a\r\n");
    EXPECT_FALSE(AppendListLine("", "name"));
    EXPECT_FALSE(AppendListLine(Name("servers.ini"), " \t\r\n"));
    EXPECT_EQ(ReadBytes(Full("servers.ini")), "a\r\n");

    // Appending never creates the file.
    EXPECT_FALSE(AppendListLine(Name("missing.ini"), "name"));
    EXPECT_FALSE(fs::exists(Full("missing.ini")));
    EXPECT_TRUE(dialogs_->shown.empty());
}

TEST_F(NameListTest, AppendWritesTheNameAsTypedAndTheNextLoadOffersIt)
{
    const std::string far(200, 'f');
    struct Case {
        const char* name;
        std::string before;
        std::string value;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"after a CR LF", "a\r\n", "  b ", "a\r\n  b \r\n"},
        {"into an empty file", "", "b", "b\r\n"},
        {"only byte 26 is the last", "a\r\n\x1a", "b", "a\r\nb\r\n"},
        {"byte 26 in the last 128 bytes",
         "a\r\n\x1a"
         "junk\r\n",
         "b", "a\r\nb\r\n"},
        // A hand-edited last line gets its line end first, so the name is not glued onto it.
        {"last line without line end", "a", "b", "a\r\nb\r\n"},
        {"last line ended by a bare LF only", "a\n", "b", "a\n\r\nb\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(Full("servers.ini"), c.before);
        EXPECT_TRUE(AppendListLine(Name("servers.ini"), c.value));
        EXPECT_EQ(ReadBytes(Full("servers.ini")), c.after);
        ASSERT_TRUE(LoadComboList(Name("servers.ini"), &cb_));
        ASSERT_GT(cb_.count(), 0);
        EXPECT_EQ(FromQ(cb_.itemText(cb_.count() - 1)), c.value);
    }

    // A byte 26 further back than 128 bytes stays, and hides what is appended.
    WriteBytes(Full("servers.ini"), "a\r\n\x1a" + far);
    EXPECT_TRUE(AppendListLine(Name("servers.ini"), "b"));
    EXPECT_EQ(ReadBytes(Full("servers.ini")), "a\r\n\x1a" + far + "\r\nb\r\n");
    EXPECT_TRUE(dialogs_->shown.empty());
}

// Sets LC_CTYPE for the test and puts the old one back.
class CTypeLocale {
public:
    explicit CTypeLocale(const char* name) : old_(std::setlocale(LC_CTYPE, nullptr))
    {
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CTypeLocale() { std::setlocale(LC_CTYPE, old_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string old_;
    bool ok_ = false;
};

TEST_F(NameListTest, ComboHasItemComparesInUpperCase)
{
    QComboBox empty;
    EXPECT_FALSE(ComboHasItem("", &empty));
    EXPECT_FALSE(ComboHasItem("x", &empty));

    CTypeLocale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok());
    QComboBox cb;
    cb.addItem(ToQ("SERVER1"));
    cb.addItem(ToQ("\xd0\xbf\xd1\x80\xd0\xbe\xd0\xb4")); // "прод"
    struct Case {
        std::string value;
        bool found;
    };
    const std::vector<Case> cases = {
        {"server1", true},   {"Server1", true},
        {" server1", false},                                             // blanks count
        {"server", false},   {"\xd0\x9f\xd0\xa0\xd0\x9e\xd0\x94", true}, // "ПРОД"
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ComboHasItem(c.value, &cb), c.found) << c.value;
}

// What a failing call left behind, as one text: result, reports, items.
std::string Outcome(bool result, ScriptedDialogs& dialogs, const QComboBox& cb)
{
    std::string out = result ? "true" : "false";
    for (const auto& s : dialogs.shown)
        out += " | " + s.caption + (s.icon == MsgIcon::Error ? " (error): " : ": ") + s.text;
    return out + " | items " + std::to_string(cb.count());
}

TEST_F(NameListTest, FailuresAreReportedAndLoseNothing)
{
    const std::string denied = "false | Error (error): EInOutError: File access denied. | items 1";
    auto asNobody = [&](auto call) {
        dialogs_->Clear();
        return RunAsNobody([&] { return Outcome(call(), *dialogs_, cb_); });
    };

    // A list file that can be written but not read is not emptied.
    WriteBytes(Full("unreadable.ini"), "keep\r\n");
    ::chmod(Full("unreadable.ini").c_str(), 0222);
    EXPECT_EQ(asNobody([&] { return LoadComboList(Name("unreadable.ini"), &cb_); }), denied);
    EXPECT_EQ(ReadBytes(Full("unreadable.ini")), "keep\r\n");

    // A folder where the list file should be.
    fs::create_directory(Full("folder.ini"));
    EXPECT_EQ(asNobody([&] { return LoadComboList(Name("folder.ini"), &cb_); }), denied);

    // The executable's folder cannot take the new file.
    ::chmod(dir_.c_str(), 0555);
    EXPECT_EQ(asNobody([&] { return LoadComboList(Name("servers.ini"), &cb_); }), denied);
    ::chmod(dir_.c_str(), 0755);
    EXPECT_FALSE(fs::exists(Full("servers.ini")));

    // A read-only list file.
    WriteBytes(Full("readonly.ini"), "a\r\n");
    ::chmod(Full("readonly.ini").c_str(), 0444);
    EXPECT_EQ(asNobody([&] { return AppendListLine(Name("readonly.ini"), "b"); }), denied);
    EXPECT_EQ(ReadBytes(Full("readonly.ini")), "a\r\n");

    // Neither a FIFO (which would block the start-up forever) nor a device
    // is read or written; a link loop reports its code.
    ASSERT_EQ(::mkfifo(Full("fifo.ini").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", Full("device.ini"));
    fs::create_symlink("loop2.ini", Full("loop1.ini"));
    fs::create_symlink("loop1.ini", Full("loop2.ini"));
    for (const char* file : {"fifo.ini", "device.ini"}) {
        SCOPED_TRACE(file);
        dialogs_->Clear();
        EXPECT_EQ(Outcome(LoadComboList(Name(file), &cb_), *dialogs_, cb_), denied);
        dialogs_->Clear();
        EXPECT_EQ(Outcome(AppendListLine(Name(file), "b"), *dialogs_, cb_), "false | items 1");
    }
    EXPECT_TRUE(fs::is_fifo(Full("fifo.ini")));
    dialogs_->Clear();
    EXPECT_EQ(Outcome(LoadComboList(Name("loop1.ini"), &cb_), *dialogs_, cb_),
              "false | Error (error): EInOutError: I/O error 40. | items 1");
}

// A connect on a full disk must not leave part of the name behind (it
// would be offered from then on), nor may a read-only disk lose anything.
TEST_F(NameListTest, AFullOrReadOnlyDiskLeavesTheListAsItWas)
{
    SmallDisk disk(Full("disk"));
    if (!disk.Mounted()) GTEST_SKIP() << disk.SkipReason();
    // Nearly a page of names: the new one fits into that page only in part.
    std::string old;
    for (int i = 0; old.size() < 4080; ++i) old += "server" + std::to_string(i) + "\r\n";
    const std::string cut = "db1\r\n\x1a";
    WriteBytes(disk.Path("servers.ini"), old);
    WriteBytes(disk.Path("dbnames.ini"), cut);
    ASSERT_TRUE(disk.Fill());
    const std::string full = "false | Error (error): EInOutError: Disk full. | items 1";
    const std::string denied = "false | Error (error): EInOutError: File access denied. | items 1";

    dialogs_->Clear();
    EXPECT_EQ(Outcome(AppendListLine(Name("disk/servers.ini"), "127.0.0.1,1433"), *dialogs_, cb_), full);
    EXPECT_EQ(ReadBytes(disk.Path("servers.ini")), old);
    dialogs_->Clear();
    EXPECT_EQ(Outcome(AppendListLine(Name("disk/dbnames.ini"), std::string(5000, 'd')), *dialogs_, cb_), full);
    EXPECT_EQ(ReadBytes(disk.Path("dbnames.ini")), cut) << "the cut byte 26 was not put back";

    ASSERT_TRUE(disk.ReadOnly());
    dialogs_->Clear();
    EXPECT_EQ(Outcome(AppendListLine(Name("disk/servers.ini"), "db2"), *dialogs_, cb_), denied);
    EXPECT_EQ(ReadBytes(disk.Path("servers.ini")), old);
    dialogs_->Clear();
    EXPECT_EQ(Outcome(LoadComboList(Name("disk/missing.ini"), &cb_), *dialogs_, cb_), denied);
    EXPECT_EQ(disk.Files(), (std::vector<std::string>{"dbnames.ini", "servers.ini"}));
}

// Earlier builds kept the lists beside the executable even where the user
// could not write there; a program that now keeps them in the data folder
// takes them over once.
class EarlierListsTest : public NameListTest {
protected:
    void SetUp() override
    {
        NameListTest::SetUp();
        fs::create_directories(Full("old"));
        WriteBytes(Full("old/servers.ini"), kServers);
        WriteBytes(Full("old/dbnames.ini"), kDbNames);
    }
    // One start: both lists loaded, as the window does; what the calls
    // returned and reported, and the items.
    std::string Start(const std::string& folder)
    {
        QComboBox servers, dbnames;
        dialogs_->Clear();
        const bool ok = LoadComboListIn(folder, Full("old/"), "servers.ini", &servers);
        const std::string first = Outcome(ok, *dialogs_, servers) + " " + Shown(Items(servers));
        dialogs_->Clear();
        const bool ok2 = LoadComboListIn(folder, Full("old/"), "dbnames.ini", &dbnames);
        return first + " / " + Outcome(ok2, *dialogs_, dbnames) + " " + Shown(Items(dbnames));
    }
    static std::vector<std::string> FilesIn(const std::string& folder)
    {
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().filename().string());
        std::sort(files.begin(), files.end());
        return files;
    }
    // Blank lines, padding, bytes that are not UTF-8, a bare LF, and bytes
    // behind a byte 26 that reading never shows: all must be copied.
    static constexpr const char* kServers = "srv1\r\n\r\n  srv2 \r\n\xc0\xff\r\na\nb\r\n\x1ahidden\r\n";
    static constexpr const char* kDbNames = "demo\r\n";
    static constexpr const char* kShown = "true | items 4 [srv1][  srv2 ][\xc0\xff][a\nb] / true | items 1 [demo]";
};

TEST_F(EarlierListsTest, AListMissingFromTheDataFolderIsCopiedOnceByteForByte)
{
    struct Case {
        const char* name;
        std::optional<std::string> servers, dbnames; // in the data folder before the start
        std::string shown, serversAfter, dbnamesAfter;
    };
    const std::vector<Case> cases = {
        {"the first start: no data folder yet", std::nullopt, std::nullopt, kShown, kServers, kDbNames},
        {"lists the user emptied are not filled again", "", "", "true | items 0  / true | items 0 ", "", ""},
        {"only the missing list is copied; the other stays the user's", "mine\r\n", std::nullopt,
         "true | items 1 [mine] / true | items 1 [demo]", "mine\r\n", kDbNames},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string data = Full("data" + std::to_string(i) + "/velmora");
        if (c.servers || c.dbnames) fs::create_directories(data);
        if (c.servers) WriteBytes(data + "/servers.ini", *c.servers);
        if (c.dbnames) WriteBytes(data + "/dbnames.ini", *c.dbnames);
        EXPECT_EQ(Start(data + "/"), c.shown);
        EXPECT_EQ(ReadBytes(data + "/servers.ini"), c.serversAfter);
        EXPECT_EQ(ReadBytes(data + "/dbnames.ini"), c.dbnamesAfter);
        EXPECT_EQ(FilesIn(data), (std::vector<std::string>{"dbnames.ini", "servers.ini"})) << "no temporary file";
        EXPECT_EQ(ReadBytes(Full("old/servers.ini")), kServers);
        EXPECT_EQ(ReadBytes(Full("old/dbnames.ini")), kDbNames);
    }

    // Once copied, names the user takes out stay out.
    const std::string data = Full("data0/velmora/");
    WriteBytes(data + "servers.ini", "srv1\r\n");
    EXPECT_EQ(Start(data), "true | items 1 [srv1] / true | items 1 [demo]");
    EXPECT_EQ(ReadBytes(data + "servers.ini"), "srv1\r\n");
}

TEST_F(EarlierListsTest, WithoutAReadableEarlierListTheMissingOneIsCreatedEmpty)
{
    fs::remove(Full("old/dbnames.ini"));
    ASSERT_EQ(::mkfifo(Full("old/dbnames.ini").c_str(), 0644), 0); // a copy would block on it
    const std::string data = Full("data/velmora/");
    EXPECT_EQ(Start(data), "true | items 4 [srv1][  srv2 ][\xc0\xff][a\nb] / true | items 0 ");
    EXPECT_EQ(ReadBytes(data + "dbnames.ini"), "");
    EXPECT_TRUE(fs::is_fifo(Full("old/dbnames.ini")));
}

// A copy that fails leaves nothing in the data folder that would count as
// the list from then on, changes nothing in the old folder, and the window
// still offers the names it can read; a later start with room copies.
TEST_F(EarlierListsTest, AFailedCopyLeavesNoPartAndTheNamesStillShow)
{
    // More than the page a nearly full disk has left.
    std::string servers, names;
    int count = 0;
    for (; servers.size() < 6000; ++count) {
        servers += "server" + std::to_string(count) + "\r\n";
        names += "[server" + std::to_string(count) + "]";
    }
    WriteBytes(Full("old/servers.ini"), servers);
    const std::string items = std::to_string(count) + " " + names;
    // Each list reported, then shown as read from the old folder.
    auto failed = [&](const std::string& message) {
        const std::string report = "false | Error (error): EInOutError: " + message + ". | items ";
        return report + items + " / " + report + "1 [demo]";
    };

    SmallDisk disk(Full("disk"));
    if (!disk.Mounted()) GTEST_SKIP() << disk.SkipReason();
    fs::create_directories(disk.Path("velmora"));
    ASSERT_TRUE(disk.Fill(1));
    const std::string data = disk.Path("velmora/");
    EXPECT_EQ(Start(data),
              "false | Error (error): EInOutError: Disk full. | items " + items + " / true | items 1 [demo]")
        << "the short list fits the page left";
    EXPECT_EQ(FilesIn(data), std::vector<std::string>{"dbnames.ini"}) << "no half file, no temporary file";
    EXPECT_EQ(ReadBytes(Full("old/servers.ini")), servers);

    fs::remove(disk.Path("velmora/dbnames.ini"));
    ASSERT_TRUE(disk.ReadOnly());
    EXPECT_EQ(Start(data), failed("File access denied"));
    EXPECT_TRUE(fs::is_empty(data));

    // A data folder the user may not write to, on a disk with room.
    const std::string locked = Full("locked/velmora");
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0555);
    EXPECT_EQ(RunAsNobody([&] { return Start(locked + "/"); }), failed("File access denied"));
    EXPECT_TRUE(fs::is_empty(locked));
    ::chmod(locked.c_str(), 0755);
    EXPECT_EQ(ReadBytes(Full("old/servers.ini")), servers);
    EXPECT_EQ(ReadBytes(Full("old/dbnames.ini")), kDbNames);

    // With the right to write, the next start copies.
    EXPECT_EQ(Start(locked + "/"), "true | items " + items + " / true | items 1 [demo]");
    EXPECT_EQ(ReadBytes(locked + "/servers.ini"), servers);
    EXPECT_EQ(ReadBytes(locked + "/dbnames.ini"), kDbNames);
}

} // namespace
