// The SQL editor in the window: colours that show the parameter rule, Find
// and Replace, zoom, and clearing that Ctrl+Z takes back. No server.
#include <QLineEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextLayout>
#include <QWheelEvent>
#include <QtTest/QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "platform/db/db.h"
#include "platform/widgets/dbgrid.h"
#include "query_window/sql_highlighter.h"
#include "support/window_fixture.h"

namespace {

using Kind = TSqlHighlighter::Kind;

class SqlEditorTest : public WindowTest {
protected:
    TSqlEditor& editor() { return *form().memVarSel; }
    void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), mods);
    }
    // The pieces of the text that carry the format of kind, in order.
    std::vector<QString> Shown(Kind kind)
    {
        const QTextCharFormat want = TSqlHighlighter::FormatOf(kind);
        std::vector<QString> out;
        for (QTextBlock b = editor().document()->begin(); b.isValid(); b = b.next())
            for (const QTextLayout::FormatRange& r : b.layout()->formats())
                if (r.format == want) out.push_back(b.text().mid(r.start, r.length));
        return out;
    }
    QString Text() { return editor().toPlainText(); }
};

TEST_F(SqlEditorTest, MarkersShowWhereTheQueryWillTakeThem)
{
    // clang-format off
    const struct {
        const char* sql;
        std::vector<QString> markers;
    } cases[] = {
        {"SELECT * FROM t WHERE id = :id", {":id"}},
        // a marker in a comment stops the statement all the same
        {"SELECT 1 -- for :who\nFROM t", {":who"}},
        {"/* :a\n  :b */ SELECT 2", {":a", ":b"}},
        {"WHERE a = ':no' AND b = ::no", {}},
        // an apostrophe in a comment opens a quote for the rule: no marker behind it
        {"-- don't\nWHERE x = :x\nAND y = 'it'' :y", {":y"}},
        // a marker whose name opens a quote runs on over the line end
        {"WHERE :a'b\nc' AND :d", {":a'b", "c'", ":d"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        form().SetEditorText(c.sql);
        EXPECT_EQ(Shown(Kind::Parameter), c.markers);
        // the query's own scan finds as many (a marker over two lines counts once)
        std::size_t lines = 0;
        for (const QString& m : c.markers) lines += m.startsWith(u':') ? 1 : 0;
        EXPECT_EQ(ScanParams(c.sql).params.size(), lines);
    }
    form().SetEditorText("SELECT 'text', 42 -- note\nFROM t /* more */");
    EXPECT_EQ(Shown(Kind::Keyword), (std::vector<QString>{"SELECT", "FROM"}));
    EXPECT_EQ(Shown(Kind::String), (std::vector<QString>{"'text'"}));
    EXPECT_EQ(Shown(Kind::Number), (std::vector<QString>{"42"}));
    EXPECT_EQ(Shown(Kind::Comment), (std::vector<QString>{"-- note", "/* more */"}));
    EXPECT_EQ(editor().font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());

    // A text of megabytes comes in plain, and the next short one in colours again.
    form().SetEditorText("WHERE a = :a " + std::string(2 << 20, 'x'));
    EXPECT_TRUE(Shown(Kind::Parameter).empty());
    form().SetEditorText("WHERE a = :a");
    EXPECT_EQ(Shown(Kind::Parameter), std::vector<QString>{":a"});
}

TEST_F(SqlEditorTest, NewAndOpenClearAsOneEditThatCtrlZTakesBack)
{
    ShowActive();
    form().SetEditorText("SELECT 1\r\nFROM t");
    editor().setFocus();
    Key(Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(&editor(), " x");
    form().bNewQryClick();
    EXPECT_EQ(Text(), "");
    Key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Text(), "SELECT 1\nFROM t x");
    // Open clears before its dialog; cancelled, the text is still one Ctrl+Z away.
    form().bOpenQryClick();
    EXPECT_EQ(Text(), "");
    Key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Text(), "SELECT 1\nFROM t x");
    EXPECT_FALSE(form().bSaveQry->isEnabled()); // still an unnamed query
    Key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Text(), "SELECT 1\nFROM t");
}

// The bar takes a strip above the text, which moves down and comes back.
TEST_F(SqlEditorTest, TheFindBarNeverCoversTheText)
{
    ShowActive();
    form().SetEditorText("select a from t");
    const QRect before = editor().viewport()->geometry();
    for (bool withReplace : {false, true}) {
        SCOPED_TRACE(withReplace);
        editor().ShowFind(withReplace);
        const QRect bar = editor().FindBar()->geometry();
        EXPECT_EQ(editor().viewport()->geometry().top(), bar.bottom() + 1);
        EXPECT_EQ(bar.top(), before.top());
        EXPECT_EQ(editor().viewport()->geometry().bottom(), before.bottom());
        const QRect firstLine = editor().cursorRect(QTextCursor(editor().document()));
        EXPECT_GE(editor().viewport()->mapTo(&editor(), firstLine.topLeft()).y(), bar.bottom());
        editor().HideFind();
        EXPECT_EQ(editor().viewport()->geometry(), before);
    }
}

// What this process holds in memory now, in bytes.
long ResidentBytes()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
    return 0;
}

TEST_F(SqlEditorTest, OpensOfALargeFileKeepAFewCopiesAndTheTextLastClearedUndoable)
{
    ShowActive();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("velmora-undo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Small scripts keep their whole history: back through two Opens.
    for (const char* name : {"a", "b"}) {
        std::ofstream(dir / name, std::ios::binary) << "SELECT '" << name << "'";
        dialogs->AnswerFile((dir / name).string());
        form().bOpenQryClick();
    }
    for (int i = 0; i < 2; ++i) Key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Text(), "SELECT 'a'");

    // Each line of a large one differs, as a script's lines do; its LF line
    // ends are one character each in the editor too.
    const auto script = [&](const char* name, qsizetype characters) {
        std::string text;
        for (int i = 0; text.size() <= std::size_t(characters); ++i)
            text += "SELECT col" + std::to_string(i) + ", 'text', 42 FROM t\n";
        std::ofstream(dir / name, std::ios::binary) << text;
        return text;
    };
    const auto open = [&](const char* name) {
        dialogs->AnswerFile((dir / name).string());
        form().bOpenQryClick();
    };
    const auto undoneTwice = [&](const std::string& text) {
        Key(Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(Text(), "");
        Key(Qt::Key_Z, Qt::ControlModifier);
        EXPECT_TRUE(Text() == QString::fromStdString(text));
        EXPECT_FALSE(editor().document()->isUndoAvailable()); // nothing older
    };
    // Once the history holds what it keeps, more Opens hold no more than the
    // allocator's slack (a few UTF-16 copies at most): each used to keep its
    // text over ten times (UTF-16, the steps of its lines).
    const std::string half = script("half.sql", TSqlEditor::kClearedCharactersKept / 2);
    for (int i = 0; i < 3; ++i) open("half.sql");
    const long before = ResidentBytes();
    for (int i = 0; i < 10; ++i) open("half.sql");
#if !defined(__SANITIZE_ADDRESS__) // whose quarantine keeps freed blocks resident
    EXPECT_LT(ResidentBytes() - before, 8 * static_cast<long>(half.size()));
#else
    (void)before;
#endif
    undoneTwice(half);
    // A text larger than all the history keeps is still one Ctrl+Z away.
    const std::string over = script("over.sql", TSqlEditor::kClearedCharactersKept);
    open("over.sql");
    open("over.sql");
    undoneTwice(over);
    std::filesystem::remove_all(dir);
}

TEST_F(SqlEditorTest, FindAndReplaceByKeys)
{
    ShowActive();
    form().SetEditorText("select a from t\r\nselect b from u");
    editor().setFocus();
    Key(Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(editor().FindBar()->isVisible());
    EXPECT_FALSE(editor().ReplaceText()->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), editor().FindText());
    QTest::keyClicks(editor().FindText(), "FROM");
    Key(Qt::Key_Return);
    EXPECT_EQ(editor().textCursor().selectionStart(), 9);
    Key(Qt::Key_F3);
    EXPECT_EQ(editor().textCursor().selectionStart(), 25);
    Key(Qt::Key_F3); // round the end
    EXPECT_EQ(editor().textCursor().selectionStart(), 9);
    Key(Qt::Key_F3, Qt::ShiftModifier); // and back round the start
    EXPECT_EQ(editor().textCursor().selectionStart(), 25);
    Key(Qt::Key_Return, Qt::ShiftModifier); // in the field too
    EXPECT_EQ(editor().textCursor().selectionStart(), 9);
    editor().FindText()->setText("nowhere");
    EXPECT_FALSE(editor().FindNext());
    EXPECT_EQ(editor().textCursor().selectionStart(), 9); // where it was
    Key(Qt::Key_Escape);
    EXPECT_FALSE(editor().FindBar()->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), &editor());

    Key(Qt::Key_H, Qt::ControlModifier);
    ASSERT_TRUE(editor().ReplaceText()->isVisible());
    editor().FindText()->setText("select");
    editor().ReplaceText()->setText("SELECT");
    editor().FindBar()->findChild<QPushButton*>("replaceAll")->click();
    EXPECT_EQ(Text(), "SELECT a from t\nSELECT b from u");
    editor().setFocus();
    Key(Qt::Key_Z, Qt::ControlModifier); // all of them at once
    EXPECT_EQ(Text(), "select a from t\nselect b from u");
}

TEST_F(SqlEditorTest, ZoomTakesEditorAndGridTogether)
{
    ShowActive();
    editor().setFocus();
    const QFontInfo editorAtStart(editor().font()), gridAtStart(form().dbgVarSel->font());
    Key(Qt::Key_Equal, Qt::ControlModifier);
    Key(Qt::Key_Plus, Qt::ControlModifier);
    EXPECT_EQ(form().ZoomSteps(), 2);
    EXPECT_GT(QFontInfo(editor().font()).pixelSize(), editorAtStart.pixelSize());
    EXPECT_GT(QFontInfo(form().dbgVarSel->font()).pixelSize(), gridAtStart.pixelSize());
    // Ctrl+wheel, over the grid and over the editor
    for (QWidget* w : {form().dbgVarSel->viewport(), editor().viewport()}) {
        QWheelEvent down(QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)), {}, QPoint(0, -240), Qt::NoButton,
                         Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &down);
    }
    EXPECT_EQ(form().ZoomSteps(), -2);
    // A fine wheel: parts of a notch add up to a step.
    for (int i = 0; i < 8; ++i) {
        QWheelEvent part(QPointF(5, 5), editor().viewport()->mapToGlobal(QPointF(5, 5)), {}, QPoint(0, -15),
                         Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(editor().viewport(), &part);
    }
    EXPECT_EQ(form().ZoomSteps(), -3);
    EXPECT_LT(QFontInfo(editor().font()).pixelSize(), editorAtStart.pixelSize());
    Key(Qt::Key_0, Qt::ControlModifier);
    EXPECT_EQ(form().ZoomSteps(), 0);
    EXPECT_EQ(QFontInfo(editor().font()).pixelSize(), editorAtStart.pixelSize());
    EXPECT_EQ(QFontInfo(form().dbgVarSel->font()).pixelSize(), gridAtStart.pixelSize());
}

} // namespace
