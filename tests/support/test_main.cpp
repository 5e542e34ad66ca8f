// Headless test main: the C library's locale taken from the environment as
// the program does, and for the whole run the application object the layer
// under test needs: the program's own (VELMORA_TEST_APP_GUI), a bare Qt one
// (VELMORA_TEST_APP_CORE), or none, for the layers without Qt.
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#if defined(VELMORA_TEST_APP_GUI)
#include "platform/default_handler.h"
#elif defined(VELMORA_TEST_APP_CORE)
#include <QCoreApplication>
#endif

#include "platform/text.h"

namespace {

// A folder of the run for what the program keeps in the user's folders
// (known_servers and the history, never the real ~/.config or ~/.local); $SSL_CERT_FILE names a file in
// it, so that no test trusts the caller's bundle, until the test server's
// authority points it at its own folder.
struct RunFolder {
    std::string dir;
    RunFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmora-run-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        ::setenv("SSL_CERT_FILE", (dir + "/authority.pem").c_str(), 1);
    }
    ~RunFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

} // namespace

int main(int argc, char** argv)
{
    const RunFolder run;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    UseSystemLocale();
    ::testing::InitGoogleTest(&argc, argv);
#if defined(VELMORA_TEST_APP_GUI)
    TApplication app(argc, argv);
#elif defined(VELMORA_TEST_APP_CORE)
    QCoreApplication app(argc, argv);
#endif
#if defined(VELMORA_TEST_APP_GUI) || defined(VELMORA_TEST_APP_CORE)
    QCoreApplication::setApplicationName(QStringLiteral("Velmora"));
#endif
    return RUN_ALL_TESTS();
}
