// Headless test main: one QApplication for the whole run, the C library's
// locale taken from the environment as the program does.
#include <clocale>
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

#include "platform/default_handler.h"
#include "platform/text.h"

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    UseSystemLocale();
    ::testing::InitGoogleTest(&argc, argv);
    TApplication app(argc, argv);
    TApplication::setApplicationName(QStringLiteral("Velmora"));
    return RUN_ALL_TESTS();
}
