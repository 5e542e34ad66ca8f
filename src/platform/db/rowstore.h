#pragma once
// The rows of a result, packed into large blocks: a null bitmap, the
// fixed-size values in their binary form, then the variable ones, each with
// a length ahead of it. No allocation per row or per cell.
//
// Blocks are mapped memory (huge pages where the system gives them, so that
// filling the cache costs few page faults). Past the memory budget every
// further block is written to a temporary file, which is unlinked from the
// start, and mapped again only while rows of it are read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class CellStorage : std::uint8_t {
    Int16,
    Int32,
    Int64, // also money in 1/10000
    Bool,
    Double,
    Float,
    Date,      // int16 year, uint8 month, uint8 day (rowstore_datetime.h)
    Time,      // uint8 hour, minute, second
    Timestamp, // date then time
    Bytes,     // variable length
};

std::size_t FixedSize(CellStorage s); // 0 for Bytes

// The memory the cached rows of one result may take before they continue in
// a temporary file.
inline constexpr std::size_t kRowCacheMemoryBudget = std::size_t{512} << 20;

// The blocks that the row stores of one engine hand on: a store gives its
// blocks back when it goes, and the next takes them instead of fresh pages,
// which the kernel would zero again (a tenth of a large export's time).
// Blocks kept are marked free for the kernel (MADV_FREE): under memory
// pressure it takes them back, and then they come zeroed.
class RowMemory {
public:
    explicit RowMemory(std::size_t keepBytes = kRowCacheMemoryBudget / 2) : keep_(keepBytes) {}
    ~RowMemory();
    RowMemory(const RowMemory&) = delete;
    RowMemory& operator=(const RowMemory&) = delete;

    std::size_t BytesKept() const;

private:
    friend class RowStore;
    // A kept block of exactly size bytes; null when there is none.
    char* Take(std::size_t size);
    // Keeps the block unless that would pass keepBytes; false: not kept.
    bool Give(char* p, std::size_t size);

    const std::size_t keep_;
    mutable std::mutex mu_;
    std::vector<std::pair<char*, std::size_t>> kept_;
    std::size_t bytes_ = 0;
};

class RowStore {
public:
    // memory: where blocks come from and go back to; none: fresh ones.
    explicit RowStore(std::vector<CellStorage> columns, std::size_t memoryBudget = kRowCacheMemoryBudget,
                      std::shared_ptr<RowMemory> memory = nullptr);
    ~RowStore();
    RowStore(RowStore&&) noexcept;
    RowStore& operator=(RowStore&&) = delete;
    RowStore(const RowStore&) = delete;
    RowStore& operator=(const RowStore&) = delete;

    // A row is built with one Put per column, in column order, then Commit.
    // A Put throws EDBEngineError when the temporary file cannot take the
    // rows (that row is dropped); the rows before it stay readable.
    void PutNull();
    void PutFixed(const void* bytes); // FixedSize(column) bytes
    void PutBytes(std::string_view bytes);
    void Commit();

    int Rows() const { return rows_; }

    // One row, found once for all its cells. Valid until the next Row() or
    // Commit(): a row in the temporary file is mapped only while it is read.
    class RowRef {
    public:
        bool IsNull(int col) const { return (static_cast<unsigned char>(p_[col / 8]) >> (col % 8)) & 1; }
        std::string_view Cell(int col) const;
        // Every cell of the row in one pass (a null one is empty), into cells[0..columns).
        void Cells(std::string_view* cells) const;
        // The cell's bytes, or none when it is null.
        std::optional<std::string_view> Value(int col) const
        {
            if (IsNull(col)) return std::nullopt;
            return Cell(col);
        }

    private:
        friend class RowStore;
        RowRef(const RowStore& s, const char* p) : s_(&s), p_(p) {}
        const RowStore* s_;
        const char* p_;
    };
    RowRef Row(int row) const;

    bool IsNull(int row, int col) const { return Row(row).IsNull(col); }
    // The stored bytes of a cell (FixedSize bytes for a fixed column).
    std::string_view Cell(int row, int col) const { return Row(row).Cell(col); }
    std::optional<std::string_view> Value(int row, int col) const { return Row(row).Value(col); }

    std::size_t BytesHeld() const;   // mapped memory for the rows
    std::size_t BytesInFile() const; // rows moved to the temporary file

private:
    struct Mapping;
    struct Block;
    struct SpillFile;

    Block& NewBlock(std::size_t rowBytes);
    void Spill(Block& b);
    const char* BlockData(const Block& b) const;
    std::string_view CellIn(const char* row, int col) const;
    void CellsIn(const char* row, std::string_view* cells) const;

    std::vector<CellStorage> columns_;
    std::vector<std::size_t> fixedOffset_; // in the row, after the bitmap
    std::vector<std::size_t> fixedSize_;
    std::size_t bitmapBytes_ = 0;
    std::size_t fixedBytes_ = 0;
    std::size_t width_ = 1; // bitmap and fixed part
    bool variable_ = false;
    std::size_t budget_;
    std::size_t blockBytes_;
    std::shared_ptr<RowMemory> memory_;
    std::vector<Block> blocks_;
    std::size_t memoryBytes_ = 0;
    int rows_ = 0;
    std::unique_ptr<SpillFile> file_;

    // The row being built, in place at the end of the last block.
    void StartRow();
    void Room(std::size_t n);
    char* row_ = nullptr;
    std::size_t rowLen_ = 0;
    std::size_t rowRoom_ = 0; // what row_ may grow to in its block
    std::size_t nextColumn_ = 0;
};
