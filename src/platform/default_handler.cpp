/*
 * Turns an exception that escapes an event handler into a message box, so that a std::exception
 * ends one event and not the program; anything thrown of another type passes through notify().
 */
#include "platform/default_handler.h"

#include "platform/dialogs.h"
#include "platform/exceptions.h"
#include "platform/qt_dialogs.h"
#include "platform/qt_text.h"
#include "platform/work.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    // The program's dialogs are Qt's from here on; a test scripts its own
    // over them.
    SetDialogs(MakeQtDialogs());
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        HandleException(e);
    }
    // The failed event is reported to the sender as not handled.
    return false;
}

std::string DefaultHandlerText(const std::string& message)
{
    // Plain char may be signed, and a byte from 0x80 up would then compare below '.'. "Failed"
    // gains a stop; "Failed." and "Failed)" stay as they are.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
    return message;
}

void TApplication::HandleException(const std::exception& e)
{
    const auto* own = dynamic_cast<const Exception*>(&e);
    if (dynamic_cast<const EOperationCancelled*>(&e) && Dialogs().WindowClosing()) return; // see ShowErrorReport
    ShowMessage(DefaultHandlerText(own ? own->Message() : std::string(e.what())),
                FromQ(QApplication::applicationName()), MsgIcon::Error);
}
