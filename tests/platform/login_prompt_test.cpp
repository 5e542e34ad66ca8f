// The Qt login prompt: caption, texts, limits, asterisks, focus, OK and Cancel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include "platform/dialogs.h"
#include "platform/qt_dialogs.h"
#include "platform/text.h"

namespace {

// Drive's timer callback fills this while the prompt is open, and the test reads it after
// LoginPrompt has returned. The callback holds it by reference, so it must outlive that call.
struct Seen {
    QString title, labels, buttons, focused;
    int userMax = 0, passMax = 0;
    bool passHidden = false;
    bool labelsPlain = true;
    int passChar = 0;
};

// Once the prompt is up: looks at it into seen, types, and presses the
// button named press.
void Drive(Seen& seen, QString typeUser, QString typePass, QString press)
{
    // LoginPrompt blocks in its own modal loop, so Drive has to be called before it; the zero
    // timer then fires inside that loop. By then Drive has returned, which is why the three
    // strings are captured by value.
    QTimer::singleShot(0, [&seen, typeUser, typePass, press] {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        seen.title = d->windowTitle();
        for (auto* l : d->findChildren<QLabel*>()) {
            seen.labels += l->text() + "|";
            // One label in another format turns this false for good, whichever label comes last.
            seen.labelsPlain = seen.labelsPlain && l->textFormat() == Qt::PlainText;
        }
        auto* user = d->findChild<QLineEdit*>(QStringLiteral("UserName"));
        auto* pass = d->findChild<QLineEdit*>(QStringLiteral("Password"));
        ASSERT_TRUE(user && pass);
        // Activation and focus reach the new window as events, so pending ones are run before the
        // focused widget is read.
        QApplication::processEvents();
        if (QWidget* f = QApplication::focusWidget()) seen.focused = f->objectName();
        seen.userMax = user->maxLength();
        seen.passMax = pass->maxLength();
        seen.passHidden = pass->echoMode() == QLineEdit::Password;
        seen.passChar = pass->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, pass);
        user->setText(typeUser);
        pass->setText(typePass);
        for (auto* b : d->findChildren<QPushButton*>()) {
            seen.buttons += b->text() + "|";
            // The click waits for the next turn of the loop: pressed here, it would close the
            // dialog while its buttons are still being listed.
            if (b->text() == press) QTimer::singleShot(0, b, &QPushButton::click);
        }
    });
}

TEST(LoginPrompt, QtDialogAsksForUserAndPassword)
{
    auto dialogs = MakeQtDialogs();
    // The user name starts filled and the password empty. That decides the starting focus, and it
    // shows that OK overwrites an old value.
    std::string user = "sa", password;
    Seen seen;
    Drive(seen, QStringLiteral("velmora"), QStringLiteral("Secret-1"), QStringLiteral("&OK"));
    EXPECT_TRUE(dialogs->LoginPrompt("<b>demo</b>", user, password));
    EXPECT_EQ(seen.title, "Database Login");
    EXPECT_TRUE(seen.labels.contains("Database: <b>demo</b>|"));
    EXPECT_TRUE(seen.labelsPlain);
    EXPECT_TRUE(seen.labels.contains("&User Name:"));
    EXPECT_TRUE(seen.labels.contains("&Password:"));
    EXPECT_TRUE(seen.buttons.contains("&OK|") && seen.buttons.contains("Cancel|"));
    EXPECT_EQ(seen.userMax, 31);
    EXPECT_EQ(seen.passMax, 31);
    EXPECT_TRUE(seen.passHidden);
    EXPECT_EQ(seen.passChar, '*');
    EXPECT_EQ(seen.focused, "Password"); // a user name was there already
    EXPECT_EQ(user, "velmora");
    EXPECT_EQ(password, "Secret-1");
}

TEST(LoginPrompt, CancelChangesNothingAndEmptyUserTakesFocus)
{
    auto dialogs = MakeQtDialogs();
    // Both start empty and the driver types into both fields, so a Cancel that copied the fields
    // back would show up below.
    std::string user, password;
    Seen seen;
    Drive(seen, QStringLiteral("typed"), QStringLiteral("pw"), QStringLiteral("Cancel"));
    EXPECT_FALSE(dialogs->LoginPrompt("demo", user, password));
    EXPECT_EQ(seen.focused, "UserName");
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "");
}

} // namespace
