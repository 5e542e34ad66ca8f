#include "platform/db/rowstore.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {
constexpr std::size_t kBlockBytes = 1 << 20;

void PutLength(std::string& out, std::size_t n)
{
    while (n >= 0x80) {
        out += static_cast<char>((n & 0x7f) | 0x80);
        n >>= 7;
    }
    out += static_cast<char>(n);
}

std::size_t GetLength(const char*& p)
{
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(*p++);
        n |= static_cast<std::size_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return n;
    }
}
bool NullBit(const char* row, int col) { return (static_cast<unsigned char>(row[col / 8]) >> (col % 8)) & 1; }
} // namespace

std::size_t FixedSize(CellStorage s)
{
    switch (s) {
    case CellStorage::Int16: return 2;
    case CellStorage::Int32: return 4;
    case CellStorage::Int64: return 8;
    case CellStorage::Bool: return 1;
    case CellStorage::Double: return 8;
    case CellStorage::Float: return 4;
    case CellStorage::Date: return 4;
    case CellStorage::Time: return 3;
    case CellStorage::Timestamp: return 7;
    case CellStorage::Bytes: return 0;
    }
    return 0;
}

RowStore::RowStore(std::vector<CellStorage> columns) : columns_(std::move(columns))
{
    bitmapBytes_ = (columns_.size() + 7) / 8;
    for (CellStorage c : columns_) {
        fixedOffset_.push_back(fixedBytes_);
        fixedBytes_ += FixedSize(c);
        variable_ = variable_ || c == CellStorage::Bytes;
    }
    const std::size_t width = std::max<std::size_t>(1, bitmapBytes_ + fixedBytes_);
    rowsPerBlock_ = static_cast<int>(std::max<std::size_t>(1, kBlockBytes / width));
    pending_.reserve(bitmapBytes_ + fixedBytes_ + 64);
}

void RowStore::PutNull()
{
    if (nextColumn_ == 0) pending_.assign(bitmapBytes_ + fixedBytes_, '\0');
    pending_[nextColumn_ / 8] = static_cast<char>(pending_[nextColumn_ / 8] | (1 << (nextColumn_ % 8)));
    if (columns_[nextColumn_] == CellStorage::Bytes) PutLength(pending_, 0);
    ++nextColumn_;
}

void RowStore::PutFixed(const void* bytes)
{
    if (nextColumn_ == 0) pending_.assign(bitmapBytes_ + fixedBytes_, '\0');
    std::memcpy(pending_.data() + bitmapBytes_ + fixedOffset_[nextColumn_], bytes, FixedSize(columns_[nextColumn_]));
    ++nextColumn_;
}

void RowStore::PutBytes(std::string_view bytes)
{
    if (nextColumn_ == 0) pending_.assign(bitmapBytes_ + fixedBytes_, '\0');
    PutLength(pending_, bytes.size());
    pending_ += bytes;
    ++nextColumn_;
}

void RowStore::Commit()
{
    if (nextColumn_ != columns_.size()) throw std::logic_error("RowStore: incomplete row");
    if (columns_.empty()) pending_.assign(1, '\0');
    nextColumn_ = 0;
    const std::size_t size = pending_.size();
    Block* b = blocks_.empty() ? nullptr : &blocks_.back();
    const bool full = !b || (variable_ ? b->used + size > b->capacity
                                       : rows_ - b->firstRow >= rowsPerBlock_);
    if (full) {
        Block nb;
        nb.capacity = variable_ ? std::max(kBlockBytes, size) : static_cast<std::size_t>(rowsPerBlock_) * size;
        nb.data = std::make_unique_for_overwrite<char[]>(nb.capacity);
        nb.firstRow = rows_;
        blocks_.push_back(std::move(nb));
        b = &blocks_.back();
    }
    if (variable_) b->offsets.push_back(static_cast<std::uint32_t>(b->used));
    std::memcpy(b->data.get() + b->used, pending_.data(), size);
    b->used += size;
    ++rows_;
}

const char* RowStore::RowStart(int row) const
{
    if (!variable_) {
        const Block& b = blocks_[static_cast<std::size_t>(row / rowsPerBlock_)];
        const std::size_t width = std::max<std::size_t>(1, bitmapBytes_ + fixedBytes_);
        return b.data.get() + static_cast<std::size_t>(row - b.firstRow) * width;
    }
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), row,
                               [](int r, const Block& b) { return r < b.firstRow; });
    const Block& b = *(it - 1);
    return b.data.get() + b.offsets[static_cast<std::size_t>(row - b.firstRow)];
}

bool RowStore::IsNull(int row, int col) const { return NullBit(RowStart(row), col); }

std::string_view RowStore::Cell(int row, int col) const { return CellIn(RowStart(row), col); }

std::optional<std::string_view> RowStore::Value(int row, int col) const
{
    const char* p = RowStart(row);
    if (NullBit(p, col)) return std::nullopt;
    return CellIn(p, col);
}

std::string_view RowStore::CellIn(const char* p, int col) const
{
    const CellStorage s = columns_[static_cast<std::size_t>(col)];
    if (s != CellStorage::Bytes)
        return std::string_view(p + bitmapBytes_ + fixedOffset_[static_cast<std::size_t>(col)], FixedSize(s));
    const char* v = p + bitmapBytes_ + fixedBytes_;
    for (int c = 0;; ++c) {
        if (columns_[static_cast<std::size_t>(c)] != CellStorage::Bytes) continue;
        const std::size_t n = GetLength(v);
        if (c == col) return std::string_view(v, n);
        v += n;
    }
}

std::size_t RowStore::BytesHeld() const
{
    std::size_t n = 0;
    for (const auto& b : blocks_) n += b.capacity + b.offsets.capacity() * sizeof(std::uint32_t);
    return n;
}
