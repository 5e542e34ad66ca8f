// The Qt login prompt: caption, texts, limits, asterisks, focus, OK and Cancel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QKeyEvent>
#include <QTimer>

#include <string.h>

#include "platform/dialogs.h"
#include "platform/qt_dialogs.h"
#include "platform/text.h"
#include "support/memory_scan.h"

namespace {

// Drives the modal login prompt from inside its own event loop and checks what it shows and hands
// back. A test queues a zero-delay callback with Drive or TypeAndAccept, then calls LoginPrompt,
// which blocks; the callback finds the active modal dialog, works on its boxes and queues a click
// that ends it. What Drive sees goes into a Seen owned by the test, which is checked after
// LoginPrompt returns. The last test instead types key by key and then scans for leftovers of the
// password.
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
    // Must be queued before LoginPrompt is called, since that call blocks until a button is
    // pressed. The strings are captured by value because Drive has returned by the time this runs;
    // seen is captured by reference, so it must outlive the prompt.
    QTimer::singleShot(0, [&seen, typeUser, typePass, press] {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        seen.title = d->windowTitle();
        for (auto* l : d->findChildren<QLabel*>()) {
            // The bar closes each text, so a test can match up to a label's end, as in "Database:
            // <b>demo</b>|".
            seen.labels += l->text() + "|";
            seen.labelsPlain = seen.labelsPlain && l->textFormat() == Qt::PlainText;
        }
        auto* user = d->findChild<QLineEdit*>(QStringLiteral("UserName"));
        auto* pass = d->findChild<QLineEdit*>(QStringLiteral("Password"));
        ASSERT_TRUE(user && pass);
        // Lets pending activation and focus events arrive first, or the focus read next could be
        // missing or out of date.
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
            // The click is queued, not made here, so the loop reads the remaining buttons before
            // the dialog closes. The match is on the exact text, including the mnemonic sign:
            // "&OK", not "OK".
            if (b->text() == press) QTimer::singleShot(0, b, &QPushButton::click);
        }
    });
}

TEST(LoginPrompt, QtDialogAsksForUserAndPassword)
{
    auto dialogs = MakeQtDialogs();
    // The preset name does two jobs: it sends the focus to the password box, and it must be
    // replaced by the typed one.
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
    std::string user, password;
    Seen seen;
    Drive(seen, QStringLiteral("typed"), QStringLiteral("pw"), QStringLiteral("Cancel"));
    EXPECT_FALSE(dialogs->LoginPrompt("demo", user, password));
    EXPECT_EQ(seen.focused, "UserName");
    // Both boxes held typed text when Cancel was pressed, so empty strings here show that it was
    // not copied out.
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "");
}

// Types text into the password box key by key, as a keyboard does, then
// presses OK.
void TypeAndAccept(const std::string& text)
{
    QTimer::singleShot(0, [text] {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        auto* box = d->findChild<QLineEdit*>(QStringLiteral("Password"));
        ASSERT_NE(box, nullptr);
        for (std::size_t i = 0; i < text.size();) {
            char32_t cp = 0;
            // Takes one whole character per round: the two bytes of "á" give one code point, one
            // key press and a step of 2. A length of 0 would never advance, hence the check.
            const std::size_t len = Utf8SequenceLength(text, i, cp);
            ASSERT_GT(len, 0u);
            // One UTF-16 unit per key, so the text must stay within code points up to U+FFFF.
            const QString key(QChar(static_cast<char16_t>(cp)));
            // The key code is 0 because the line edit inserts the event's text, not its code.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, key);
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, key);
            QApplication::sendEvent(box, &press);
            QApplication::sendEvent(box, &release);
            i += len;
        }
        for (auto* b : d->findChildren<QPushButton*>())
            if (b->text() == "&OK") QTimer::singleShot(0, b, &QPushButton::click);
    });
}

TEST(LoginPrompt, TheTypedPasswordLeavesNoCopyBehindInTheBoxOrTheToolkit)
{
    // "Kx9!Velmorá-Zq4#Wp", only as hex digits in the test.
    const PasswordScan scan("4b19d80afc70fb48bdb9a5371f558542a73ce8");
    auto dialogs = MakeQtDialogs();
    std::string user = "velmora", password, typed = scan.Password();
    TypeAndAccept(typed);
    ASSERT_TRUE(dialogs->LoginPrompt("demo", user, password));
    EXPECT_TRUE(password == typed); // not printed: it would leave a copy
    // The caller's copy (the engine wipes it once the connect is done) and
    // the test's own go; nothing else may be left.
    explicit_bzero(password.data(), password.capacity());
    // Wipes the full capacity, not just the length. It has to come after the comparison, which
    // needs both strings, and before the scan, which would otherwise find them.
    explicit_bzero(typed.data(), typed.capacity());
    EXPECT_EQ(scan.Found(), "");
}

} // namespace
