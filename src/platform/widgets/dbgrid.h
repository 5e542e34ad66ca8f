#pragma once
// Data-aware grid and navigator: they see the query only through a data
// source, read-only.
#include <QTableView>
#include <QWidget>
#include <memory>

class TDataSource;
class QMenu;
class QToolButton;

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

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

private:
    void FollowRecord(); // select the query's current record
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
