/*
 * Packs dates and times into the bytes of a row store's cell and unpacks them again, with the year
 * in the machine's own byte order.
 */
#include "platform/db/rowstore_datetime.h"

#include <cstdint>
#include <cstring>

void PackDate(char* out, DateParts d)
{
    const auto y = static_cast<std::int16_t>(d.year);
    std::memcpy(out, &y, 2);
    out[2] = static_cast<char>(d.month);
    out[3] = static_cast<char>(d.day);
}

void PackTime(char* out, TimeParts t)
{
    out[0] = static_cast<char>(t.hour);
    out[1] = static_cast<char>(t.minute);
    out[2] = static_cast<char>(t.second);
}

DateParts UnpackDate(const char* p)
{
    std::int16_t y;
    // p need not be aligned for an int16, so the year is copied out rather than read in place.
    std::memcpy(&y, p, sizeof y);
    return {y, static_cast<unsigned char>(p[2]), static_cast<unsigned char>(p[3])};
}

TimeParts UnpackTime(const char* p)
{
    return {static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]), static_cast<unsigned char>(p[2])};
}
