#pragma once
// How a date or a time sits in a row store's cell: a date is an int16 year,
// then a byte each for month and day; a time is a byte each for hour, minute
// and second; a timestamp is a date followed by a time.
#include <cstddef>

#include "platform/db/valuetext.h"

inline constexpr std::size_t kPackedDateBytes = 4;
inline constexpr std::size_t kPackedTimeBytes = 3;

void PackDate(char* out, DateParts d);
void PackTime(char* out, TimeParts t);
DateParts UnpackDate(const char* p);
TimeParts UnpackTime(const char* p);
