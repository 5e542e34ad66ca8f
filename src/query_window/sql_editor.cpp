#include "query_window/sql_editor.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>

#include "query_window/sql_highlighter.h"

namespace {

QPushButton* BarButton(QWidget* bar, const char* name, const char* caption, const char* tip)
{
    // Some captions are symbols outside Latin-1, so they are decoded as UTF-8.
    auto* b = new QPushButton(QString::fromUtf8(caption), bar);
    b->setObjectName(QLatin1String(name));
    b->setToolTip(QString::fromLatin1(tip));
    // A click leaves the focus in the search field, where typing can go on.
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoDefault(false);
    return b;
}

} // namespace

TSqlEditor::TSqlEditor(QWidget* parent) : QPlainTextEdit(parent)
{
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    highlighter_ = new TSqlHighlighter(document());
    CreateFindBar();
    // The marked line is the error's until the text changes.
    connect(document(), &QTextDocument::contentsChanged, this, [this] { Unmark(); });
}

TSqlEditor::~TSqlEditor() = default;

void TSqlEditor::ReplaceAllUndoably(const QString& text)
{
    // Colouring costs about as much again as taking the text in: a script of
    // megabytes comes in plain.
    constexpr qsizetype kColouredCharacters = 2 << 20;
    const bool coloured = text.size() <= kColouredCharacters;
    const bool recolour = coloured && !highlighter_->document();
    if (!coloured) highlighter_->setDocument(nullptr);
    // The history holds the steps of every cleared text's lines, and the
    // document every character it was ever given: ten Opens of a 10 MB
    // file took 570 MB. Only a document set afresh lets both go, so the text
    // to clear now is set again first; it stays one Ctrl+Z away.
    const qsizetype clearing = document()->characterCount() - 1;
    if (clearing > 0 && clearedKept_ + clearing > kClearedCharactersKept) {
        const QSignalBlocker quiet(document()); // the text ends as it was
        document()->setPlainText(document()->toRawText());
        clearedKept_ = 0;
    }
    clearedKept_ += clearing;
    QTextCursor c(document());
    c.beginEditBlock();
    c.select(QTextCursor::Document);
    if (text.isEmpty())
        c.removeSelectedText();
    else
        c.insertText(text);
    c.endEditBlock();
    if (recolour) {
        highlighter_->setDocument(document());
        highlighter_->rehighlight(); // at once, not when the event loop gets to it
    }
    moveCursor(QTextCursor::Start);
}

bool TSqlEditor::MarkLine(int line)
{
    const QTextBlock block = document()->findBlockByNumber(line - 1);
    if (line < 1 || !block.isValid()) return false;
    QTextCursor c(block);
    setTextCursor(c);
    centerCursor();
    QTextEdit::ExtraSelection mark;
    mark.cursor = c;
    mark.format.setBackground(QColor(0xFF, 0xC8, 0xC8));
    // The cursor selects nothing, so without this property there would be no area to colour.
    mark.format.setProperty(QTextFormat::FullWidthSelection, true);
    // Extra selections are only painted over the text. They do not change the document, so setting
    // the mark does not trigger its own removal.
    setExtraSelections({mark});
    markedLine_ = line;
    return true;
}

void TSqlEditor::Unmark()
{
    // Runs on every change of the text, so it leaves at once when nothing is marked.
    if (!markedLine_) return;
    markedLine_ = 0;
    setExtraSelections({});
}

void TSqlEditor::resizeEvent(QResizeEvent* e)
{
    // The base class settles the viewport first; the bar is in no layout and is placed by hand
    // from the viewport's new geometry.
    QPlainTextEdit::resizeEvent(e);
    PlaceFindBar();
}

// ---------------------------------------------------------------- find and replace

void TSqlEditor::CreateFindBar()
{
    findBar_ = new QFrame(this);
    findBar_->setObjectName(QStringLiteral("findBar"));
    findBar_->setFrameShape(QFrame::StyledPanel);
    findBar_->setAutoFillBackground(true);
    auto* grid = new QGridLayout(findBar_);
    grid->setContentsMargins(3, 2, 3, 2);
    grid->setSpacing(2);
    findText_ = new QLineEdit(findBar_);
    findText_->setObjectName(QStringLiteral("findText"));
    findText_->setPlaceholderText(QStringLiteral("Find"));
    replaceText_ = new QLineEdit(findBar_);
    replaceText_->setObjectName(QStringLiteral("replaceText"));
    replaceText_->setPlaceholderText(QStringLiteral("Replace with"));
    auto* previous = BarButton(findBar_, "findPrevious", "\u25B2", "Find previous (Shift+F3)");
    auto* next = BarButton(findBar_, "findNext", "\u25BC", "Find next (F3)");
    auto* close = BarButton(findBar_, "findClose", "\u2715", "Close (Esc)");
    replaceButton_ = BarButton(findBar_, "replaceOne", "Replace", "Replace and find the next");
    replaceAllButton_ = BarButton(findBar_, "replaceAll", "All", "Replace all");
    grid->addWidget(findText_, 0, 0);
    grid->addWidget(previous, 0, 1);
    grid->addWidget(next, 0, 2);
    grid->addWidget(close, 0, 3);
    grid->addWidget(replaceText_, 1, 0);
    grid->addWidget(replaceButton_, 1, 1, 1, 2);
    grid->addWidget(replaceAllButton_, 1, 3);
    grid->setColumnStretch(0, 1); // the bar spans the editor: the fields take the room
    connect(previous, &QPushButton::clicked, this, [this] { FindNext(true); });
    connect(next, &QPushButton::clicked, this, [this] { FindNext(); });
    connect(close, &QPushButton::clicked, this, [this] { HideFind(); });
    connect(replaceButton_, &QPushButton::clicked, this, [this] { ReplaceOne(); });
    connect(replaceAllButton_, &QPushButton::clicked, this, [this] { ReplaceAll(); });
    findText_->installEventFilter(this);
    replaceText_->installEventFilter(this);
    findBar_->hide();
}

// The bar takes a strip above the text, which moves down for it: it never
// covers the text it searches.
void TSqlEditor::PlaceFindBar()
{
    if (!findBar_) return;
    const int height = findBar_->isVisible() ? findBar_->sizeHint().height() : 0;
    setViewportMargins(0, height, 0, 0);
    const QRect text = viewport()->geometry();
    findBar_->setGeometry(text.left(), text.top() - height, text.width(), height);
}

void TSqlEditor::ShowFind(bool withReplace)
{
    const QString selected = textCursor().selectedText();
    // A selection becomes the search text only within one line. The cursor reports line breaks as
    // paragraph separators, which a one-line field cannot hold; the previous search text then
    // stays.
    if (!selected.isEmpty() && !selected.contains(QChar::ParagraphSeparator)) findText_->setText(selected);
    for (QWidget* w : {static_cast<QWidget*>(replaceText_), static_cast<QWidget*>(replaceButton_),
                       static_cast<QWidget*>(replaceAllButton_)})
        w->setVisible(withReplace);
    findBar_->show();
    // Placed after the replace row is shown or hidden, because the bar's height depends on it.
    PlaceFindBar();
    findBar_->raise();
    findText_->setFocus();
    findText_->selectAll();
}

void TSqlEditor::HideFind()
{
    findBar_->hide();
    PlaceFindBar();
    setFocus();
}

bool TSqlEditor::FindNext(bool backward)
{
    const QString what = findText_->text();
    if (what.isEmpty()) return false;
    const QTextDocument::FindFlags flags = backward ? QTextDocument::FindBackward : QTextDocument::FindFlags();
    // The search goes on from the end of a selection, or from its start when going backward, so
    // repeated calls move from match to match. Without a case flag it ignores case.
    QTextCursor found = document()->find(what, textCursor(), flags);
    if (found.isNull()) { // around the end
        // The second try starts at the beginning of the document, or at its end when going
        // backward, and may come back to the very match it started from.
        QTextCursor from(document());
        if (backward) from.movePosition(QTextCursor::End);
        found = document()->find(what, from, flags);
    }
    QPalette p = findText_->palette();
    // Set on every search, so the field loses its red tint as soon as something is found.
    p.setColor(QPalette::Base, found.isNull() ? QColor(0xFF, 0xC8, 0xC8) : palette().color(QPalette::Base));
    findText_->setPalette(p);
    if (found.isNull()) return false;
    setTextCursor(found);
    return true;
}

bool TSqlEditor::ReplaceOne()
{
    QTextCursor c = textCursor();
    // Replaces only when the selection is the search text, compared without case like the search
    // itself. The first press therefore often just finds a match and the next one replaces it.
    if (c.hasSelection() && c.selectedText().compare(findText_->text(), Qt::CaseInsensitive) == 0) {
        c.insertText(replaceText_->text());
        setTextCursor(c);
    }
    return FindNext();
}

int TSqlEditor::ReplaceAll()
{
    const QString what = findText_->text();
    if (what.isEmpty()) return 0;
    int count = 0;
    QTextCursor edit(document());
    // One edit block makes all the replacements a single undo step.
    edit.beginEditBlock();
    // After the insertion the cursor stands behind the new text, so that text is not searched
    // again: replacing a with aa turns "a b a" into "aa b aa", counts 2 and ends.
    for (QTextCursor found = document()->find(what, 0); !found.isNull(); found = document()->find(what, found)) {
        found.insertText(replaceText_->text());
        ++count;
    }
    edit.endEditBlock();
    return count;
}

// ---------------------------------------------------------------- keys and completion

void TSqlEditor::keyPressEvent(QKeyEvent* e)
{
    if (auto* c = findChild<QCompleter*>(); c && c->popup()->isVisible()) {
        // the popup takes these
        switch (e->key()) {
        case Qt::Key_Enter:
        case Qt::Key_Return:
        case Qt::Key_Escape:
        case Qt::Key_Tab:
        case Qt::Key_Backtab: e->ignore(); return;
        default: break;
        }
    }
    if (e->key() == Qt::Key_Space && (e->modifiers() & Qt::ControlModifier)) {
        Complete();
        return;
    }
    if (e->key() == Qt::Key_Escape && findBar_->isVisible()) {
        HideFind();
        return;
    }
    QPlainTextEdit::keyPressEvent(e);
    NarrowCompletion();
}

// In the bar's fields: Esc closes it, Enter finds the next (Shift+Enter
// the one before) or replaces. Taken here: a key the field leaves would
// go on to the editor, which is the field's parent.
bool TSqlEditor::eventFilter(QObject* watched, QEvent* e)
{
    if (e->type() == QEvent::KeyPress && (watched == findText_ || watched == replaceText_)) {
        const auto* key = static_cast<QKeyEvent*>(e);
        switch (key->key()) {
        case Qt::Key_Escape: HideFind(); return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (watched == replaceText_)
                ReplaceOne();
            else
                FindNext((key->modifiers() & Qt::ShiftModifier) != 0);
            return true;
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        // A one-line field has no use for these, and passed on they would move the cursor in the
        // text behind the bar.
        case Qt::Key_PageDown: return true;
        default: break;
        }
    }
    return QPlainTextEdit::eventFilter(watched, e);
}
