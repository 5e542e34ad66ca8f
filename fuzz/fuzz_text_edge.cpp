// The text edge: any bytes cross into a QString and back unchanged, and the
// line-break rewrites leave only CR LF breaks behind.
#include <QString>

#include <string>

#include "fuzz_support.h"
#include "platform/qt_text.h"
#include "platform/text.h"

namespace {

// The two tests look both ways: a CR needs an LF right after it, an LF a CR right before it.
// "a\r\n" passes, "\n\r" fails at index 0, and empty text passes.
bool OnlyCrLfBreaks(std::string_view s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n')) return false;
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
    }
    return true;
}

// Breaks counted the way the rewrite sees them: CR LF once, lone CR, lone LF.
std::size_t Breaks(std::string_view s)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            ++n;
            // Steps over the LF of a pair so that it isn't counted again: "\r\r\n\n" gives 3.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else if (s[i] == '\n') {
            ++n;
        }
    }
    return n;
}

std::string WithoutBreaks(std::string_view s)
{
    std::string out;
    for (char c : s)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A program starts in the "C" locale; set here, before the first input, UTF-8 holds for each
    // run.
    std::setlocale(LC_ALL, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const QString q = ToQ(bytes);
    fuzz::Check(FromQ(q) == bytes, "FromQ(ToQ(bytes)) is not bytes", FromQ(q));
    const QString strict = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // Qt turns malformed bytes into U+FFFD, which encode differently, so such input fails this
    // test and skips the comparison.
    if (strict.toUtf8() == QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())))
        fuzz::Check(q == strict, "valid UTF-8 does not give Qt's own string");

    const std::string crlf = CrLfLineBreaks(bytes);
    fuzz::Check(OnlyCrLfBreaks(crlf), "a lone CR or LF is left", crlf);
    // Dropping every break would pass the checks before and after this one; only the count catches
    // it.
    fuzz::Check(Breaks(crlf) == Breaks(bytes), "line breaks were added or lost", crlf);
    fuzz::Check(WithoutBreaks(crlf) == WithoutBreaks(bytes), "text between breaks changed", crlf);
    fuzz::Check(CrLfLineBreaks(crlf) == crlf, "the rewrite is not stable", crlf);

    const std::string lines = EachLineEndsInCrLf(bytes);
    const bool ended = bytes.empty() || bytes.back() == '\r' || bytes.back() == '\n';
    // "a\nb" becomes "a\r\nb\r\n", while "a\n" gains no second break and empty text stays empty.
    fuzz::Check(lines == (ended ? crlf : crlf + "\r\n"), "EachLineEndsInCrLf", lines);

    const std::string_view t = Trimmed(bytes);
    // The view must point into the input. One starting before it wraps to a huge offset and fails
    // the first test, which also keeps size - from from underflowing.
    const std::size_t from = static_cast<std::size_t>(t.data() - bytes.data());
    fuzz::Check(from <= size && t.size() <= size - from, "Trimmed is not a part of the text");
    fuzz::Check(t.empty() || (static_cast<unsigned char>(t.front()) > 32 && static_cast<unsigned char>(t.back()) > 32),
                "Trimmed left a byte of code 32 or below at an end");
    // Together with the check on both ends, this proves that the trim took everything it should
    // and nothing more.
    for (std::size_t i = 0; i < size; ++i)
        if (i < from || i >= from + t.size())
            fuzz::Check(static_cast<unsigned char>(bytes[i]) <= 32, "Trimmed removed a byte above 32");

    (void)AnsiUpperCase(bytes); // must not crash on any bytes
    return 0;
}
