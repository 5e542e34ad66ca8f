#pragma once
// The SQL editor (memVarSel): a plain-text editor in the system's
// fixed-pitch font with SQL colours, Find and Replace, the line of a server
// error marked, and clearing that Ctrl+Z takes back (its zoom is the
// window's, with the grid's).
#include <QPlainTextEdit>
#include <optional>

#include "query_window/sql_completion.h"

class QCompleter;
class QLineEdit;
class QFrame;
class QPushButton;
class TSqlHighlighter;

class TSqlEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TSqlEditor(QWidget* parent = nullptr);
    ~TSqlEditor() override;

    // The whole text replaced (or removed) as one edit, which Ctrl+Z takes
    // back. The texts cleared so are kept up to kClearedCharactersKept in
    // all: a clear that would go past drops the older undo history first.
    void ReplaceAllUndoably(const QString& text);
    static constexpr qsizetype kClearedCharactersKept = 8 << 20;

    // Moves the cursor to the start of the 1-based line and marks that line
    // until the next edit; false (nothing marked) when there is no such line.
    bool MarkLine(int line);
    int MarkedLine() const { return markedLine_; } // 0: none

    // Find and Replace: the bar above the text, which it never covers.
    void ShowFind(bool withReplace);
    void HideFind();
    bool FindNext(bool backward = false); // wraps around; false when not found
    bool ReplaceOne();                    // the found text, then the next
    int ReplaceAll();                     // as one edit; how many
    QLineEdit* FindText() const { return findText_; }
    QLineEdit* ReplaceText() const { return replaceText_; }
    QFrame* FindBar() const { return findBar_; }

    // Completion of names on Ctrl+Space, from the database's catalogue:
    // none until it came (Ctrl+Space then asks for it, and the list comes
    // with it if the cursor has not moved meanwhile).
    void SetCatalog(std::optional<TSqlCatalog> catalog);
    bool HasCatalog() const { return catalog_.has_value(); }

signals:
    // Ctrl+Space without a catalogue.
    void CatalogWanted();

protected:
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void CreateFindBar();
    void PlaceFindBar();
    void Unmark();
    void Complete();
    void NarrowCompletion(); // to what is typed since; closed once it fits nothing
    void ShowCompletions(QCompleter& completer);
    void InsertCompletion(const QString& name);

    TSqlHighlighter* highlighter_ = nullptr;
    QFrame* findBar_ = nullptr;
    QLineEdit* findText_ = nullptr;
    QLineEdit* replaceText_ = nullptr;
    QPushButton* replaceButton_ = nullptr;
    QPushButton* replaceAllButton_ = nullptr;
    int markedLine_ = 0;
    std::optional<TSqlCatalog> catalog_;
    std::optional<int> catalogWantedAt_; // the cursor of a Ctrl+Space that waits for it
    int completionStart_ = 0;            // where the name being completed begins
    qsizetype clearedKept_ = 0;          // characters of the cleared texts the undo history holds
};
