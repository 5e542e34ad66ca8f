#include "platform/files/user_dirs.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exceptions.h"
#include "platform/files/file_test_support.h"

namespace fs = std::filesystem;

namespace {

std::string Failure(const std::string& dir)
{
    try {
        MakeDirs(dir);
    } catch (const EInOutError& e) {
        return e.Message();
    }
    return "made";
}

TEST(UserDirsTest, XdgDirTakesAnAbsoluteVariableElseTheHomesFallback)
{
    ScopedEnv home("HOME", "/home/someone");
    struct Case {
        const char* value;
        std::string dir;
    };
    const std::vector<Case> cases = {
        {"/data", "/data"},
        {"data", "/home/someone/.local/share"}, // relative: ignored, as the rules say
        {"", "/home/someone/.local/share"},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.value);
        EXPECT_EQ(XdgDir("XDG_DATA_HOME", ".local/share"), c.dir) << c.value;
    }
    // Without a usable HOME, the account's own home folder.
    ScopedEnv relativeHome("HOME", "somewhere");
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(HomeDir(), pw->pw_dir);
}

TEST(UserDirsTest, MakeDirsMakesWhatIsMissingPrivateAndKeepsWhatIsThere)
{
    char tmpl[] = "/tmp/velmora-dirs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    ::chmod(root.c_str(), 0755);
    MakeDirs(root + "/a/b");
    for (const char* made : {"/a", "/a/b"}) {
        struct stat st {};
        ASSERT_EQ(::stat((root + made).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "an existing folder keeps its mode";
    WriteBytes(root + "/file", "x");
    EXPECT_EQ(Failure(root + "/file/c"), "Invalid filename"); // a file stands in the way
    EXPECT_EQ(ReadBytes(root + "/file"), "x");
    fs::remove_all(root);
}

// (A full tmpfs still takes a folder, which needs no page, so the full disk
// is met by the list file's creation, in the name-list tests.)
TEST(UserDirsTest, AReadOnlyDiskIsReportedAndGetsNoFolder)
{
    char tmpl[] = "/tmp/velmora-dirs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    {
        SmallDisk disk(root + "/disk");
        if (!disk.Mounted()) GTEST_SKIP() << disk.SkipReason();
        ASSERT_TRUE(disk.ReadOnly());
        EXPECT_EQ(Failure(disk.Path("share/velmora")), "File access denied");
        EXPECT_TRUE(disk.Files().empty());
    }
    fs::remove_all(root);
}

} // namespace
