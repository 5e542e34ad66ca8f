#pragma once
// The grid's model: the rows cached by the data source's query, fetched
// block by block as the view asks for them.
#include <QAbstractTableModel>
#include <QPixmap>
#include <optional>
#include <vector>

#include "platform/db/db_query.h"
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

    // The rows on show as rows of the result, in the view's order; none: every
    // fetched row in the result's order. A new result drops it.
    void SetOrder(std::optional<std::vector<int>> rows);
    bool Ordered() const { return order_.has_value(); }
    int QueryRow(int viewRow) const { return order_ ? (*order_)[static_cast<std::size_t>(viewRow)] : viewRow; }
    // -1 when the row is not on show.
    int ViewRow(int queryRow) const;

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
    std::optional<std::vector<int>> order_;
    std::vector<int> viewRows_;       // of each result row under order_, -1 when not on show
    const TQuery* ordered_ = nullptr; // the result order_ is of
    unsigned orderedGeneration_ = 0;
};

struct TDBGrid::Impl {
    TDBGridModel* model = nullptr; // owned by the grid (Qt parent)
    bool following = false;        // the selection follows the query
    // The result whose columns were fitted: one shown again after an
    // export keeps the widths the user gave them.
    const TQuery* fitted = nullptr;
    unsigned fittedGeneration = 0;
    std::vector<int> widths; // of the result on show, while it is detached
    // The view's order and filter of the result on show.
    std::optional<TDBGrid::Sort> sort;
    std::string filter;
    // The last sort's rows, kept for a filter that changes under it.
    std::optional<TDBGrid::Sort> sortedBy;
    std::vector<int> sorted;
    int works = 0; // the grid's own work over every row in flight (its wait runs events)
    // The rows the columns were last widened to.
    struct Widened {
        const TQuery* query = nullptr;
        unsigned generation = 0;
        int rows = 0;
        bool operator==(const Widened&) const = default;
    } widened;
};
