#pragma once
// A secret (the password) kept where it leaves no copy behind: one buffer,
// taken once and never moved, that is overwritten before it is given back.
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

// Overwrites the whole of s's buffer, also what lies past its end, and
// empties it.
inline void Wipe(std::string& s)
{
    explicit_bzero(s.data(), s.capacity());
    s.clear();
}

// Wipes s when the scope ends, however it ends.
struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { Wipe(s); }
};

class SecretBytes {
public:
    // Room for capacity bytes; never inside the object itself, so that a
    // short secret is not copied along with it.
    explicit SecretBytes(std::size_t capacity) { bytes_.reserve(std::max<std::size_t>(capacity, 64)); }
    ~SecretBytes() { ::Wipe(bytes_); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    // Appending no more than the capacity given moves nothing.
    std::string& Bytes() { return bytes_; }
    std::string_view View() const { return bytes_; }
    void Wipe() { ::Wipe(bytes_); }

private:
    std::string bytes_;
};
