#include "platform/widgets/dbgrid.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QPolygon>
#include <QStyledItemDelegate>
#include <QToolButton>

#include "platform/db/db_query.h"
#include "platform/default_handler.h"
#include "platform/exceptions.h"
#include "platform/screen.h"
#include "platform/qt_text.h"
#include "platform/text.h"
#include "platform/widgets/dbgrid_model.h"

namespace {

// The grid's and the navigator's font: "MS Sans Serif", height -11 (11
// pixels); the toolkit falls back on a near one where it is missing.
QFont GridFont()
{
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(11);
    return f;
}

// A black triangle pointing left or right, with an optional bar on its
// pointed side: the indicator and the navigator's glyphs.
QPixmap Arrow(int size, bool left, bool bar)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    const int height = (size - 2) | 1; // odd, so that the tip sits on a pixel row
    const int width = (height + 1) / 2;
    const int top = (size - height) / 2;
    const int total = width + (bar ? 3 : 0);
    int x = (size - total) / 2;
    if (bar && left) {
        p.drawRect(QRect(x, top, 2, height));
        x += 3;
    }
    QPolygon tri;
    const int mid = top + height / 2;
    if (left)
        tri << QPoint(x + width, top - 1) << QPoint(x, mid) << QPoint(x + width, top + height);
    else
        tri << QPoint(x, top - 1) << QPoint(x + width, mid) << QPoint(x, top + height);
    p.drawPolygon(tri);
    if (bar && !left) p.drawRect(QRect(x + width + 1, top, 2, height));
    return pm;
}

bool IsNumeric(TFieldType t)
{
    switch (t) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD: return true;
    default: return false;
    }
}

void ReportLater(QObject* context, const Exception& e)
{
    // Raised inside the view's own machinery: shown once that has returned.
    QMetaObject::invokeMethod(
        context,
        [type = e.ClassName(), message = e.Message()] { TApplication::HandleException(Exception(type, message)); },
        Qt::QueuedConnection);
}

// One field for a tab-separated paste: in double quotes (inner ones
// doubled) where a tab or line break would split it, or where a leading
// quote would be read as quoting.
void AppendField(std::string& line, std::string_view text)
{
    if (text.find_first_of("\t\r\n") == std::string_view::npos && !text.starts_with('"')) {
        line += text;
        return;
    }
    line += '"';
    for (const char c : text) {
        if (c == '"') line += '"';
        line += c;
    }
    line += '"';
}

// The field names (row -1) or a record's value texts, NULL empty. Lines
// end in CR LF, as everywhere in the program; the last one has none.
void AppendLine(std::string& out, TQuery& q, int row, bool first)
{
    if (!first) out += "\r\n";
    for (int i = 0; i < q.FieldCount(); ++i) {
        if (i) out += '\t';
        AppendField(out, row < 0 ? q.Fields(i).FieldName() : q.CellText(row, i));
    }
}

// The copied text goes as the UTF-8 bytes it is, without a UTF-16 copy and
// its conversion back; both names of plain text share the one buffer (X11
// offers UTF8_STRING for text/plain). Bytes that are not UTF-8 go the way
// of any widget text.
void ToClipboard(const QByteArray& text)
{
    if (!IsValidUtf8(std::string_view(text.constData(), static_cast<std::size_t>(text.size())))) {
        QGuiApplication::clipboard()->setText(
            ToQ(std::string_view(text.constData(), static_cast<std::size_t>(text.size()))));
        return;
    }
    auto* data = new QMimeData; // the clipboard owns it
    data->setData(QStringLiteral("text/plain;charset=utf-8"), text);
    data->setData(QStringLiteral("text/plain"), text);
    QGuiApplication::clipboard()->setMimeData(data);
}

} // namespace

// ---------------------------------------------------------------- model

TDBGridModel::TDBGridModel(QObject* parent) : QAbstractTableModel(parent), indicator_(Arrow(11, false, false)) {}

TDBGridModel::~TDBGridModel() = default;

void TDBGridModel::SetDataSource(TDataSource* ds)
{
    if (source_.Set(ds)) Sync();
}

TQuery* TDBGridModel::Shown() const { return shown_ && shown_->Active() ? shown_ : nullptr; }

void TDBGridModel::Sync()
{
    TQuery* q = source_ ? source_->DataSet() : nullptr;
    const bool active = q && q->Active();
    const unsigned generation = q ? q->Generation() : 0;
    if (q != shown_ || generation != generation_) {
        beginResetModel();
        shown_ = q;
        generation_ = generation;
        // The view's order outlives a detach (an export) of its own result only.
        const bool same = q == ordered_ && generation == orderedGeneration_ &&
                          (!active || q->FetchedRows() == static_cast<int>(viewRows_.size()));
        if (!order_ || (q && !same)) {
            order_.reset();
            viewRows_.clear();
        }
        rows_ = !active ? 0 : order_ ? static_cast<int>(order_->size()) : q->FetchedRows();
        columns_ = active ? q->FieldCount() : 0;
        current_ = active ? q->RecNo() : -1;
        endResetModel();
        return;
    }
    if (active && order_ && q->FetchedRows() > static_cast<int>(viewRows_.size())) {
        SetOrder(std::nullopt); // rows came that the order has not seen
        return;
    }
    if (active && !order_ && q->FetchedRows() > rows_) {
        beginInsertRows(QModelIndex(), rows_, q->FetchedRows() - 1);
        rows_ = q->FetchedRows();
        endInsertRows();
    }
}

void TDBGridModel::DataSetChanged() { Sync(); }

void TDBGridModel::SetOrder(std::optional<std::vector<int>> rows)
{
    beginResetModel();
    order_ = std::move(rows);
    ordered_ = shown_;
    orderedGeneration_ = generation_;
    viewRows_.clear();
    if (order_ && Shown()) {
        viewRows_.assign(static_cast<std::size_t>(shown_->FetchedRows()), -1);
        for (std::size_t i = 0; i < order_->size(); ++i) viewRows_[static_cast<std::size_t>((*order_)[i])] = int(i);
    }
    rows_ = order_ ? static_cast<int>(order_->size()) : Shown() ? shown_->FetchedRows() : 0;
    endResetModel();
}

int TDBGridModel::ViewRow(int queryRow) const
{
    if (!order_) return queryRow;
    if (queryRow < 0 || queryRow >= static_cast<int>(viewRows_.size())) return -1;
    return viewRows_[static_cast<std::size_t>(queryRow)];
}

void TDBGridModel::ObservedDestroyed()
{
    source_.Forget();
    Sync();
}

void TDBGridModel::RecordChanged()
{
    Sync();
    const int now = Shown() ? shown_->RecNo() : -1;
    if (now == current_) return;
    const int before = ViewRow(current_);
    current_ = now;
    const int after = ViewRow(now);
    if (before >= 0 && before < rows_) emit headerDataChanged(Qt::Vertical, before, before);
    if (after >= 0 && after < rows_) emit headerDataChanged(Qt::Vertical, after, after);
    emit currentRecordChanged(now);
}

int TDBGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int TDBGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columns_; }

QVariant TDBGridModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !Shown() || index.row() >= rows_ || index.column() >= columns_) return {};
    const int row = QueryRow(index.row());
    if (role == Qt::DisplayRole) return ToQ(shown_->CellDisplayText(row, index.column(), shownCharacters_));
    if (role == Qt::BackgroundRole) // NULL shows empty, as its value text is, but tinted
        return shown_->CellIsNull(row, index.column()) ? QVariant(QColor(0xE4, 0xE4, 0xE4)) : QVariant();
    if (role == Qt::TextAlignmentRole) // numbers line up on the right
        return QVariant::fromValue(
            Qt::AlignVCenter | (IsNumeric(shown_->Fields(index.column()).DataType()) ? Qt::AlignRight : Qt::AlignLeft));
    return {};
}

QVariant TDBGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal) {
        if (role != Qt::DisplayRole || !Shown() || section < 0 || section >= columns_) return {};
        return ToQ(shown_->Fields(section).FieldName());
    }
    if (section < 0 || section >= rows_) return {};
    if (role == Qt::DecorationRole && current_ >= 0 && QueryRow(section) == current_) return indicator_;
    if (role == Qt::DisplayRole) return QString();
    return {};
}

Qt::ItemFlags TDBGridModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

bool TDBGridModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && Shown() && !order_ && !shown_->AllFetched();
}

void TDBGridModel::fetchMore(const QModelIndex& parent)
{
    if (!canFetchMore(parent)) return;
    try {
        shown_->FetchMore();
    } catch (const Exception& e) {
        ReportLater(this, e);
    }
}

// ---------------------------------------------------------------- grid

namespace {

// The advance of the font's narrowest printable ASCII character.
int NarrowestAdvance(const QFontMetrics& fm)
{
    int narrowest = fm.horizontalAdvance(QLatin1Char('i'));
    for (char c = ' '; c <= '~'; ++c) narrowest = std::min(narrowest, fm.horizontalAdvance(QLatin1Char(c)));
    return std::max(narrowest, 1);
}

// A cell is one line: each line break (CR LF counts once) and tab of a
// value shows as a space. The delegate has made LF a line separator.
QString OneLine(const QString& text)
{
    auto isBreak = [](QChar c) {
        return c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    };
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\r' && i + 1 < text.size() && isBreak(text[i + 1]) && text[i + 1] != u'\r') continue;
        out += isBreak(c) || c == u'\t' ? QChar(u' ') : c;
    }
    return out;
}

// Lays out no more of a cell's text than the cell can show, and only once:
// the style draws the cell without its text (background, selection,
// focus), then the text, cut to the cell's width, is drawn here. The style
// would lay out and shape every character it is given, seen or not, and
// then again to cut it.
class CellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QWidget* widget = opt.widget;
        const QStyle* style = widget ? widget->style() : QApplication::style();
        QString text = OneLine(std::exchange(opt.text, QString()));
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        if (text.isEmpty()) return;
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        const QRect area =
            style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget).adjusted(margin, 0, -margin, 0);
        // Where even the widest characters fit, nothing is measured.
        if (text.size() * opt.fontMetrics.maxWidth() > area.width()) text = Elided(opt.fontMetrics, text, area.width());
        const QPalette::ColorGroup group = !(opt.state & QStyle::State_Enabled) ? QPalette::Disabled
                                           : (opt.state & QStyle::State_Active) ? QPalette::Normal
                                                                                : QPalette::Inactive;
        const bool selected = opt.state & QStyle::State_Selected;
        painter->save();
        painter->setFont(opt.font);
        painter->setPen(opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawText(area, static_cast<int>(opt.displayAlignment) | Qt::TextSingleLine, text);
        painter->restore();
    }

    // No more characters than the narrowest could fill the cell with.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        if (option->rect.width() <= 0) return; // a size hint: the text as it is
        qsizetype fits = option->rect.width() / Narrowest(option->fontMetrics, option->font) + 2;
        if (option->text.size() <= fits) return;
        if (option->text[fits - 1].isHighSurrogate()) ++fits;
        option->text.truncate(fits);
        option->text += QChar(0x2026);
    }

private:
    // The text cut to width with an ellipsis. A cut within the first
    // characters that average ones would fill (and a quarter more) is the
    // cut of the whole text, and shapes far fewer characters than the
    // narrowest ones could fill; only where those all fit is the rest looked at.
    static QString Elided(const QFontMetrics& fm, const QString& text, int width)
    {
        qsizetype first = width / std::max(fm.averageCharWidth(), 1) * 5 / 4 + 2;
        if (first < text.size()) {
            if (text[first - 1].isHighSurrogate()) ++first;
            const QString candidate = text.left(first) + QChar(0x2026);
            QString cut = fm.elidedText(candidate, Qt::ElideRight, width);
            if (cut != candidate) return cut;
        }
        return fm.elidedText(text, Qt::ElideRight, width);
    }

    int Narrowest(const QFontMetrics& fm, const QFont& font) const
    {
        if (!measured_ || font != font_) {
            measured_ = true;
            font_ = font;
            narrowest_ = NarrowestAdvance(fm);
        }
        return narrowest_;
    }
    mutable QFont font_;
    mutable bool measured_ = false;
    mutable int narrowest_ = 1;
};

} // namespace

TDBGrid::TDBGrid(QWidget* parent) : QTableView(parent), impl_(std::make_unique<Impl>())
{
    impl_->model = new TDBGridModel(this);
    setModel(impl_->model);
    setItemDelegate(new CellDelegate(this));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setTabKeyNavigation(true);
    setShowGrid(true);
    setWordWrap(false);
    setFont(GridFont());
    horizontalHeader()->setFont(GridFont());
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setHighlightSections(false);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(QFontMetrics(GridFont()).height() + 4);
    verticalHeader()->setFixedWidth(14);
    verticalHeader()->setHighlightSections(false);

    QPalette pal = palette();
    pal.setColor(QPalette::Base, QColor(0xFF, 0xFF, 0xE1)); // clInfoBk
    // The selection shows also while the grid has no focus.
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        pal.setColor(QPalette::Inactive, role, pal.color(QPalette::Active, role));
    setPalette(pal);
    WireModel();
    WireHeader();
}

void TDBGrid::WireModel()
{
    connect(impl_->model, &TDBGridModel::currentRecordChanged, this, [this](int) { FollowRecord(); });
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this] { FitShownCharacters(); });
    connect(horizontalHeader(), &QHeaderView::sectionCountChanged, this, [this] { FitShownCharacters(); });
    connect(impl_->model, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        if (!impl_->model->Shown()) return;
        impl_->widths.clear();
        for (int i = 0; i < impl_->model->columnCount(); ++i) impl_->widths.push_back(columnWidth(i));
    });
    connect(impl_->model, &QAbstractItemModel::modelReset, this, [this] {
        if (const TQuery* q = impl_->model->Shown()) {
            const bool again = q == impl_->fitted && q->Generation() == impl_->fittedGeneration;
            if (again && impl_->widths.size() == static_cast<std::size_t>(impl_->model->columnCount())) {
                for (std::size_t i = 0; i < impl_->widths.size(); ++i)
                    setColumnWidth(static_cast<int>(i), impl_->widths[i]);
            } else if (!again) {
                impl_->fitted = q;
                impl_->fittedGeneration = q->Generation();
                impl_->sort.reset();
                impl_->sortedBy.reset();
                impl_->filter.clear();
                horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
                FitColumns();
            }
        }
        FollowRecord();
        // A view without the current record (filtered out) starts at its top.
        if (const TQuery* q = impl_->model->Shown(); q && impl_->model->ViewRow(q->RecNo()) < 0) scrollToTop();
        emit viewChanged();
    });
    connect(impl_->model, &QAbstractItemModel::rowsInserted, this, [this] {
        emit viewChanged();
        // The last rows came: the columns widen to them once the fetch is back.
        if (const TQuery* q = impl_->model->Shown(); q && q->AllFetched())
            QMetaObject::invokeMethod(
                this, [this] { WidenToAllRows(); }, Qt::QueuedConnection);
    });
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current, const QModelIndex&) {
                TQuery* q = impl_->model->Shown();
                if (impl_->following || !q || !current.isValid()) return;
                const int row = impl_->model->QueryRow(current.row());
                if (row == q->RecNo()) return;
                try {
                    q->MoveTo(row);
                } catch (const Exception& e) {
                    ReportLater(this, e);
                }
            });
}

TDBGrid::~TDBGrid() = default;

// No cell's text is read longer than the widest column could show: a
// value of a million characters costs a repaint what a short one does.
void TDBGrid::FitShownCharacters()
{
    int widest = 0;
    for (int c = 0; c < horizontalHeader()->count(); ++c) widest = std::max(widest, columnWidth(c));
    const auto fits = static_cast<std::size_t>(widest / NarrowestAdvance(QFontMetrics(font())) + 2);
    impl_->model->SetShownCharacters(std::min(fits, kGridCellCharacters));
}

void TDBGrid::changeEvent(QEvent* e)
{
    QTableView::changeEvent(e);
    if (e->type() == QEvent::FontChange) FitShownCharacters();
}

void TDBGrid::SetDataSource(TDataSource* ds) { impl_->model->SetDataSource(ds); }

TDataSource* TDBGrid::DataSource() const { return impl_->model->Source(); }

void TDBGrid::CopyRow(bool withHeaders)
{
    TQuery* q = impl_->model->Shown();
    const std::vector<int> rows = RowsToCopy();
    if (!q || rows.empty()) return;
    std::string text;
    if (withHeaders) AppendLine(text, *q, -1, true);
    for (std::size_t i = 0; i < rows.size(); ++i) AppendLine(text, *q, rows[i], i == 0 && !withHeaders);
    ToClipboard(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

void TDBGrid::CopyAllRows()
{
    TQuery* q = impl_->model->Shown();
    if (!q) return;
    struct HourGlass {
        HourGlass() { SetScreenCursor(TCursor::HourGlass); }
        ~HourGlass() { SetScreenCursor(TCursor::Default); }
    } busy;
    try {
        q->FetchAll();
    } catch (const Exception& e) {
        // the rows would be incomplete: nothing is copied
        SetScreenCursor(TCursor::Default);
        TApplication::HandleException(e);
        return;
    }
    // Line by line into one buffer that grows by realloc (large blocks move
    // by remapping, not copying): the peak stays near the text's own size.
    QByteArray text;
    std::string line;
    for (int row = -1; row < q->FetchedRows(); ++row) {
        line.clear();
        AppendLine(line, *q, row, row < 0);
        text.append(line.data(), static_cast<qsizetype>(line.size()));
    }
    ToClipboard(text);
}

void TDBGrid::CopySelection()
{
    TQuery* q = impl_->model->Shown();
    const QItemSelection selection = selectionModel()->selection();
    if (!q || selection.isEmpty()) return;
    // Ranges, not indexes: Ctrl+A over a million rows is one range.
    std::vector<char> rows(static_cast<std::size_t>(impl_->model->rowCount()));
    std::vector<char> cols(static_cast<std::size_t>(impl_->model->columnCount()));
    for (const QItemSelectionRange& r : selection) {
        std::fill(rows.begin() + r.top(), rows.begin() + r.bottom() + 1, 1);
        std::fill(cols.begin() + r.left(), cols.begin() + r.right() + 1, 1);
    }
    auto selected = [&](int row, int col) {
        return std::any_of(selection.begin(), selection.end(), [&](const QItemSelectionRange& r) {
            return r.top() <= row && row <= r.bottom() && r.left() <= col && col <= r.right();
        });
    };
    QByteArray text;
    std::string line;
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        if (!rows[static_cast<std::size_t>(row)]) continue;
        line.assign(text.isEmpty() ? "" : "\r\n");
        bool first = true;
        for (int col = 0; col < static_cast<int>(cols.size()); ++col) {
            if (!cols[static_cast<std::size_t>(col)]) continue;
            if (!std::exchange(first, false)) line += '\t';
            if (selected(row, col)) AppendField(line, q->CellText(impl_->model->QueryRow(row), col));
        }
        text.append(line.data(), static_cast<qsizetype>(line.size()));
    }
    ToClipboard(text);
}

QItemSelectionModel::SelectionFlags TDBGrid::selectionCommand(const QModelIndex& index, const QEvent* event) const
{
    QItemSelectionModel::SelectionFlags flags = QTableView::selectionCommand(index, event);
    const QModelIndex current = currentIndex();
    const bool key = event && event->type() == QEvent::KeyPress;
    if (key && current.isValid() && selectionModel()->isRowSelected(current.row(), QModelIndex()))
        flags |= QItemSelectionModel::Rows;
    return flags;
}

QMenu* TDBGrid::MakeContextMenu(QWidget* parent)
{
    auto* menu = new QMenu(parent);
    TQuery* q = impl_->model->Shown();
    const bool record = q && q->RecNo() >= 0;
    QAction* cells = menu->addAction(QStringLiteral("Copy"), this, [this] { CopySelection(); });
    cells->setShortcut(QKeySequence::Copy);
    cells->setEnabled(q && selectionModel()->hasSelection());
    menu->addAction(QStringLiteral("Copy row"), this, [this] { CopyRow(false); })->setEnabled(record);
    menu->addAction(QStringLiteral("Copy row with headers"), this, [this] { CopyRow(true); })->setEnabled(record);
    menu->addAction(QStringLiteral("Copy all rows with headers"), this, [this] { CopyAllRows(); })->setEnabled(q);
    return menu;
}

void TDBGrid::keyPressEvent(QKeyEvent* e)
{
    // The view's own copy would take only the current cell.
    if (e == QKeySequence::Copy) {
        CopySelection();
        e->accept();
        return;
    }
    QTableView::keyPressEvent(e);
}

void TDBGrid::contextMenuEvent(QContextMenuEvent* e)
{
    std::unique_ptr<QMenu> menu(MakeContextMenu(this));
    menu->exec(e->globalPos());
    e->accept();
}

void TDBGrid::FollowRecord()
{
    TQuery* q = impl_->model->Shown();
    impl_->following = true;
    const int row = q ? impl_->model->ViewRow(q->RecNo()) : -1;
    if (row >= 0 && row == currentIndex().row()) {
        // The user's own click or key moved there: a selection of several rows stays.
        scrollTo(currentIndex());
    } else if (row >= 0 && row < impl_->model->rowCount()) {
        const int column = std::max(0, currentIndex().column());
        const QModelIndex index = impl_->model->index(row, column);
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        scrollTo(index);
    } else {
        selectionModel()->clear();
    }
    impl_->following = false;
}

// ---------------------------------------------------------------- navigator

struct TDBNavigator::Impl : TDataSetObserver {
    TDBNavigator* self = nullptr;
    ObserverLink<TDataSource, TDataSetObserver> source{this};
    QToolButton* buttons[4] = {};

    void DataSetChanged() override { Update(); }
    void RecordChanged() override { Update(); }
    void ObservedDestroyed() override
    {
        source.Forget();
        Update();
    }

    TQuery* Active() const
    {
        TQuery* q = source ? source->DataSet() : nullptr;
        return q && q->Active() ? q : nullptr;
    }

    void Update()
    {
        TQuery* q = Active();
        const bool up = q && !q->Bof();
        const bool down = q && !q->Eof();
        buttons[0]->setEnabled(up);
        buttons[1]->setEnabled(up);
        buttons[2]->setEnabled(down);
        buttons[3]->setEnabled(down);
    }

    void Click(int i)
    {
        TQuery* q = Active();
        if (!q) return;
        try {
            switch (i) {
            case 0: q->First(); break;
            case 1: q->Prior(); break;
            case 2: q->Next(); break;
            default: q->Last(); break;
            }
        } catch (const Exception& e) {
            TApplication::HandleException(e);
        }
    }
};

TDBNavigator::TDBNavigator(QWidget* parent) : QWidget(parent), impl_(std::make_unique<Impl>())
{
    impl_->self = this;
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    static const char* const hints[4] = {"First record", "Previous record", "Next record", "Last record"};
    static const char* const names[4] = {"nbFirst", "nbPrior", "nbNext", "nbLast"};
    const QPixmap glyphs[4] = {Arrow(12, true, true), Arrow(12, true, false), Arrow(12, false, false),
                               Arrow(12, false, true)};
    for (int i = 0; i < 4; ++i) {
        auto* b = new QToolButton(this);
        b->setObjectName(QLatin1String(names[i]));
        b->setToolTip(QLatin1String(hints[i]));
        b->setIcon(QIcon(glyphs[i]));
        b->setFocusPolicy(Qt::NoFocus);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        b->setEnabled(false);
        connect(b, &QToolButton::clicked, this, [this, i] { impl_->Click(i); });
        layout->addWidget(b);
        impl_->buttons[i] = b;
    }
    setFocusPolicy(Qt::NoFocus);
}

TDBNavigator::~TDBNavigator() = default;

void TDBNavigator::SetDataSource(TDataSource* ds)
{
    if (impl_->source.Set(ds)) impl_->Update();
}

QToolButton* TDBNavigator::Button(int i) const { return impl_->buttons[i]; }
