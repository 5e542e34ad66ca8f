#pragma once
// Data-aware grid and navigator: they see the query only through a data
// source, read-only.
#include <QTableView>
#include <QWidget>
#include <cstddef>
#include <memory>
#include <vector>

class TDataSource;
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
    // The grid's context menu with the three copy commands.
    QMenu* MakeContextMenu(QWidget* parent);

    // Each column as wide as its title and the values of the first page (128
    // rows), at most kFittedColumnWidth pixels;
    // a double click on a title's edge fits it to its whole texts.
    static constexpr int kFittedColumnWidth = 320;
    void FitColumns();
    // The rows the copy commands take as "the row": the selected ones (Ctrl+A,
    // Shift+click, Ctrl+click) when more than one is, else the current record.
    std::vector<int> RowsToCopy() const;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    void FollowRecord(); // select the query's current record
    void FitShownCharacters();
    struct Impl;
    std::unique_ptr<Impl> impl_;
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
