#pragma once
#include <cstddef>

// How the text export lays out its lines: ';' between the texts as they
// come, or RFC 4180 (',' and a value that holds the separator, a quote or
// a line break in quotes, its quotes doubled).
struct TLineFormat {
    char separator = ';';
    bool quoted = false;
};
inline constexpr TLineFormat kSemicolonLines{';', false};
inline constexpr TLineFormat kCsvLines{',', true};
// The room a text of room bytes needs in format.
inline std::size_t QuotedRoom(std::size_t room, const TLineFormat& format)
{
    return format.quoted ? 2 * room + 2 : room;
}
