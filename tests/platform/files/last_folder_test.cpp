// The folder the file dialogs start in next time: what is read back, and a
// write on a full disk or into a read-only folder keeps the old one.
#include "platform/files/last_folder.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exceptions.h"
#include "platform/files/file_test_support.h"

namespace fs = std::filesystem;

namespace {

class LastFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velmora-folder-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
    }
    void TearDown() override
    {
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // The failure's message, or "written".
    static std::string Write(const std::string& path, const std::string& folder)
    {
        try {
            WriteLastFolder(path, folder);
        } catch (const EInOutError& e) {
            return e.Message();
        }
        return "written";
    }
    std::string dir_;
};

TEST_F(LastFolderTest, ReadsBackAFolderThatIsThereAndNothingElse)
{
    fs::create_directories(Path("queries"));
    WriteBytes(Path("plain"), "x");
    // clang-format off
    const struct {
        const char* name;
        std::string content; // nullptr-like "-": no file
        std::string read;
    } cases[] = {
        {"no file", "-", ""},
        {"a folder", Path("queries"), Path("queries")},
        {"a folder that went", Path("gone"), ""},
        {"a file, not a folder", Path("plain"), ""},
        {"relative", "queries", ""},
        {"empty", "", ""},
        {"longer than any path", "/" + std::string(5000, 'a'), ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Path("last_folder"));
        if (c.content != "-") WriteBytes(Path("last_folder"), c.content);
        EXPECT_EQ(ReadLastFolder(Path("last_folder")), c.read);
    }
    // Written into a settings folder that is not there yet.
    const std::string kept = Path("config/velmora/last_folder");
    EXPECT_EQ(Write(kept, Path("queries")), "written");
    EXPECT_EQ(ReadBytes(kept), Path("queries"));
    EXPECT_EQ(ReadLastFolder(kept), Path("queries"));
}

TEST_F(LastFolderTest, AFailedWriteKeepsTheOldFolder)
{
    SmallDisk disk(Path("disk"));
    if (!disk.Mounted()) GTEST_SKIP() << disk.SkipReason();
    const std::string kept = disk.Path("last_folder");
    WriteBytes(kept, "/old/folder");
    const std::string longer = "/a/much/longer/folder/" + std::string(6000, 'n');
    ASSERT_TRUE(disk.Fill());
    EXPECT_EQ(Write(kept, longer), "Disk full");
    EXPECT_EQ(ReadBytes(kept), "/old/folder");
    EXPECT_EQ(disk.Files(), std::vector<std::string>{"last_folder"}); // no temporary left

    ASSERT_TRUE(disk.ReadOnly());
    EXPECT_EQ(Write(kept, "/new"), "File access denied");
    EXPECT_EQ(ReadBytes(kept), "/old/folder");

    // A folder of the user's that only its mode keeps from being written.
    fs::create_directories(Path("config"));
    WriteBytes(Path("config/last_folder"), "/old/folder");
    ::chmod(Path("config/last_folder").c_str(), 0444);
    ::chmod(Path("config").c_str(), 0555);
    EXPECT_EQ(RunAsNobody([&] { return Write(Path("config/last_folder"), "/new"); }), "File access denied");
    EXPECT_EQ(ReadBytes(Path("config/last_folder")), "/old/folder");
}

} // namespace
