#pragma once
// Little helpers for building and reading TDS byte streams.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tds {

// A malformed request: the session answers by dropping the connection.
struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A growable byte buffer with inline appends: rows are encoded a few bytes
// at a time, millions of times, so every append must be a pointer bump.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes& o) { append(o.data(), o.size()); }
    Bytes& operator=(const Bytes& o)
    {
        if (this != &o) {
            clear();
            append(o.data(), o.size());
        }
        return *this;
    }
    Bytes(Bytes&& o) noexcept : p_(std::move(o.p_)), size_(o.size_), cap_(o.cap_) { o.size_ = o.cap_ = 0; }
    Bytes& operator=(Bytes&& o) noexcept
    {
        p_ = std::move(o.p_);
        size_ = o.size_;
        cap_ = o.cap_;
        o.size_ = o.cap_ = 0;
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    char* data() { return p_.get(); }
    const char* data() const { return p_.get(); }
    char& operator[](size_t i) { return p_[i]; }
    char operator[](size_t i) const { return p_[i]; }
    operator std::string_view() const { return std::string_view(p_.get(), size_); }
    std::string str() const { return std::string(p_.get(), size_); }

    void reserve(size_t n)
    {
        if (n > cap_) grow(n);
    }
    void push_back(char c)
    {
        if (size_ == cap_) grow(size_ + 1);
        p_[size_++] = c;
    }
    void append(const char* d, size_t n)
    {
        if (size_ + n > cap_) grow(size_ + n);
        if (n) std::memcpy(p_.get() + size_, d, n);
        size_ += n;
    }
    void append(std::string_view v) { append(v.data(), v.size()); }
    void append(size_t n, char c)
    {
        if (size_ + n > cap_) grow(size_ + n);
        std::memset(p_.get() + size_, c, n);
        size_ += n;
    }
    void resize(size_t n, char c = '\0')
    {
        if (n > size_)
            append(n - size_, c);
        else
            size_ = n;
    }
    void clear() { size_ = 0; }
    // Removes n bytes at pos.
    void erase(size_t pos, size_t n)
    {
        std::memmove(p_.get() + pos, p_.get() + pos + n, size_ - pos - n);
        size_ -= n;
    }
    // Overwrites bytes already written (lengths patched after the data).
    void overwrite(size_t pos, std::string_view v) { std::memcpy(p_.get() + pos, v.data(), v.size()); }

private:
    void grow(size_t need)
    {
        size_t cap = cap_ ? cap_ * 2 : 256;
        while (cap < need) cap *= 2;
        std::unique_ptr<char[]> n(new char[cap]);
        if (size_) std::memcpy(n.get(), p_.get(), size_);
        p_ = std::move(n);
        cap_ = cap;
    }

    std::unique_ptr<char[]> p_;
    size_t size_ = 0;
    size_t cap_ = 0;
};

inline void putU8(Bytes& b, uint8_t v) { b.push_back(static_cast<char>(v)); }
inline void putU16(Bytes& b, uint16_t v)
{
    char c[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    b.append(c, 2);
}
inline void putU16BE(Bytes& b, uint16_t v)
{
    char c[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    b.append(c, 2);
}
inline void putU32(Bytes& b, uint32_t v)
{
    char c[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                 static_cast<char>(v >> 24)};
    b.append(c, 4);
}
inline void putU32BE(Bytes& b, uint32_t v)
{
    char c[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    b.append(c, 4);
}
inline void putU64(Bytes& b, uint64_t v)
{
    putU32(b, static_cast<uint32_t>(v));
    putU32(b, static_cast<uint32_t>(v >> 32));
}
inline void putN(Bytes& b, uint64_t v, int n) // n little-endian bytes
{
    char c[8];
    for (int i = 0; i < 8; ++i) c[i] = static_cast<char>(v >> (8 * i));
    b.append(c, static_cast<size_t>(n));
}
inline void setU16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = static_cast<char>(v);
    b[at + 1] = static_cast<char>(v >> 8);
}

// Appends UTF-8 text as UTF-16LE; returns the number of UTF-16 code units.
// Broken UTF-8 becomes U+FFFD.
size_t putUtf16(Bytes& b, std::string_view utf8);
// UTF-16 code units that putUtf16 would write.
size_t utf16Length(std::string_view utf8);
// UTF-16LE bytes to UTF-8 (lone surrogates become U+FFFD).
std::string fromUtf16(std::string_view utf16le);

// B_VARCHAR: one length byte (characters), then UTF-16LE.
void putBVarchar(Bytes& b, std::string_view utf8);
// US_VARCHAR: two length bytes (characters), then UTF-16LE.
void putUsVarchar(Bytes& b, std::string_view utf8);

// Bounds-checked reader over a request payload.
class Reader {
public:
    explicit Reader(std::string_view data) : d_(data) {}
    size_t pos() const { return p_; }
    size_t left() const { return d_.size() - p_; }
    bool atEnd() const { return p_ >= d_.size(); }
    void need(size_t n) const
    {
        if (left() < n) throw ProtocolError("request shorter than its fields");
    }
    uint8_t u8()
    {
        need(1);
        return static_cast<uint8_t>(d_[p_++]);
    }
    uint16_t u16()
    {
        need(2);
        uint16_t v = static_cast<uint8_t>(d_[p_]) | (static_cast<uint8_t>(d_[p_ + 1]) << 8);
        p_ += 2;
        return v;
    }
    uint32_t u32()
    {
        uint32_t lo = u16();
        return lo | (static_cast<uint32_t>(u16()) << 16);
    }
    uint64_t u64()
    {
        uint64_t lo = u32();
        return lo | (static_cast<uint64_t>(u32()) << 32);
    }
    uint64_t uN(int n)
    {
        need(n);
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(d_[p_ + i])) << (8 * i);
        p_ += n;
        return v;
    }
    std::string_view bytes(size_t n)
    {
        need(n);
        auto v = d_.substr(p_, n);
        p_ += n;
        return v;
    }
    std::string bVarchar() { return fromUtf16(bytes(size_t(u8()) * 2)); }
    void skip(size_t n) { bytes(n); }

private:
    std::string_view d_;
    size_t p_ = 0;
};

} // namespace tds
