#pragma once
// The screen's mouse cursor, as the handlers set it around long work.
enum class TCursor { Default, HourGlass };

void SetScreenCursor(TCursor c);
TCursor ScreenCursor();
