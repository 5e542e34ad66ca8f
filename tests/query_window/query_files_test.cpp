// Query text and query files: the file format, the window's states, the
// close questions, and failures that must not lose what is on disk.
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSessionManager>
#include <QTextCursor>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "platform/exceptions.h"
#include "platform/files/file_test_support.h"
#include "query_window/query_file.h"
#include "support/window_fixture.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The closing test and the session test both compare against this exact wording, so a change of
// the window's question needs changing here only.
const std::string kQuestion = "Do you want to save the changes you made to query ?";

fs::path MakeTempDir()
{
    // Must be a writable string: mkdtemp replaces the six X in place, and the finished name is
    // then returned from the same buffer.
    std::string tmpl = (fs::temp_directory_path() / "queryfiles_XXXXXX").string();
    // On failure the result is an empty path, which SetUp turns into a fatal failure.
    if (!::mkdtemp(tmpl.data())) return {};
    ::chmod(tmpl.c_str(), 0755); // the user nobody must reach the files
    return tmpl;
}

// The failure's report text, or "none".
template <class Op>
std::string Failure(Op op)
{
    // Only Exception and classes derived from it become text; any other type passes on to the
    // caller.
    try {
        op();
    } catch (const Exception& e) {
        // This is the bare exception text. The window's own reports end in a full stop, this does
        // not, so the expected texts of the tests that call WriteQueryFile directly have none.
        return e.ClassName() + ": " + e.Message();
    }
    return "none";
}

// Gives each test a window from the base class and a temporary folder of its own, so that files
// left by one test cannot change the outcome of another.
class QueryFilesTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        dir_ = MakeTempDir();
        // A fatal failure here keeps the test body from running. With an empty dir_, Path("q.sql")
        // would be plain "q.sql" and the test would write into the working directory.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override
    {
        // A test may have changed the folder's mode. The owner needs read, write and search rights
        // on it for remove_all to list and delete what is inside; add leaves the other bits alone.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
        WindowTest::TearDown();
    }
    // The name must be relative: joining an absolute path would drop dir_ and lead outside the
    // temporary folder.
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // Types at the end of the text, as a user would after clicking there.
    void Type(const QString& text)
    {
        // insertPlainText works at the cursor and replaces a selection. Moving to the end first
        // drops any selection and makes the text an addition, wherever loading left the cursor.
        form().memVarSel->moveCursor(QTextCursor::End);
        form().memVarSel->insertPlainText(text);
    }
    std::string Name() { return form().QueryFileName(); }
    bool SaveEnabled() { return form().bSaveQry->isEnabled(); }
    // Messages shown since the last call.
    std::vector<std::string> NewMessages()
    {
        // The texts are copied before Clear empties the record, so each call reports just what
        // came after the one before it.
        auto texts = dialogs->MessageTexts();
        dialogs->Clear();
        return texts;
    }

    fs::path dir_;
};

// Loading turns each line break into CR LF, and saving writes that form, so the saved file is
// compared with the editor's text and not with the input. In "a\n\rb" the LF and the CR count as
// two breaks, which gives "a\r\n\r\nb".
TEST_F(QueryFilesTest, FileFormatRoundTrips)
{
    struct Case {
        const char* name;
        // A std::string, so that a NUL inside counts as content. The case with one needs the s
        // suffix on its literals; without it the text would end at the NUL.
        std::string file;   // bytes on disk
        std::string editor; // the editor's text once loaded
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"CR LF stays", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"LF only", "a\nb\n", "a\r\nb\r\n"},
        {"CR only", "a\rb", "a\r\nb"},
        {"LF CR gives an empty line", "a\n\rb\n\rc", "a\r\n\r\nb\r\n\r\nc"},
        {"nothing added at the end", "select 1", "select 1"},
        {"NUL and bytes that are not UTF-8", "a\0b\xc0\xe9\xff z\r\n\xd0\x9f"s, "a\0b\xc0\xe9\xff z\r\n\xd0\x9f"s},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(Path("in.sql"), c.file);
        dialogs->AnswerFile(Path("in.sql"));
        form().bOpenQryClick();
        EXPECT_EQ(form().EditorText(), c.editor);
        EXPECT_EQ(Name(), Path("in.sql"));
        // Saving writes the editor's text back, byte for byte.
        dialogs->AnswerFile(Path("out.sql"));
        // From the second case on out.sql already exists, so this also shows that a save leaves
        // nothing of a longer earlier content behind.
        form().bSaveQryAsClick();
        EXPECT_EQ(ReadBytes(Path("out.sql")), c.editor);
    }
    EXPECT_TRUE(NewMessages().empty());
}

// The steps run in order on one window, each starting from the state the one before it left. A
// step added or moved changes what the later ones must expect.
TEST_F(QueryFilesTest, StatesFollowTheHandlers)
{
    // Gives the query a statement to lose; the check at the end that it is empty would otherwise
    // prove nothing.
    DM1->qryVarSel.SetSQL("select 1");
    fs::create_directory(Path("folder.sql"));
    struct Step {
        const char* name;
        std::function<void()> act;
        std::string queryFile;
        // On only while the query has a file name and its text has changed since the last load or
        // save. A failed or cancelled Save As leaves it on; a cancelled Open drops the name and so
        // turns it off.
        bool saveEnabled;
        std::vector<std::string> messages;
    };
    // clang-format off
    const std::vector<Step> steps = {
        {"start", [] {}, "", false, {}},
        {"typing, unnamed", [&] { Type("select 1"); }, "", false, {}},
        {"Save with no name does nothing", [&] { form().bSaveQryClick(); }, "", false, {}},
        {"Save As cancelled", [&] { dialogs->AnswerFile(std::nullopt); form().bSaveQryAsClick(); }, "", false, {}},
        {"Save As, no extension typed", [&] { dialogs->AnswerFile(Path("q")); form().bSaveQryAsClick(); },
         Path("q.sql"), false, {}},
        {"typing, named", [&] { Type(" from t"); }, Path("q.sql"), true, {}},
        {"Save", [&] { form().bSaveQryClick(); }, Path("q.sql"), false, {}},
        {"typing again", [&] { Type(";"); }, Path("q.sql"), true, {}},
        {"Save As to a folder fails",
         [&] { dialogs->AnswerFile(Path("folder.sql")); form().bSaveQryAsClick(); }, Path("q.sql"), true,
         {"EFCreateError: Cannot create file " + Path("folder.sql") + "."}},
        {"Save As cancelled keeps the flag", [&] { dialogs->AnswerFile(std::nullopt); form().bSaveQryAsClick(); },
         Path("q.sql"), true, {}},
        {"Open confirmed", [&] { dialogs->AnswerFile(Path("q.sql")); form().bOpenQryClick(); }, Path("q.sql"),
         false, {}},
        {"Open cancelled", [&] { dialogs->AnswerFile(std::nullopt); form().bOpenQryClick(); }, "", false, {}},
        {"typing, unnamed again", [&] { Type("x"); }, "", false, {}},
        {"Open of a missing file",
         [&] { dialogs->AnswerFile(Path("missing.sql")); form().bOpenQryClick(); }, "", false,
         {"EFOpenError: Cannot open file " + Path("missing.sql") + "."}},
        {"New", [&] { Type("y"); form().bNewQryClick(); }, "", false, {}},
    };
    // clang-format on
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.act();
        EXPECT_EQ(Name(), s.queryFile);
        EXPECT_EQ(SaveEnabled(), s.saveEnabled);
        EXPECT_EQ(NewMessages(), s.messages);
    }
    // "select 1" came from Save As and " from t" from Save. The ";" typed later never reached the
    // disk: both Save As attempts after it came to nothing, and Open then read the file again.
    EXPECT_EQ(ReadBytes(Path("q.sql")), "select 1 from t");
    EXPECT_TRUE(form().EditorText().empty());
    EXPECT_TRUE(DM1->qryVarSel.SQL().empty());
}

TEST_F(QueryFilesTest, SavingAnEmptyEditorCreatesAnEmptyFile)
{
    dialogs->AnswerFile(Path("empty.sql"));
    form().bSaveQryAsClick();
    // Asserted first because file_size throws for a missing file.
    ASSERT_TRUE(fs::is_regular_file(Path("empty.sql")));
    EXPECT_EQ(fs::file_size(Path("empty.sql")), 0u);
}

// Each case sets up a text, queues the answers, presses Close and then sorts the dialogs shown
// into questions, file dialogs and error reports.
TEST_F(QueryFilesTest, ClosingAsksOnceAndSavesAsAnswered)
{
    WriteBytes(Path("named.sql"), "old");
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::vector<MsgResult> answers;
        int questions;
        int fileDialogs;
        // The file carries over from case to case. The Yes that saves turns "old" into "old new";
        // the last case loads that, adds another " new" and discards it with the cancelled Open,
        // so "old new" is still right. Empty means the content is not compared.
        std::string namedFile; // named.sql afterwards
        bool closes = true;
    };
    auto openNamed = [&] {
        dialogs->AnswerFile(Path("named.sql"));
        form().bOpenQryClick();
        Type(" new");
    };
    // clang-format off
    const std::vector<Case> cases = {
        // A Yes whose save did not happen keeps the window and its text.
        {"unnamed with text, Yes, Save As cancelled", [&] { Type("select 1"); }, {MsgResult::Yes}, 1, 1, "old", false},
        {"unnamed with text, Yes, Save As fails",
         [&] {
             Type("select 1");
             // A folder in the place of the file chosen makes the save fail whatever rights the
             // test's user has.
             fs::create_directories(Path("folder.sql"));
             dialogs->AnswerFile(Path("folder.sql"));
         }, {MsgResult::Yes}, 1, 1, "old", false},
        {"named and changed, Yes, the save fails",
         [&] { openNamed(); fs::remove(Path("named.sql")); fs::create_directory(Path("named.sql")); },
         {MsgResult::Yes}, 1, 0, "", false},
        {"unnamed with blanks only", [&] { Type(" \n\t"); }, {}, 0, 0, "old"},
        {"named and changed, No", openNamed, {MsgResult::No}, 1, 0, "old"},
        {"named and changed, Yes saves without a dialog", openNamed, {MsgResult::Yes}, 1, 0, "old new"},
        {"changed, then a cancelled Open",
         [&] { openNamed(); dialogs->AnswerFile(std::nullopt); form().bOpenQryClick(); }, {}, 0, 0, "old new"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the text and name that a case whose window stayed open left behind; show then
        // brings back a window that the previous case closed.
        form().bNewQryClick();
        form().show();
        c.setup();
        // Comes after the setup, so that the Open dialogs used there are not counted among those
        // of the close.
        dialogs->Clear();
        for (auto a : c.answers) dialogs->AnswerMessage(a);
        const std::string text = form().EditorText();
        form().sbCloseClick(); // the Close button, which also ends the program

        EXPECT_EQ(form().isVisible(), !c.closes);
        if (!c.closes) {
            EXPECT_EQ(form().EditorText(), text);
        }
        // The failed-save case put a folder in the place of named.sql. It must become a file with
        // "old" again before the later cases open it.
        if (fs::is_directory(Path("named.sql"))) {
            fs::remove(Path("named.sql"));
            WriteBytes(Path("named.sql"), "old");
        }
        int questions = 0, fileDialogs = 0;
        for (const auto& s : dialogs->shown) {
            if (s.kind == ScriptedDialogs::Shown::Kind::FileDialog) {
                ++fileDialogs;
                // Closing may bring up the Save As dialog and no other file dialog.
                EXPECT_EQ(s.dialogName, "SaveDialog1");
            } else if (s.caption == "Error") {
                // An error report is allowed only for a save that failed; it does not count as a
                // question.
                EXPECT_TRUE(s.text.starts_with("EFCreateError: Cannot create file ")) << s.text;
            } else {
                ++questions;
                EXPECT_EQ(s.text, kQuestion);
                EXPECT_EQ(s.caption, "Velmora");
                EXPECT_EQ(s.icon, MsgIcon::Question);
                EXPECT_EQ(s.buttons, MsgButtons::YesNo);
            }
        }
        EXPECT_EQ(questions, c.questions);
        EXPECT_EQ(fileDialogs, c.fileDialogs);
        if (!c.namedFile.empty()) {
            EXPECT_EQ(ReadBytes(Path("named.sql")), c.namedFile);
        }
    }
}

TEST_F(QueryFilesTest, OpenFailuresLeaveAnEmptyUnnamedQuery)
{
    // Mode 0200 lets the owner write and gives nobody any right to read. Root would read it all
    // the same, which is why the cases run through RunAsNobody.
    WriteBytes(Path("secret.sql"), "select 1");
    ::chmod(Path("secret.sql").c_str(), 0200);
    fs::create_directory(Path("folder.sql"));
    // Larger than the editor takes; sparse, so it costs no disk.
    {
        // Creates the file empty and closes it at once; resize_file needs a file that exists.
        std::ofstream(Path("huge.sql"));
    }
    // One byte over the limit, the smallest size that must be refused.
    fs::resize_file(Path("huge.sql"), kEditorCapacity + 1);

    struct Case {
        std::string path;
        std::string report;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {Path("missing.sql"), "EFOpenError: Cannot open file " + Path("missing.sql") + "."},
        {Path("folder.sql"), "EFOpenError: Cannot open file " + Path("folder.sql") + "."},
        {Path("secret.sql"), "EFOpenError: Cannot open file " + Path("secret.sql") + "."},
        {Path("huge.sql"), "EInvalidOperation: Text too large for the editor."},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The whole state is packed into one string, since that is what RunAsNobody hands back for
        // the comparison.
        const std::string outcome = RunAsNobody([&] {
            // Without a text beforehand, the empty editor expected below would not show that the
            // failed Open cleared it.
            form().SetEditorText("old text");
            dialogs->Clear();
            dialogs->AnswerFile(c.path);
            form().bOpenQryClick();
            const auto texts = dialogs->MessageTexts();
            // With no message or several, the count takes the place of the text, so that a
            // mismatch reads "2 messages", for instance.
            return (texts.size() == 1 ? texts[0] : std::to_string(texts.size()) + " messages") + " | editor [" +
                   form().EditorText() + "] | name [" + Name() + "] | save " + (SaveEnabled() ? "on" : "off");
        });
        EXPECT_EQ(outcome, c.report + " | editor [] | name [] | save off");
    }
}

TEST_F(QueryFilesTest, FailedSavesKeepTheOldContent)
{
    WriteBytes(Path("q.sql"), "old content");
    const std::string big(1 << 20, 'x');

    // The disk runs out part-way through the new content.
    EXPECT_EQ(RunInChild(
                  [] {
                      // Going past the file size limit raises SIGXFSZ, which by default ends the
                      // process. Ignored, it lets the write itself fail, as on a full disk.
                      std::signal(SIGXFSZ, SIG_IGN);
                      // The limit of 4096 bytes is far below the 1 MiB of new content, so the
                      // write breaks off after a start has been made.
                      const rlimit lim{4096, 4096};
                      return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
                  },
                  [&] { return Failure([&] { WriteQueryFile(Path("q.sql"), big); }); }),
              "EFCreateError: Cannot create file " + Path("q.sql"));
    EXPECT_EQ(ReadBytes(Path("q.sql")), "old content");
    // Exactly one entry, q.sql itself, may be in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a temporary file was left";

    // A read-only file is not replaced, although its folder would allow it.
    ::chmod(Path("q.sql").c_str(), 0444);
    ::chmod(dir_.c_str(), 0777);
    // Run as nobody because root passes over mode bits. The folder's 0777 would allow a new file
    // to be renamed over q.sql, so the refusal has to come from the file's own 0444.
    EXPECT_EQ(RunAsNobody([&] { return Failure([&] { WriteQueryFile(Path("q.sql"), "new"); }); }),
              "EFCreateError: Cannot create file " + Path("q.sql"));
    EXPECT_EQ(ReadBytes(Path("q.sql")), "old content");
}

TEST_F(QueryFilesTest, SavingKeepsTheFilesRightsAndPlace)
{
    WriteBytes(Path("q.sql"), "old");
    ::chmod(Path("q.sql").c_str(), 0640);
    // The target is relative and resolves in the link's own folder. Renaming a new file over
    // link.sql would replace the link and leave q.sql old, which the checks below would show.
    fs::create_symlink("q.sql", Path("link.sql"));
    WriteQueryFile(Path("link.sql"), "through the link");
    EXPECT_TRUE(fs::is_symlink(Path("link.sql")));
    EXPECT_EQ(ReadBytes(Path("q.sql")), "through the link");
    EXPECT_EQ(fs::status(Path("q.sql")).permissions(), fs::perms(0640));

    // A folder that cannot take a temporary file: the file is written in
    // place, and ends where the new text ends.
    fs::create_directory(Path("locked"));
    // Longer than the new text on purpose: written in place without cutting the end, the file
    // would read "new and longer".
    WriteBytes(Path("locked/mine.sql"), "old and longer");
    ::chmod(Path("locked").c_str(), 0555);
    EXPECT_EQ(RunAsNobody([&] { return Failure([&] { WriteQueryFile(Path("locked/mine.sql"), "new"); }); }), "none");
    EXPECT_EQ(ReadBytes(Path("locked/mine.sql")), "new");
    ::chmod(Path("locked").c_str(), 0755);
}

// What the user meets when the disk is full or read-only: the report, the
// old file byte for byte, Save still enabled. With the folder closed to new
// files the file is written in place, but only once the space is reserved.
TEST_F(QueryFilesTest, SaveOnAFullOrReadOnlyDiskKeepsTheOldFile)
{
    // The test needs a small file system of its own to fill up; where none can be mounted it is
    // skipped.
    SmallDisk disk(Path("disk"));
    if (!disk.Mounted()) GTEST_SKIP() << disk.SkipReason();
    std::string old;
    for (int i = 0; old.size() < 11890; ++i) old += "select " + std::to_string(i) + " from t\r\n";
    // The loop stops at or just past 11890 bytes; this cuts the text to exactly that size.
    old.resize(11890);
    fs::create_directory(disk.Path("locked"));
    WriteBytes(disk.Path("query.sql"), old);
    WriteBytes(disk.Path("locked/query.sql"), old);
    ::chmod(disk.Path("locked").c_str(), 0555);

    struct Case {
        const char* name;
        std::string file;
        // Brings the disk into the state the case needs, building on the case before. The two that
        // only return true rely on it being nearly full or read-only already, so the order of the
        // cases matters.
        std::function<bool()> prepare;
        // The folder's mode 0555 keeps out only a user other than root.
        bool asNobody = false;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"full", "query.sql", [&] { return disk.Fill(); }},
        {"one page free", "query.sql", [&] { return fs::remove(disk.Path(SmallDisk::kFiller)) && disk.Fill(1); }},
        {"folder closed to new files, full", "locked/query.sql", [] { return true; }, true},
        {"read-only", "query.sql", [&] { return disk.ReadOnly(); }},
        {"read-only, folder closed", "locked/query.sql", [] { return true; }, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.prepare());
        const std::string path = disk.Path(c.file);
        auto save = [&] {
            dialogs->Clear();
            dialogs->AnswerFile(path);
            form().bOpenQryClick();
            // Adds over 8000 bytes to the 11890 loaded, so the new text cannot fit in the room
            // that is left.
            Type("-- one more line, longer than the page that is left\n" + QString(8000, 'x'));
            form().bSaveQryClick();
            const auto texts = dialogs->MessageTexts();
            return (texts.size() == 1 ? texts[0] : std::to_string(texts.size()) + " messages") + " | save " +
                   (SaveEnabled() ? "on" : "off") + " | name " + Name();
        };
        EXPECT_EQ(c.asNobody ? RunAsNobody(save) : save(),
                  "EFCreateError: Cannot create file " + path + ". | save on | name " + path);
        EXPECT_EQ(ReadBytes(path), old) << "the old bytes were touched";
        // The list must hold nothing new: a temporary file left by the failed save would appear
        // here.
        EXPECT_EQ(disk.Files(), (std::vector<std::string>{"locked", "query.sql"}));
        // Checked in every case, since space reserved for a write in place could leave the file
        // longer than before.
        EXPECT_EQ(fs::file_size(disk.Path("locked/query.sql")), old.size());
    }
}

// A FIFO would block the window for good: neither Open nor Save opens one in
// a way that waits for its other end, and each reports its usual failure.
TEST_F(QueryFilesTest, NonRegularFilesAreRefusedAtOnce)
{
    // Nothing ever opens the other end, so a plain blocking open would hang the test here.
    ASSERT_EQ(::mkfifo(Path("pipe.sql").c_str(), 0644), 0);
    // Reading /dev/zero never reaches an end, so a load that did not refuse it would not finish.
    fs::create_symlink("/dev/zero", Path("device.sql"));
    // The two links point at each other: the names exist, but opening either fails.
    fs::create_symlink("loop2.sql", Path("loop1.sql"));
    fs::create_symlink("loop1.sql", Path("loop2.sql"));
    for (const std::string& path : {Path("pipe.sql"), Path("device.sql"), Path("loop1.sql")}) {
        SCOPED_TRACE(path);
        dialogs->Clear();
        dialogs->AnswerFile(path);
        form().bOpenQryClick();
        EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"EFOpenError: Cannot open file " + path + "."});
        form().SetEditorText("select 1");
        dialogs->Clear();
        dialogs->AnswerFile(path);
        form().bSaveQryAsClick();
        EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"EFCreateError: Cannot create file " + path + "."});
        // The name must stay empty; a failed Save As does not take over the path chosen.
        EXPECT_EQ(Name(), "");
    }
    // A save that renamed a regular file over the pipe would have destroyed it.
    EXPECT_TRUE(fs::is_fifo(Path("pipe.sql")));
}

TEST_F(QueryFilesTest, SessionEndLeavesTheClosingToTheSession)
{
    // The signal needs a session manager as its argument, so the application's own is borrowed.
    auto* manager = qApp->findChild<QSessionManager*>();
    ASSERT_NE(manager, nullptr);
    form().show();
    DM1->qryVarSel.SetSQL("select 1");
    Type("unsaved");
    dialogs->Clear();
    emit qApp->commitDataRequest(*manager);
    // Without interaction granted (as here) nothing may be asked; with it the
    // question comes from the same close-query handler as in a normal close.
    const auto asked = dialogs->MessageTexts().size();
    EXPECT_EQ(asked, manager->allowsInteraction() ? 1u : 0u);
    form().close();
    EXPECT_EQ(dialogs->MessageTexts().size(), asked) << "asked again when the session closed the window";
    // A close by the session leaves the query's statement alone, whereas the normal close at the
    // end of this test empties it.
    EXPECT_EQ(DM1->qryVarSel.SQL(), "select 1");

    // The session's end was called off and the text changed: closing asks again.
    form().show();
    emit qApp->commitDataRequest(*manager);
    // Must come after the signal: it is the change made since then that brings the question back.
    Type(" more");
    dialogs->Clear();
    form().close();
    EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{kQuestion});
    EXPECT_TRUE(DM1->qryVarSel.SQL().empty());
}

TEST_F(QueryFilesTest, FileDialogsStartInTheQueryFilesFolderElseInTheLastOneChosen)
{
    // Keeps the remembered folder inside the temporary one, so the test neither reads nor changes
    // the settings of the user running it.
    const ScopedEnv config("XDG_CONFIG_HOME", Path("config"));
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    WriteBytes(Path("a/one.sql"), "select 1");
    // Looks at the dialog shown last, so one must have been shown since the record was last
    // cleared; NewMessages clears it too.
    const auto startedIn = [&] { return dialogs->shown.back().initialDir; };

    dialogs->AnswerFile(Path("a/one.sql"));
    form().bOpenQryClick();
    EXPECT_EQ(startedIn(), ""); // none chosen yet: the dialog's own start
    dialogs->AnswerFile(Path("b/two.sql"));
    form().bSaveQryAsClick();
    EXPECT_EQ(startedIn(), Path("a"));
    // Open starts where the text it clears was, although it clears the name first.
    dialogs->AnswerFile(std::nullopt);
    form().bOpenQryClick();
    EXPECT_EQ(startedIn(), Path("b"));
    // Without a query file, in the folder last chosen in, also in the next run.
    dialogs->AnswerFile(std::nullopt);
    form().bSaveQryAsClick();
    EXPECT_EQ(startedIn(), Path("b"));
    // The file holds the bare path, with no line break after it.
    EXPECT_EQ(ReadBytes(Path("config/velmora/last_folder")), Path("b"));
    {
        // A second window stands for the next start of the program: it has no query file, so its
        // folder can only be the remembered one.
        TfrmQuery nextRun;
        dialogs->AnswerFile(std::nullopt);
        nextRun.bSaveQryAsClick();
        EXPECT_EQ(startedIn(), Path("b"));
    }
    EXPECT_EQ(NewMessages(), std::vector<std::string>{});

    // Where the folder cannot be kept (the settings' place is a file), the
    // file chosen is opened all the same, without a report.
    const ScopedEnv unusable("XDG_CONFIG_HOME", Path("a/one.sql"));
    dialogs->AnswerFile(Path("a/one.sql"));
    form().bOpenQryClick();
    EXPECT_EQ(NewMessages(), std::vector<std::string>{});
    EXPECT_EQ(Name(), Path("a/one.sql"));
    EXPECT_EQ(form().EditorText(), "select 1");
    dialogs->AnswerFile(std::nullopt);
    form().bSaveQryAsClick();
    // This is the folder of the open query file, so it holds although nothing could be remembered.
    EXPECT_EQ(startedIn(), Path("a"));
}

} // namespace
