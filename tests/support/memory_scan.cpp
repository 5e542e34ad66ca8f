/*
 * Searches the process's resident memory for three encodings of one password. The constructor
 * writes the encodings into a private mapping, whose remaining room is the read buffer. Found()
 * walks the mapping list, asks the kernel which pages are present and gives each run of them to
 * ScanRun(), which reads it block by block and searches every block for each form. As forms and
 * buffer share the one mapping that is skipped, the scan does not report its own working data.
 */
#include "support/memory_scan.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/text.h"

namespace {

// The hex text is at most 200 digits, so 100 bytes as typed and up to 200 for each of the other
// two forms: 500 bytes, well within the room for them.
constexpr std::size_t kFormsRoom = 4096, kBuffer = 4 << 20;
// In the order of forms_, since ScanRun() uses one index for both.
constexpr const char* kFormNames[3] = {"as typed", "as UTF-16LE", "as LOGIN7 carries it"};

unsigned HexDigit(char c)
{
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    throw std::invalid_argument("PasswordScan wants hex digits");
}

} // namespace

PasswordScan::PasswordScan(std::string_view hex)
{
    size_ = kFormsRoom + kBuffer;
    void* at = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("mmap failed");
    area_ = static_cast<char*>(at);
    if (hex.size() % 2 != 0 || hex.size() > 200) throw std::invalid_argument("PasswordScan wants a short hex text");
    char* typed = area_;
    const std::size_t n = hex.size() / 2;
    for (std::size_t i = 0; i < n; ++i)
        typed[i] = static_cast<char>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
    char* utf16 = typed + n;
    std::size_t units = 0;
    for (std::size_t i = 0; i < n;) {
        char32_t cp = 0;
        const std::size_t len = Utf8SequenceLength(std::string_view(typed, n), i, cp);
        // Below 0x10000 each character is exactly one two-byte unit, so no surrogate pairs have to
        // be written. Malformed UTF-8, reported as length 0, would otherwise never advance the
        // loop.
        if (len == 0 || cp >= 0x10000) throw std::invalid_argument("PasswordScan wants text of the BMP");
        utf16[2 * units] = static_cast<char>(cp & 0xFF);
        utf16[2 * units + 1] = static_cast<char>(cp >> 8);
        ++units;
        i += len;
    }
    char* scrambled = utf16 + 2 * units;
    for (std::size_t i = 0; i < 2 * units; ++i) {
        const auto b = static_cast<unsigned char>(utf16[i]);
        // For 'a' the bytes are 61 00: 61 swapped is 16, XOR A5 gives B3, and 00 gives A5. The
        // cast drops the bits the shift pushed above the byte.
        scrambled[i] = static_cast<char>(((b << 4) | (b >> 4)) ^ 0xA5);
    }
    forms_[0] = std::string_view(typed, n);
    forms_[1] = std::string_view(utf16, 2 * units);
    forms_[2] = std::string_view(scrambled, 2 * units);
}

PasswordScan::~PasswordScan()
{
    if (area_) ::munmap(area_, size_);
}

std::string PasswordScan::Password() const
{
    std::string out;
    // More than the usual small-string buffer holds, so even a short password lies on the heap and
    // not inside the string object. Reserving while empty leaves no earlier buffer with a copy.
    out.reserve(64);
    out.append(forms_[0]);
    return out;
}

void PasswordScan::ScanRun(int mem, std::size_t from, std::size_t to, std::string& found) const
{
    char* buffer = area_ + kFormsRoom;
    // Blocks overlap by the size of the UTF-16 form, so a copy of it cut by the end of one block
    // is whole in the next.
    const std::size_t overlap = forms_[1].size();
    for (std::size_t at = from; at < to;) {
        const std::size_t want = std::min(kBuffer, to - at);
        const ssize_t got = ::pread(mem, buffer, want, static_cast<off_t>(at));
        if (got <= 0) return; // a mapping the kernel does not let us read
        for (std::size_t f = 0; f < 3; ++f) {
            const std::string_view needle = forms_[f];
            // An empty form is skipped, as memmem would match it everywhere.
            for (const char* p = buffer; needle.size() > 0;) {
                const std::size_t left = static_cast<std::size_t>(buffer + got - p);
                p = static_cast<const char*>(::memmem(p, left, needle.data(), needle.size()));
                if (!p) break;
                char line[96];
                std::snprintf(line, sizeof line, "%s at %#zx", kFormNames[f],
                              at + static_cast<std::size_t>(p - buffer));
                found += line;
                found += '\n';
                ++p;
            }
        }
        // The last block has to return here: stepping back by the overlap would otherwise read the
        // same tail over and over.
        if (static_cast<std::size_t>(got) < want || at + want >= to) return;
        at += want - overlap;
    }
}

std::string PasswordScan::Found() const
{
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) throw std::runtime_error("cannot open /proc/self/mem");
    std::ifstream maps("/proc/self/maps");
    std::string line, found;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto own = reinterpret_cast<std::size_t>(area_);
    while (std::getline(maps, line)) {
        std::size_t start = 0, end = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%zx-%zx %7s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
        if (start == own || line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos)
            continue;
        // Only the pages that are there: a reserved but untouched range
        // (a sanitizer's shadow) holds nothing and would take ages.
        std::vector<unsigned char> resident;
        // One byte per page is needed for the answer, so the range is asked for in pieces of 1
        // GiB: 262144 bytes each with 4 KiB pages.
        for (std::size_t window = start; window < end;) {
            const std::size_t n = std::min<std::size_t>(end - window, std::size_t(1) << 30);
            resident.assign(n / page, 0);
            if (::mincore(reinterpret_cast<void*>(window), n, resident.data()) != 0) break;
            for (std::size_t i = 0; i < resident.size();) {
                // Only the lowest bit of each byte is defined by mincore.
                if (!(resident[i] & 1)) {
                    ++i;
                    continue;
                }
                // Neighbouring pages are scanned as one run, so a copy that crosses a page border
                // is not missed.
                std::size_t j = i;
                while (j < resident.size() && (resident[j] & 1)) ++j;
                const std::size_t before = found.size();
                ScanRun(mem, window + i * page, window + j * page, found);
                if (found.size() != before) found += "  in " + line + '\n';
                i = j;
            }
            window += n;
        }
    }
    ::close(mem);
    return found;
}
