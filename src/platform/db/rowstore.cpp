#include "platform/db/rowstore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/db/rowstore_datetime.h"
#include "platform/exceptions.h"

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMinBlockBytes = 64 << 10;
constexpr std::size_t kMaxBlockBytes = 16 << 20;
constexpr std::size_t kFileWindows = 2; // blocks of the file mapped at once

std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

std::size_t GetLength(const char*& p)
{
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(*p++);
        n |= static_cast<std::size_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return n;
    }
}

std::uint32_t LoadU32(const char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::string TempFolder()
{
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

[[noreturn]] void NoRoomInFile(const std::string& folder, int err)
{
    throw EDBEngineError("The rows of the result do not fit into the temporary folder " + folder + ": " +
                         std::strerror(err));
}

} // namespace

// An mmap'ed range, unmapped at the end.
struct RowStore::Mapping {
    char* p = nullptr;
    std::size_t n = 0;

    Mapping() = default;
    Mapping(char* data, std::size_t size) : p(data), n(size) {}
    Mapping(Mapping&& o) noexcept : p(std::exchange(o.p, nullptr)), n(std::exchange(o.n, 0)) {}
    Mapping& operator=(Mapping&& o) noexcept
    {
        if (this != &o) {
            Reset();
            p = std::exchange(o.p, nullptr);
            n = std::exchange(o.n, 0);
        }
        return *this;
    }
    ~Mapping() { Reset(); }
    void Reset() noexcept
    {
        if (p) ::munmap(p, n);
        p = nullptr;
        n = 0;
    }

    static std::size_t MappedSize(std::size_t size) { return RoundUp(size, size >= kHugePage ? kHugePage : kPage); }

    // Private memory, aligned for huge pages when it is large enough for one:
    // a huge page is one page fault where 4 KiB pages are 512. A block that
    // memory kept is taken first.
    static Mapping Memory(std::size_t size, RowMemory* memory)
    {
        const bool huge = size >= kHugePage;
        size = MappedSize(size);
        if (char* kept = memory ? memory->Take(size) : nullptr) return Mapping(kept, size);
        const std::size_t extra = huge ? kHugePage : 0;
        void* raw = ::mmap(nullptr, size + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        auto* base = static_cast<char*>(raw);
        if (huge) {
            const auto addr = reinterpret_cast<std::uintptr_t>(base);
            char* aligned = base + (RoundUp(addr, kHugePage) - addr);
            if (aligned > base) ::munmap(base, static_cast<std::size_t>(aligned - base));
            const std::size_t tail = extra - static_cast<std::size_t>(aligned - base);
            if (tail > 0) ::munmap(aligned + size, tail);
            base = aligned;
            ::madvise(base, size, MADV_HUGEPAGE);
        }
        return Mapping(base, size);
    }
};

struct RowStore::Block {
    Mapping memory; // the rows while they are in memory; empty once in the file
    std::size_t capacity = 0;
    std::size_t used = 0; // row bytes from the start
    int firstRow = 0;
    int rows = 0;
    // Variable rows: the offset of row i is a uint32 at offsetsEnd - 4 (i + 1),
    // the table growing down from the block's end.
    std::size_t offsetsEnd = 0;
    std::uint64_t fileOffset = 0;
    std::size_t fileBytes = 0; // 0 while in memory
};

// The unlinked temporary file and the few blocks of it mapped for reading.
struct RowStore::SpillFile {
    int fd = -1;
    std::string folder;
    std::uint64_t end = 0;
    struct Window {
        const Block* block = nullptr;
        Mapping map;
        unsigned long used = 0;
    };
    Window windows[kFileWindows];
    unsigned long clock = 0;

    SpillFile()
    {
        folder = TempFolder();
        // Unlinked from the start, so that nothing stays behind after a crash.
        fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            std::string name = folder + "/velmora-rows-XXXXXX";
            fd = ::mkostemp(name.data(), O_CLOEXEC); // 0600
            if (fd >= 0) ::unlink(name.c_str());
        }
        if (fd < 0) NoRoomInFile(folder, errno);
    }
    ~SpillFile()
    {
        for (auto& w : windows) w.map.Reset();
        if (fd >= 0) ::close(fd);
    }

    std::uint64_t Write(const char* p, std::size_t n)
    {
        const std::uint64_t at = end;
        std::size_t done = 0;
        while (done < n) {
            const ssize_t r = ::pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) NoRoomInFile(folder, r < 0 ? errno : ENOSPC);
            done += static_cast<std::size_t>(r);
        }
        end = RoundUp(at + n, kPage); // every block maps from a page boundary
        return at;
    }

    const char* Map(const Block& b)
    {
        Window* oldest = &windows[0];
        for (auto& w : windows) {
            if (w.block == &b) {
                w.used = ++clock;
                return w.map.p;
            }
            if (w.used < oldest->used) oldest = &w;
        }
        oldest->map.Reset();
        oldest->block = nullptr;
        void* p = ::mmap(nullptr, b.fileBytes, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(b.fileOffset));
        if (p == MAP_FAILED) NoRoomInFile(folder, errno);
        oldest->map = Mapping(static_cast<char*>(p), b.fileBytes);
        oldest->block = &b;
        oldest->used = ++clock;
        return oldest->map.p;
    }

    // Blocks may move in their vector: forget where they were.
    void Forget()
    {
        for (auto& w : windows) {
            w.map.Reset();
            w.block = nullptr;
        }
    }
};

std::size_t FixedSize(CellStorage s)
{
    switch (s) {
    case CellStorage::Int16: return 2;
    case CellStorage::Int32: return 4;
    case CellStorage::Int64: return 8;
    case CellStorage::Bool: return 1;
    case CellStorage::Double: return 8;
    case CellStorage::Float: return 4;
    case CellStorage::Date: return kPackedDateBytes;
    case CellStorage::Time: return kPackedTimeBytes;
    case CellStorage::Timestamp: return kPackedDateBytes + kPackedTimeBytes;
    case CellStorage::Bytes: return 0;
    }
    return 0;
}

RowMemory::~RowMemory()
{
    for (auto [p, n] : kept_) ::munmap(p, n);
}

std::size_t RowMemory::BytesKept() const
{
    std::lock_guard lock(mu_);
    return bytes_;
}

char* RowMemory::Take(std::size_t size)
{
    std::lock_guard lock(mu_);
    const auto it = std::find_if(kept_.begin(), kept_.end(), [size](const auto& k) { return k.second == size; });
    if (it == kept_.end()) return nullptr;
    char* p = it->first;
    kept_.erase(it);
    bytes_ -= size;
    return p;
}

bool RowMemory::Give(char* p, std::size_t size)
{
    std::lock_guard lock(mu_);
    if (bytes_ + size > keep_) return false;
    ::madvise(p, size, MADV_FREE);
    kept_.emplace_back(p, size);
    bytes_ += size;
    return true;
}

RowStore::RowStore(std::vector<CellStorage> columns, std::size_t memoryBudget, std::shared_ptr<RowMemory> memory)
    : columns_(std::move(columns)), budget_(memoryBudget), memory_(std::move(memory))
{
    bitmapBytes_ = (columns_.size() + 7) / 8;
    for (CellStorage c : columns_) {
        fixedOffset_.push_back(fixedBytes_);
        fixedSize_.push_back(FixedSize(c));
        fixedBytes_ += FixedSize(c);
        variable_ = variable_ || c == CellStorage::Bytes;
    }
    width_ = std::max<std::size_t>(1, bitmapBytes_ + fixedBytes_);
    // Some 32 blocks fill the budget; a small budget gets small blocks.
    blockBytes_ = std::clamp(budget_ / 32, kMinBlockBytes, kMaxBlockBytes);
    blockBytes_ = RoundUp(blockBytes_, blockBytes_ >= kHugePage ? kHugePage : kPage);
}

RowStore::~RowStore()
{
    if (!memory_) return;
    if (file_) file_->Forget(); // its windows go before the blocks they name
    for (Block& b : blocks_)
        if (b.memory.p && memory_->Give(b.memory.p, b.memory.n)) b.memory.p = nullptr;
}
RowStore::RowStore(RowStore&&) noexcept = default;

// The row is built in place, at the end of the last block: bitmap and
// fixed part first, zeroed, then the variable values as they come.
void RowStore::StartRow()
{
    rowLen_ = 0;
    const std::size_t head = variable_ ? bitmapBytes_ + fixedBytes_ : width_;
    Room(head);
    std::memset(row_, 0, head);
    rowLen_ = head;
}

// Room for the row being built to grow to n bytes (its offset slot
// included); a new block takes the part built so far along.
void RowStore::Room(std::size_t n)
{
    if (n <= rowRoom_) return;
    Block* b = blocks_.empty() ? nullptr : &blocks_.back();
    const std::size_t slot = variable_ ? sizeof(std::uint32_t) : 0;
    const std::size_t table = b ? static_cast<std::size_t>(b->rows + 1) * slot : slot;
    if (b && b->used + n + table <= b->capacity) {
        row_ = b->memory.p + b->used;
        rowRoom_ = b->capacity - b->used - table;
        return;
    }
    std::string built(row_ ? row_ : "", rowLen_); // a spill may take the old block's memory
    try {
        b = &NewBlock(n);
    } catch (...) {
        nextColumn_ = 0; // the row is dropped; those before it stay
        rowLen_ = rowRoom_ = 0;
        row_ = nullptr;
        throw;
    }
    row_ = b->memory.p;
    std::memcpy(row_, built.data(), built.size());
    rowRoom_ = b->capacity - slot;
}

void RowStore::PutNull()
{
    if (nextColumn_ == 0) StartRow();
    row_[nextColumn_ / 8] = static_cast<char>(row_[nextColumn_ / 8] | (1 << (nextColumn_ % 8)));
    if (columns_[nextColumn_] == CellStorage::Bytes) {
        Room(rowLen_ + 1);
        row_[rowLen_++] = 0; // length 0
    }
    ++nextColumn_;
}

void RowStore::PutFixed(const void* bytes)
{
    if (nextColumn_ == 0) StartRow();
    std::memcpy(row_ + bitmapBytes_ + fixedOffset_[nextColumn_], bytes, fixedSize_[nextColumn_]);
    ++nextColumn_;
}

void RowStore::PutBytes(std::string_view bytes)
{
    if (nextColumn_ == 0) StartRow();
    Room(rowLen_ + 10 + bytes.size());
    char* p = row_ + rowLen_;
    for (std::size_t n = bytes.size();; n >>= 7) {
        if (n < 0x80) {
            *p++ = static_cast<char>(n);
            break;
        }
        *p++ = static_cast<char>((n & 0x7f) | 0x80);
    }
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    rowLen_ = static_cast<std::size_t>(p - row_) + bytes.size();
    ++nextColumn_;
}

// Past the budget the last block goes to the file and its memory takes the
// next rows, so that the memory held, with the few blocks of the file that
// are mapped for reading, stays within the budget.
RowStore::Block& RowStore::NewBlock(std::size_t rowBytes)
{
    const std::size_t need = variable_ ? rowBytes + sizeof(std::uint32_t) : rowBytes;
    const std::size_t capacity = std::max(blockBytes_, RoundUp(need, kPage));
    Mapping memory;
    // The budget holds the blocks in memory and the file's mapped windows.
    if (!blocks_.empty() && memoryBytes_ + capacity + kFileWindows * blockBytes_ > budget_) {
        Block& last = blocks_.back();
        Spill(last);
        if (last.memory.n >= capacity) {
            memory = std::move(last.memory);
        } else {
            memoryBytes_ -= last.memory.n;
            last.memory.Reset();
        }
    }
    if (!memory.p) {
        memory = Mapping::Memory(capacity, memory_.get());
        memoryBytes_ += memory.n;
    }
    Block b;
    b.capacity = memory.n;
    b.memory = std::move(memory);
    b.firstRow = rows_;
    b.offsetsEnd = b.capacity;
    if (file_) file_->Forget();
    blocks_.push_back(std::move(b));
    return blocks_.back();
}

void RowStore::Spill(Block& b)
{
    if (!file_) file_ = std::make_unique<SpillFile>();
    char* data = b.memory.p;
    std::size_t bytes = b.used;
    std::size_t offsetsEnd = 0;
    if (variable_) {
        // The offset table moves down to just after the rows.
        const std::size_t table = static_cast<std::size_t>(b.rows) * sizeof(std::uint32_t);
        const std::size_t at = RoundUp(b.used, sizeof(std::uint32_t));
        std::memmove(data + at, data + b.offsetsEnd - table, table);
        bytes = at + table;
        offsetsEnd = bytes;
    }
    std::uint64_t where = 0;
    try {
        where = file_->Write(data, bytes);
    } catch (...) {
        if (variable_) { // back where the block in memory keeps it
            const std::size_t table = static_cast<std::size_t>(b.rows) * sizeof(std::uint32_t);
            std::memmove(data + b.offsetsEnd - table, data + offsetsEnd - table, table);
        }
        throw;
    }
    b.fileOffset = where;
    b.fileBytes = std::max<std::size_t>(bytes, 1);
    if (variable_) b.offsetsEnd = offsetsEnd;
}

void RowStore::Commit()
{
    if (nextColumn_ != columns_.size()) throw std::logic_error("RowStore: incomplete row");
    if (columns_.empty()) StartRow();
    nextColumn_ = 0;
    Block& b = blocks_.back(); // the row is at its end already
    if (variable_) {
        const auto offset = static_cast<std::uint32_t>(b.used);
        std::memcpy(b.memory.p + b.offsetsEnd - static_cast<std::size_t>(b.rows + 1) * sizeof offset, &offset,
                    sizeof offset);
    }
    b.used += rowLen_;
    ++b.rows;
    ++rows_;
    // What is left of the block for the next row, its offset slot taken.
    const std::size_t table = variable_ ? static_cast<std::size_t>(b.rows + 1) * sizeof(std::uint32_t) : 0;
    rowRoom_ = b.capacity >= b.used + table ? b.capacity - b.used - table : 0;
    row_ = b.memory.p + b.used;
    rowLen_ = 0;
}

const char* RowStore::BlockData(const Block& b) const
{
    if (b.memory.p) return b.memory.p;
    return file_->Map(b);
}

RowStore::RowRef RowStore::Row(int row) const
{
    const Block* b = nullptr;
    if (!variable_) {
        // Every fixed-size block but perhaps one larger than a block holds
        // the same number of rows.
        const auto perBlock = static_cast<int>(blocks_.front().capacity / width_);
        b = &blocks_[static_cast<std::size_t>(row / perBlock)];
        return RowRef(*this, BlockData(*b) + static_cast<std::size_t>(row - b->firstRow) * width_);
    }
    if (row >= blocks_.back().firstRow) {
        b = &blocks_.back(); // the rows just fetched: what an export reads
    } else {
        auto it = std::upper_bound(blocks_.begin(), blocks_.end(), row,
                                   [](int r, const Block& blk) { return r < blk.firstRow; });
        b = &*(it - 1);
    }
    const char* data = BlockData(*b);
    const std::size_t slot = b->offsetsEnd - static_cast<std::size_t>(row - b->firstRow + 1) * sizeof(std::uint32_t);
    return RowRef(*this, data + LoadU32(data + slot));
}

std::string_view RowStore::RowRef::Cell(int col) const { return s_->CellIn(p_, col); }

std::string_view RowStore::CellIn(const char* p, int col) const
{
    const CellStorage s = columns_[static_cast<std::size_t>(col)];
    if (s != CellStorage::Bytes)
        return std::string_view(p + bitmapBytes_ + fixedOffset_[static_cast<std::size_t>(col)],
                                fixedSize_[static_cast<std::size_t>(col)]);
    const char* v = p + bitmapBytes_ + fixedBytes_;
    for (int c = 0;; ++c) {
        if (columns_[static_cast<std::size_t>(c)] != CellStorage::Bytes) continue;
        const std::size_t n = GetLength(v);
        if (c == col) return std::string_view(v, n);
        v += n;
    }
}

void RowStore::RowRef::Cells(std::string_view* cells) const { s_->CellsIn(p_, cells); }

void RowStore::CellsIn(const char* p, std::string_view* cells) const
{
    const char* v = p + bitmapBytes_ + fixedBytes_;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (columns_[c] != CellStorage::Bytes) {
            cells[c] = std::string_view(p + bitmapBytes_ + fixedOffset_[c], fixedSize_[c]);
            continue;
        }
        const std::size_t n = GetLength(v);
        cells[c] = std::string_view(v, n);
        v += n;
    }
}

std::size_t RowStore::BytesHeld() const { return memoryBytes_; }

std::size_t RowStore::BytesInFile() const
{
    std::size_t n = 0;
    for (const auto& b : blocks_) n += b.fileBytes;
    return n;
}
