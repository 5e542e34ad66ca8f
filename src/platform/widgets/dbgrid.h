#pragma once
// Data-aware grid and navigator: they see the query only through a data
// source, read-only.
#include <QTableView>
#include <QWidget>
#include <cstddef>
#include <memory>

class TDataSource;
class QToolButton;

// A cell shows at most this many characters of its value, then an ellipsis:
// wider than any screen, and a repaint stays quick whatever the value's size.
// Field values and exports keep every character.
inline constexpr std::size_t kGridCellCharacters = 2000;

class TDBGrid : public QTableView {
    Q_OBJECT
public:
    explicit TDBGrid(QWidget* parent = nullptr);
    ~TDBGrid() override;
    void SetDataSource(TDataSource* ds);
    TDataSource* DataSource() const;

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
