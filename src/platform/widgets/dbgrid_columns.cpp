// The grid's columns fitted to their texts, and the rows the copy commands take.
#include <QHeaderView>
#include <QItemSelectionModel>
#include <algorithm>

#include "platform/db/db_query.h"
#include "platform/qt_text.h"
#include "platform/widgets/dbgrid.h"
#include "platform/widgets/dbgrid_model.h"

namespace {

// Enough of a value to know it is wider than a fitted column may be.
constexpr std::size_t kMeasuredCharacters = 200;
// The first page: a grid shown again after an export (or a zoom) holds
// every row fetched, which may be millions.
constexpr int kMeasuredRows = 128;

} // namespace

void TDBGrid::FitColumns()
{
    auto* m = static_cast<TDBGridModel*>(model());
    TQuery* q = m->Shown();
    if (!q) return;
    const QFontMetrics values(font());
    const QFontMetrics titles(horizontalHeader()->font());
    const int rows = std::min(m->rowCount(), kMeasuredRows);
    const int margin = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 8;
    for (int col = 0; col < m->columnCount(); ++col) {
        int width = titles.horizontalAdvance(ToQ(q->Fields(col).FieldName())) + margin + 4;
        for (int row = 0; row < rows && width < kFittedColumnWidth; ++row) {
            QString text = ToQ(q->CellDisplayText(row, col, kMeasuredCharacters));
            text = text.section(QLatin1Char('\n'), 0, 0); // a cell shows its first line
            width = std::max(width, values.horizontalAdvance(text) + margin);
        }
        horizontalHeader()->resizeSection(col, std::min(width, kFittedColumnWidth));
    }
}

std::vector<int> TDBGrid::RowsToCopy() const
{
    auto* m = static_cast<TDBGridModel*>(model());
    TQuery* q = m->Shown();
    if (!q) return {};
    // Every row with a selected cell; ranges, not indexes, as Ctrl+A over a
    // million rows is one range.
    std::vector<int> rows;
    for (const QItemSelectionRange& r : selectionModel()->selection())
        for (int row = r.top(); row <= r.bottom(); ++row) rows.push_back(m->QueryRow(row));
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (rows.size() > 1) return rows;
    if (q->RecNo() < 0 || q->RecNo() >= q->FetchedRows()) return {};
    return {q->RecNo()};
}
