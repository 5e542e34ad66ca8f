// The grid's own order of the rows (a click on a title), its filter, and
// the columns fitted to every fetched row: work over all rows, done off the
// interface thread while the window paints, with the progress window and
// Cancel when it takes long.
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <numeric>

#include "platform/db/db_query.h"
#include "platform/default_handler.h"
#include "platform/exceptions.h"
#include "platform/qt_text.h"
#include "platform/widgets/dbgrid.h"
#include "platform/widgets/dbgrid_model.h"
#include "platform/work.h"

namespace {

// Runs job(poll) on a thread of its own, the window alive meanwhile; poll
// ends the job once the user cancelled.
template <class Job>
void OffTheInterfaceThread(const char* activity, long long rows, Job job)
{
    TWork* slot = nullptr;
    TWorkScope scope(slot, activity);
    TWork& work = scope.Work();
    work.SetRows(rows);
    scope.RunAside([&] {
        job([&work] {
            work.DataArrived(); // the work is alive, if not the server's
            work.ThrowIfCancelled();
        });
    });
}

// How many of a column's longest texts are measured on screen: in a
// proportional font the longest by characters is near, not always, the widest.
constexpr std::size_t kMeasuredTexts = 8;
// Enough of a value to know it is wider than any column may be.
constexpr std::size_t kMeasuredCharacters = 200;

std::size_t Characters(std::string_view s)
{
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The longest few texts of a column (their first lines) over every row.
struct Longest {
    std::vector<std::pair<std::size_t, std::string>> texts;
    void Offer(std::string text)
    {
        if (const std::size_t end = text.find_first_of("\r\n"); end != std::string::npos) text.resize(end);
        const std::size_t n = Characters(text);
        if (texts.size() == kMeasuredTexts && n <= texts.back().first) return;
        if (texts.size() == kMeasuredTexts) texts.pop_back();
        const auto at = std::find_if(texts.begin(), texts.end(), [n](const auto& t) { return t.first < n; });
        texts.emplace(at, n, std::move(text));
    }
};

// The grid's own work over every row, counted while it runs.
struct Working {
    int& works;
    explicit Working(int& n) : works(n) { ++works; }
    ~Working() { --works; }
    Working(const Working&) = delete;
    Working& operator=(const Working&) = delete;
};

} // namespace

void TDBGrid::WireHeader()
{
    QHeaderView* header = horizontalHeader();
    // A click on a title sorts; it selects no column, and a double click on
    // its edge fits it to every fetched row, not to the rows on screen.
    disconnect(header, &QHeaderView::sectionPressed, this, nullptr);
    disconnect(header, &QHeaderView::sectionEntered, this, nullptr);
    disconnect(header, &QHeaderView::sectionHandleDoubleClicked, this, nullptr);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setSortIndicator(-1, Qt::AscendingOrder);
    connect(header, &QHeaderView::sectionClicked, this, [this](int col) { SortBy(col); });
    // A second click soon after the first comes as a double click: it sorts again.
    connect(header, &QHeaderView::sectionDoubleClicked, this, [this](int col) { SortBy(col); });
    connect(header, &QHeaderView::sectionHandleDoubleClicked, this, [this](int col) { FitColumnToAllRows(col); });
}

std::optional<TDBGrid::Sort> TDBGrid::Sorting() const { return impl_->sort; }

const std::string& TDBGrid::Filter() const { return impl_->filter; }

void TDBGrid::SortBy(int col)
{
    std::optional<Sort> next = Sort{col, false};
    if (impl_->sort && impl_->sort->column == col)
        next = impl_->sort->descending ? std::nullopt : std::optional<Sort>(Sort{col, true});
    ApplyOrder(next, impl_->filter);
}

void TDBGrid::SetFilter(const std::string& text)
{
    if (text != impl_->filter) ApplyOrder(impl_->sort, text);
}

void TDBGrid::ApplyOrder(std::optional<Sort> sort, std::string filter)
{
    TQuery* q = impl_->model->Shown();
    {
        const Working working(impl_->works);
        ApplyOrderOf(q, sort, std::move(filter));
    }
    // The rows the fetch brought widen the columns, once this work is over.
    if (q)
        QMetaObject::invokeMethod(
            this, [this] { WidenToAllRows(); }, Qt::QueuedConnection);
}

void TDBGrid::ApplyOrderOf(TQuery* q, std::optional<Sort> sort, std::string filter)
{
    try {
        if (q && (sort || !filter.empty())) {
            q->FetchAll(); // as Last does
            std::vector<int> rows = OrderOf(*q, sort, filter);
            impl_->model->SetOrder(std::move(rows));
        } else if (q) {
            impl_->model->SetOrder(std::nullopt);
        }
        impl_->sort = sort;
        impl_->filter = std::move(filter);
    } catch (const Exception& e) {
        TApplication::HandleException(e);
    }
    // The header shows the order on show, whatever its own click made of it.
    horizontalHeader()->setSortIndicator(impl_->sort ? impl_->sort->column : -1, impl_->sort && impl_->sort->descending
                                                                                     ? Qt::DescendingOrder
                                                                                     : Qt::AscendingOrder);
    emit viewChanged();
}

std::vector<int> TDBGrid::OrderOf(TQuery& q, const std::optional<Sort>& sort, const std::string& filter)
{
    const bool sortedBefore = impl_->sortedBy && sort && impl_->sortedBy->column == sort->column &&
                              impl_->sortedBy->descending == sort->descending;
    std::vector<int> rows, found;
    OffTheInterfaceThread(sort ? "Sorting the rows" : "Filtering the rows", q.FetchedRows(), [&](const auto& poll) {
        if (sortedBefore) {
            rows = impl_->sorted;
        } else if (sort) {
            rows = q.RowsSortedBy(sort->column, sort->descending, poll);
        } else {
            rows.resize(static_cast<std::size_t>(q.FetchedRows()));
            std::iota(rows.begin(), rows.end(), 0);
        }
        if (filter.empty()) return;
        found = q.RowsContaining(filter, poll);
    });
    if (sort) {
        impl_->sortedBy = sort;
        impl_->sorted = rows;
    }
    if (filter.empty()) return rows;
    std::vector<char> keep(rows.size());
    for (const int row : found) keep[static_cast<std::size_t>(row)] = 1;
    std::erase_if(rows, [&](int row) { return !keep[static_cast<std::size_t>(row)]; });
    return rows;
}

// Widths of the columns' texts over every fetched row, titles included.
std::vector<int> TDBGrid::WidthsOverAllRows(TQuery& q, const std::vector<int>& cols)
{
    std::vector<Longest> longest(cols.size());
    OffTheInterfaceThread("Fitting the columns", q.FetchedRows(), [&](const auto& poll) {
        const int rows = q.FetchedRows();
        for (int row = 0; row < rows; ++row) {
            if (row % 4096 == 0) poll();
            for (std::size_t i = 0; i < cols.size(); ++i)
                longest[i].Offer(q.CellDisplayText(row, cols[i], kMeasuredCharacters));
        }
    });
    const QFontMetrics values(font());
    const QFontMetrics titles(horizontalHeader()->font());
    const int margin = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 8;
    std::vector<int> widths;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        int width = titles.horizontalAdvance(ToQ(q.Fields(cols[i]).FieldName())) + margin + 4;
        for (const auto& t : longest[i].texts)
            width = std::max(width, values.horizontalAdvance(ToQ(t.second)) + margin);
        widths.push_back(width);
    }
    return widths;
}

void TDBGrid::FitColumnToAllRows(int col)
{
    TQuery* q = impl_->model->Shown();
    if (!q || col < 0 || col >= impl_->model->columnCount()) return;
    try {
        const Working working(impl_->works);
        horizontalHeader()->resizeSection(col, WidthsOverAllRows(*q, {col}).front());
    } catch (const Exception& e) {
        TApplication::HandleException(e);
    }
}

// Once every row is fetched (Last, or the view scrolled to the end), no
// column stays narrower than its widest text, up to the fitted width.
void TDBGrid::WidenToAllRows()
{
    TQuery* q = impl_->model->Shown();
    // Not inside the grid's own work (its wait runs this call): that asks again once over.
    if (!q || !q->AllFetched() || impl_->works > 0) return;
    const Impl::Widened now{q, q->Generation(), q->FetchedRows()};
    if (impl_->widened == now) return;
    std::vector<int> cols(static_cast<std::size_t>(impl_->model->columnCount()));
    std::iota(cols.begin(), cols.end(), 0);
    try {
        const Working working(impl_->works);
        const std::vector<int> widths = WidthsOverAllRows(*q, cols);
        if (q != impl_->model->Shown()) return;
        impl_->widened = now;
        for (std::size_t i = 0; i < cols.size(); ++i)
            if (columnWidth(cols[i]) < kFittedColumnWidth)
                setColumnWidth(cols[i], std::max(columnWidth(cols[i]), std::min(widths[i], kFittedColumnWidth)));
    } catch (const Exception& e) {
        TApplication::HandleException(e);
    }
}

// ---------------------------------------------------------------- filter box

namespace {

// A pause in typing this long applies the text.
constexpr int kTypingPauseMs = 400;

} // namespace

TDBGridFilter::TDBGridFilter(TDBGrid* grid, QWidget* parent) : QWidget(parent), grid_(grid)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    auto* label = new QLabel(QStringLiteral("Filter:"), this);
    edit_ = new QLineEdit(this);
    edit_->setObjectName(QStringLiteral("edFilter"));
    edit_->setPlaceholderText(QStringLiteral("rows holding this text"));
    edit_->setToolTip(QStringLiteral("Shows only the rows holding this text in any column, in any letter case "
                                     "(Enter applies it, Esc clears it)"));
    edit_->setClearButtonEnabled(true);
    edit_->setFixedWidth(220);
    label->setBuddy(edit_);
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("filterCount"));
    row->addWidget(label);
    row->addWidget(edit_);
    row->addWidget(count_);
    row->addStretch();
    auto* pause = new QTimer(this);
    pause->setSingleShot(true);
    pause->setInterval(kTypingPauseMs);
    connect(edit_, &QLineEdit::textEdited, pause, qOverload<>(&QTimer::start));
    connect(pause, &QTimer::timeout, this, [this] { Apply(); });
    connect(edit_, &QLineEdit::returnPressed, this, [this, pause] {
        pause->stop();
        Apply();
    });
    // The clear button changes the text without an edit.
    connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (text.isEmpty()) Apply();
    });
    connect(grid_, &TDBGrid::viewChanged, this, [this] { ShowCount(); });
    edit_->installEventFilter(this);
    ShowCount();
}

void TDBGridFilter::Apply()
{
    grid_->SetFilter(FromQ(edit_->text()));
    // A filter that did not take (cancelled, a new result) shows as it is.
    if (ToQ(grid_->Filter()) != edit_->text()) edit_->setText(ToQ(grid_->Filter()));
}

bool TDBGridFilter::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == edit_ && e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape &&
        !edit_->text().isEmpty()) {
        edit_->clear();
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

void TDBGridFilter::ShowCount()
{
    if (edit_->text() != ToQ(grid_->Filter()) && !edit_->hasFocus()) edit_->setText(ToQ(grid_->Filter()));
    const auto* model = grid_->model();
    TQuery* q = nullptr;
    if (grid_->DataSource()) q = grid_->DataSource()->DataSet();
    if (grid_->Filter().empty() || !q || !q->Active()) {
        count_->clear();
        return;
    }
    count_->setText(QStringLiteral("%1 of %2 rows").arg(model->rowCount()).arg(q->FetchedRows()));
}
