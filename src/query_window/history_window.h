#pragma once
// The window of what was run (Ctrl+Shift+H): newest first, narrowed by a search
// text, and a statement put back into the editor with Enter or a double
// click.
#include <QDialog>

class QLabel;
class QLineEdit;
class QTableWidget;
class TRunHistory;

class THistoryWindow : public QDialog {
    Q_OBJECT
public:
    THistoryWindow(TRunHistory& history, QWidget* parent);
    QLineEdit* Search() const { return search_; }
    QTableWidget* Table() const { return table_; }

signals:
    // The statement the user chose, line breaks "\n".
    void StatementChosen(const QString& sql);

private:
    void Fill();
    void Narrow();
    void Choose();

    TRunHistory& history_;
    QLineEdit* search_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLabel* failure_ = nullptr;
};
