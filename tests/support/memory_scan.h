#pragma once
// A look through this process's own memory (every readable mapping, as
// /proc/self/maps lists them, read through /proc/self/mem) for the copies
// of a password that are left: as typed (UTF-8), as UTF-16LE, and as
// LOGIN7 carries it (each byte's nibbles swapped, XOR 0xA5). The password
// is given as hex digits and made only inside a mapping of the scan's own,
// which it skips, so that the test itself holds no copy that is found.
#include <cstddef>
#include <string>
#include <string_view>

class PasswordScan {
public:
    explicit PasswordScan(std::string_view hex);
    ~PasswordScan();
    PasswordScan(const PasswordScan&) = delete;
    PasswordScan& operator=(const PasswordScan&) = delete;

    // The password as typed, for a login prompt's script to hand over (and
    // wipe): on the heap, so that moving it never copies it.
    std::string Password() const;
    // Each copy found, its form, address and mapping, one a line; "" when
    // none is left.
    std::string Found() const;

private:
    void ScanRun(int mem, std::size_t from, std::size_t to, std::string& found) const;

    char* area_ = nullptr; // the forms, then the read buffer
    std::size_t size_ = 0;
    std::string_view forms_[3];
};
