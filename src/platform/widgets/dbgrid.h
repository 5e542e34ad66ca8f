#pragma once
// Data-aware grid and navigator: they see the query only through a data
// source, read-only.
#include <QTableView>
#include <QWidget>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TDataSource;
class TQuery;
class QLabel;
class QLineEdit;
class QMenu;
class QToolButton;

// A cell shows at most this many characters of its value, then an ellipsis:
// wider than any screen (the grid reads no more than its widest column can
// show), and a repaint stays quick whatever the value's size.
// Field values and exports keep every character.
inline constexpr std::size_t kGridCellCharacters = 2000;

class TDBGrid : public QTableView {
    Q_OBJECT
public:
    explicit TDBGrid(QWidget* parent = nullptr);
    ~TDBGrid() override;
    void SetDataSource(TDataSource* ds);
    TDataSource* DataSource() const;

    // Onto the clipboard as tab-separated lines, as spreadsheets paste them:
    // the current record, with or without the field names' line before it,
    // or every record of the result (all of it fetched first).
    void CopyRow(bool withHeaders);
    void CopyAllRows();
    // Ctrl+C: the selected cells, a line per row, the columns of the
    // selection in each (a cell not selected there empty).
    void CopySelection();
    // The grid's context menu: Copy (the cells) and the three row commands.
    QMenu* MakeContextMenu(QWidget* parent);

    // Each column as wide as its title and the values of the first page (128
    // rows), at most kFittedColumnWidth pixels; once every row is fetched,
    // columns widen to the widest of all (to that width at most);
    // a double click on a title's edge fits it to its texts in every row.
    static constexpr int kFittedColumnWidth = 320;
    void FitColumns();
    void FitColumnToAllRows(int col);
    // The rows the row commands take as "the row": those with a selected cell
    // (Ctrl+A, Shift+click, Ctrl+click) when more than one has one, else the
    // current record; rows of the result, in its order, whatever the view's.
    std::vector<int> RowsToCopy() const;

    // The view's own order of the rows, the result's order untouched (the
    // navigator and the exports keep to it). Both fetch the rest of the
    // result first, then do their work off the interface thread; a cancel
    // or a failure leaves the view as it was (and is reported).
    // A click on a title: ascending, then descending, then the result's order.
    void SortBy(int col);
    struct Sort {
        int column = 0;
        bool descending = false;
    };
    std::optional<Sort> Sorting() const;
    // Only the rows one of whose value texts holds text, in any letter case.
    void SetFilter(const std::string& text);
    const std::string& Filter() const;

signals:
    // The rows on show changed their order or their number.
    void viewChanged();

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void changeEvent(QEvent* e) override;
    // A row selected whole (its indicator clicked, the navigator's move)
    // grows by whole rows with Shift and the arrows.
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;

private:
    void FollowRecord(); // select the query's current record
    void FitShownCharacters();
    void WireModel();
    void WireHeader();
    void ApplyOrder(std::optional<Sort> sort, std::string filter);
    void ApplyOrderOf(TQuery* q, std::optional<Sort> sort, std::string filter);
    std::vector<int> OrderOf(TQuery& q, const std::optional<Sort>& sort, const std::string& filter);
    void WidenToAllRows();
    std::vector<int> WidthsOverAllRows(TQuery& q, const std::vector<int>& cols);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The filter box beside the grid: Enter, or a pause in typing, applies
// its text; Esc empties it. It says how many rows are left.
class TDBGridFilter : public QWidget {
    Q_OBJECT
public:
    explicit TDBGridFilter(TDBGrid* grid, QWidget* parent = nullptr);
    QLineEdit* Edit() const { return edit_; }
    QLabel* Count() const { return count_; }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void Apply();
    void ShowCount();
    TDBGrid* grid_;
    QLineEdit* edit_ = nullptr;
    QLabel* count_ = nullptr;
};

class TDBNavigator : public QWidget {
    Q_OBJECT
public:
    explicit TDBNavigator(QWidget* parent = nullptr);
    ~TDBNavigator() override;
    void SetDataSource(TDataSource* ds);
    // First, Prior, Next, Last.
    QToolButton* Button(int i) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
