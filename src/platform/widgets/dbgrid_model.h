#pragma once
// The grid's model: the rows cached by the data source's query, fetched
// block by block as the view asks for them.
#include <QAbstractTableModel>
#include <QPixmap>

#include "platform/db/db.h"
#include "platform/widgets/dbgrid.h"

class TDBGridModel : public QAbstractTableModel, private TDataSetObserver {
    Q_OBJECT
public:
    explicit TDBGridModel(QObject* parent = nullptr);
    ~TDBGridModel() override;

    void SetDataSource(TDataSource* ds);
    TDataSource* Source() const { return source_.get(); }
    // The open query on show, or null.
    TQuery* Shown() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Vertical: the indicator (DecorationRole) on the current record.
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // The characters a cell's text is cut to (then an ellipsis): what the
    // grid's widest column can show, at most kGridCellCharacters.
    void SetShownCharacters(std::size_t n) { shownCharacters_ = n; }
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

signals:
    void currentRecordChanged(int row);

private:
    void DataSetChanged() override;
    void RecordChanged() override;
    void ObservedDestroyed() override;
    void Sync();

    ObserverLink<TDataSource, TDataSetObserver> source_{this};
    TQuery* shown_ = nullptr;
    unsigned generation_ = 0;
    int rows_ = 0;
    int columns_ = 0;
    int current_ = -1;
    std::size_t shownCharacters_ = kGridCellCharacters;
    QPixmap indicator_;
};
