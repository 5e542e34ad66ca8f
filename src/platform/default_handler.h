#pragma once
// The application object: its notify() is the toolkit's default handler for
// failures that no handler caught, and it installs the Qt dialogs.
#include <QApplication>
#include <string>

class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // Shows a failure that reached the toolkit: caption is the title.
    static void HandleException(const std::exception& e);
};

// The default handler's text: a full stop goes after a message whose last
// byte is above '.'.
std::string DefaultHandlerText(const std::string& message);
