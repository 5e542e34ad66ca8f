#pragma once
// The rows of a result, packed into large blocks: a null bitmap, the
// fixed-size values in their binary form, then the variable ones, each with
// a length ahead of it. No allocation per row or per cell.
#include <cstddef>
#include <cstdint>
#include <memory>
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
    Date,      // int16 year, uint8 month, uint8 day
    Time,      // uint8 hour, minute, second
    Timestamp, // date then time
    Bytes,     // variable length
};

std::size_t FixedSize(CellStorage s); // 0 for Bytes

class RowStore {
public:
    explicit RowStore(std::vector<CellStorage> columns);

    // A row is built with one Put per column, in column order, then Commit.
    void PutNull();
    void PutFixed(const void* bytes); // FixedSize(column) bytes
    void PutBytes(std::string_view bytes);
    void Commit();

    int Rows() const { return rows_; }
    bool IsNull(int row, int col) const;
    // The stored bytes of a cell (FixedSize bytes for a fixed column).
    std::string_view Cell(int row, int col) const;
    // The cell's bytes, or none when it is null: one look-up for both.
    std::optional<std::string_view> Value(int row, int col) const;

    std::size_t BytesHeld() const; // blocks allocated so far

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
        std::size_t used = 0;
        int firstRow = 0;
        std::vector<std::uint32_t> offsets; // rows of variable size only
    };
    const char* RowStart(int row) const;
    std::string_view CellIn(const char* row, int col) const;

    std::vector<CellStorage> columns_;
    std::vector<std::size_t> fixedOffset_; // in the row, after the bitmap
    std::size_t bitmapBytes_ = 0;
    std::size_t fixedBytes_ = 0;
    bool variable_ = false;
    int rowsPerBlock_ = 0; // fixed-size rows only
    std::vector<Block> blocks_;
    int rows_ = 0;

    std::string pending_; // the row being built
    std::size_t nextColumn_ = 0;
};
