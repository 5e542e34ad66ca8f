// Fields and value texts of the cached rows, and the data source that the
// grid and the navigator watch a query through.
#include "platform/db/query_impl.h"
#include "platform/db/rowstore_datetime.h"

namespace {

// The kinds whose text is the stored value itself.
bool TextAsStored(TFieldType kind)
{
    // Must name every kind that AppendValueText formats: CellDisplayText cuts the stored bytes of
    // the others directly, so a formatted kind left out here would show raw bytes once it passes
    // the limit.
    switch (kind) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
    case TFieldType::ftBoolean:
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: return false;
    default: return true;
    }
}

} // namespace

// The text of one cell appended to out; nothing for a null.
void AppendCellText(std::string& out, const QueryResult& r, const RowStore::RowRef& row, int col)
{
    if (const std::optional<std::string_view> value = row.Value(col)) AppendValueText(out, r, col, *value);
}

// Reads only the column's description and the format, not the rows, so RowsContaining can call it
// on copied cells with the lock free. The cell must hold the full width of its kind, since no
// length is checked here.
void AppendValueText(std::string& out, const QueryResult& r, int col, std::string_view cell)
{
    const ColumnInfo& c = r.columns[static_cast<std::size_t>(col)];
    const ValueFormat& f = r.format;
    switch (c.kind) {
    case TFieldType::ftSmallint: return AppendIntegerText(out, LoadAt<std::int16_t>(cell));
    case TFieldType::ftInteger: return AppendIntegerText(out, LoadAt<std::int32_t>(cell));
    case TFieldType::ftLargeint: return AppendIntegerText(out, LoadAt<std::int64_t>(cell));
    case TFieldType::ftBoolean: return AppendBooleanText(out, cell[0] != 0);
    case TFieldType::ftFloat:
        // A real is stored as a 4-byte float; loading it as a double would read past the cell.
        if (c.isReal) return AppendRealText(out, LoadAt<float>(cell), f);
        return AppendFloatText(out, LoadAt<double>(cell), f);
    // Money is an integer count of 1/10000, so a stored 12500 is 1.25.
    case TFieldType::ftCurrency: return AppendCurrencyText(out, LoadAt<std::int64_t>(cell), f);
    case TFieldType::ftBCD: return AppendDecimalText(out, cell, f);
    case TFieldType::ftDate: return AppendDateText(out, UnpackDate(cell.data()), f);
    case TFieldType::ftTime: return AppendTimeText(out, UnpackTime(cell.data()), f);
    case TFieldType::ftDateTime:
        return AppendDateTimeText(out, UnpackDate(cell.data()), UnpackTime(cell.data() + kPackedDateBytes), f);
    default: out += cell; return;
    }
}

// No value is longer than npos, so the text is never cut.
std::string TQuery::CellText(int row, int col) const { return CellDisplayText(row, col, std::string::npos); }

void TQuery::AppendRecordText(std::string& out, char separator) const
{
    const int fields = FieldCount();
    if (active_ && recNo_ >= 0) {
        const Cursor::Result& r = *cursor_->shown;
        // One hold covers the whole record. The cells go through AppendCellText because CellText
        // would lock the same non-recursive mutex again.
        std::lock_guard lock(cursor_->rowsMu);
        if (recNo_ < r.rows.Rows()) {
            const RowStore::RowRef row = r.rows.Row(recNo_);
            for (int i = 0; i < fields; ++i) {
                if (i > 0) out += separator;
                AppendCellText(out, r, row, i);
            }
            return;
        }
    }
    // Without a current row the line keeps its shape with empty fields: three fields give two
    // separators. The test keeps a count of 0 from turning into a huge size.
    if (fields > 1) out.append(static_cast<std::size_t>(fields - 1), separator);
}

std::string TQuery::CellDisplayText(int row, int col, std::size_t limit) const
{
    if (!active_ || row < 0 || col < 0 || col >= FieldCount()) return {};
    const Cursor::Result& r = *cursor_->shown;
    std::lock_guard lock(cursor_->rowsMu);
    // Checked under the lock, as a fetch may be adding rows meanwhile.
    if (row >= r.rows.Rows()) return {};
    const RowStore::RowRef ref = r.rows.Row(row);
    // A view into the cache, so it is copied into out before the lock goes. A character takes at
    // least one byte, so a size within limit needs no counting.
    const std::optional<std::string_view> value = ref.Value(col);
    std::string out;
    // Only the kinds given as they are can be long; the others are short texts.
    if (!value || value->size() <= limit || !TextAsStored(r.columns[static_cast<std::size_t>(col)].kind)) {
        AppendCellText(out, r, ref, col);
        return out;
    }
    // The cut falls before a lead byte, so no character is split.
    std::size_t end = 0;
    // Counts lead bytes only. With limit 2, "aéb" (4 bytes) stops at the b with end 3 and gives
    // "aé" and the ellipsis; "aé" alone runs to its end and gets none.
    for (std::size_t chars = 0; end < value->size(); ++end) {
        if ((static_cast<unsigned char>((*value)[end]) & 0xC0) == 0x80) continue;
        if (chars++ == limit) break;
    }
    out = value->substr(0, end);
    if (end < value->size()) out += "\xE2\x80\xA6"; // the ellipsis marks the cut
    return out;
}

bool TQuery::CellIsNull(int row, int col) const
{
    if (!active_ || row < 0 || col < 0 || col >= FieldCount()) return true;
    const Cursor::Result& r = *cursor_->shown;
    std::lock_guard lock(cursor_->rowsMu);
    // The range test comes first, so IsNull is asked only about a cached row; one beyond the cache
    // counts as null.
    return row >= r.rows.Rows() || r.rows.IsNull(row, col);
}

// ---------------------------------------------------------------- TField

bool TField::IsNull() const { return query_->CellIsNull(query_->RecNo(), index_); }

// A null, an empty value and a row outside the cache all give an empty string; IsNull tells a null
// from an empty value.
std::string TField::AsString() const { return query_->CellText(query_->RecNo(), index_); }

// ---------------------------------------------------------------- TDataSource

TDataSource::~TDataSource()
{
    // Set's result is ignored here, unlike in SetDataSet, so the watchers get the destroyed notice
    // without a change notice before it.
    dataSet_.Set(nullptr);
    NotifyDestroyed();
}

void TDataSource::ObservedDestroyed()
{
    // The link is dropped before the watchers are told, so that they don't reach for the query
    // that is going away.
    dataSet_.Forget();
    DataSetChanged();
}

void TDataSource::SetDataSet(TQuery* q)
{
    if (dataSet_.Set(q)) DataSetChanged();
}

void TDataSource::DataSetChanged() { NotifyChanged(); }

void TDataSource::RecordChanged() { NotifyMoved(); }
