#include <algorithm>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStringList>
#include <QVBoxLayout>

#include <string.h>
#include <unistd.h>

#include "platform/qt_dialogs.h"
#include "platform/qt_progress.h"
#include "platform/qt_text.h"

namespace {

// "Desc|pattern|Desc|pattern" as Qt name filters. The description is kept as
// it stands; the pattern goes behind it for Qt to read (*.* matches every
// file here, as it does on the system the filters come from).
QStringList NameFilters(const std::string& filter)
{
    QStringList parts = ToQ(filter).split(QLatin1Char('|'));
    QStringList out;
    // Works in pairs, so a last description without a pattern is dropped.
    // "Text|*.txt;*.log|All|*.*" gives "Text (*.txt *.log)" and "All (*)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString pattern = parts[i + 1];
        pattern.replace(QLatin1String("*.*"), QLatin1String("*"));
        out << parts[i] + QLatin1String(" (") + pattern.replace(QLatin1Char(';'), QLatin1Char(' ')) + QLatin1Char(')');
    }
    return out;
}

// An existing file is tested itself; for a new name the folder that would hold it must be
// writable.
bool WritableChoice(const QString& path)
{
    const QFileInfo fi(path);
    if (fi.exists()) return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
    return ::access(QFile::encodeName(fi.absolutePath()).constData(), W_OK) == 0;
}

// The login prompt's password box shows an asterisk for each character.
class AsteriskStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == QStyle::SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// A message as the box shows it: a NUL, which would end the text where it
// is drawn, shows as the sign for it and the rest follows.
QString ShownText(std::string_view text) { return ToQ(text).replace(QChar(0), QChar(0x2400)); }

// A text too long for the screen (a server message of many thousand
// characters) scrolls in a text view in the label's place, sized so that
// the box and its buttons stay within the screen. Done last: setting the
// icon or the buttons lays the box out anew.
void FitOnScreen(QMessageBox& box)
{
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    QScreen* screen = box.screen();
    if (!label || !grid || !screen) return;
    const QRect room = screen->availableGeometry();
    const QFontMetrics fm = box.fontMetrics();
    const int width = std::min(room.width() * 2 / 3, 60 * fm.averageCharWidth());
    const QRect needs =
        fm.boundingRect(QRect(0, 0, width, room.height() * 4), Qt::TextWordWrap | Qt::TextWrapAnywhere, label->text());
    if (needs.height() <= room.height() / 2) return;
    int row = 0, column = 0, rows = 0, columns = 0;
    grid->getItemPosition(grid->indexOf(label), &row, &column, &rows, &columns);
    grid->removeWidget(label);
    label->hide(); // keeps the text, for QMessageBox::text()
    auto* view = new QPlainTextEdit(&box);
    view->setObjectName(QStringLiteral("qt_msgbox_text"));
    view->setReadOnly(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->setFrameShape(QFrame::NoFrame);
    view->setPlainText(label->text());
    view->setFixedSize(width + view->verticalScrollBar()->sizeHint().width(), room.height() / 2);
    grid->addWidget(view, row, column, rows, columns);
}

// The password box's buffer takes its longest text from the start, so that
// typing never moves it and leaves no shorter copy behind.
void RoomForPassword(QLineEdit* box)
{
    box->setText(QString(box->maxLength(), QChar(u' ')));
    box->clear();
}

// Moves the typed password into password (when given) and overwrites the
// box's buffer, which its text() shares, in place: the characters and
// what lies around them. setText then drops the box's undo steps.
void TakePassword(QLineEdit* box, std::string* password)
{
    QString typed = box->text();
    if (password) {
        password->reserve(std::max<std::size_t>(3 * static_cast<std::size_t>(typed.size()), 64));
        AppendFromQ(*password, typed);
    }
    const auto& d = typed.data_ptr();
    if (d.isMutable()) { // not the read-only empty text
        QChar* from = const_cast<QChar*>(typed.constData()) - d.freeSpaceAtBegin();
        explicit_bzero(from, static_cast<std::size_t>(d.freeSpaceAtBegin() + typed.size() + d.freeSpaceAtEnd()) *
                                 sizeof(QChar));
    }
    box->setText(QString());
}

class QtDialogs final : public DialogsSeam {
public:
    MsgResult MessageBox(std::string_view text, std::string_view caption, MsgIcon icon, MsgButtons buttons) override
    {
        QMessageBox box(QApplication::activeWindow());
        box.setWindowModality(Qt::ApplicationModal);
        box.setWindowTitle(ToQ(caption));
        // Texts come from servers, files and users: never read as markup.
        box.setTextFormat(Qt::PlainText);
        box.setText(ShownText(text));
        // A report can be selected and copied (a changed certificate's
        // fingerprints, the line to remove, a server's message).
        if (icon == MsgIcon::Error)
            box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        box.setIcon(icon == MsgIcon::Error         ? QMessageBox::Critical
                    : icon == MsgIcon::Information ? QMessageBox::Information
                                                   : QMessageBox::Question);
        if (buttons == MsgButtons::YesNo) {
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box.setDefaultButton(QMessageBox::Yes);
            FitOnScreen(box);
            return box.exec() == QMessageBox::Yes ? MsgResult::Yes : MsgResult::No;
        }
        box.setStandardButtons(QMessageBox::Ok);
        FitOnScreen(box);
        box.exec();
        return MsgResult::OK;
    }

    bool ExecuteFileDialog(TFileDialog& dlg) override
    {
        const bool save = dlg.DialogKind() == TFileDialog::Kind::Save;
        QFileDialog fd(QApplication::activeWindow());
        fd.setWindowModality(Qt::ApplicationModal);
        fd.setOption(QFileDialog::DontUseNativeDialog, true);
        fd.setOption(QFileDialog::HideNameFilterDetails, true);
        fd.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        // No option asks that the chosen file exist.
        fd.setFileMode(QFileDialog::AnyFile);
        fd.setOption(QFileDialog::DontConfirmOverwrite, !dlg.HasOption(TFileDialog::ofOverwritePrompt));
        fd.setSizeGripEnabled(dlg.HasOption(TFileDialog::ofEnableSizing));
        const QStringList filters = NameFilters(dlg.Filter);
        fd.setNameFilters(filters);
        if (dlg.FilterIndex >= 1 && dlg.FilterIndex <= filters.size())
            fd.selectNameFilter(filters[dlg.FilterIndex - 1]);
        // A typed name without extension takes the chosen file type's.
        fd.setDefaultSuffix(ToQ(dlg.DefaultExtFor(dlg.FilterIndex)));
        // The type box's own signal: a type picked by typing its first
        // letter changes the box without saying so through the dialog.
        auto* types = fd.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        if (types)
            QObject::connect(types, &QComboBox::currentIndexChanged, &fd,
                             [&fd, &dlg](int i) { fd.setDefaultSuffix(ToQ(dlg.DefaultExtFor(i + 1))); });
        if (!dlg.InitialDir.empty()) {
            fd.setDirectory(ToQ(dlg.InitialDir));
            if (!dlg.FileName.empty()) fd.selectFile(QFileInfo(ToQ(dlg.FileName)).fileName());
        } else if (!dlg.FileName.empty()) {
            fd.selectFile(ToQ(dlg.FileName));
        }
        for (;;) {
            if (fd.exec() != QDialog::Accepted || fd.selectedFiles().isEmpty()) return false;
            const QString chosen = fd.selectedFiles().constFirst();
            if (dlg.HasOption(TFileDialog::ofNoReadOnlyReturn) && !WritableChoice(chosen)) {
                QMessageBox warning(QMessageBox::Warning, fd.windowTitle(), QString(), QMessageBox::Ok, &fd);
                warning.setTextFormat(Qt::PlainText);
                warning.setText(QFileInfo(chosen).fileName() + QLatin1String("\nThis file or folder is read-only."));
                warning.exec();
                continue;
            }
            dlg.FileName = FromQ(chosen);
            // The type box's place: with the details hidden the dialog names
            // the chosen filter by its shown text, which is not in the list.
            dlg.FilterIndex =
                types ? types->currentIndex() + 1 : static_cast<int>(filters.indexOf(fd.selectedNameFilter())) + 1;
            return true;
        }
    }

    void WaitForWork(TWork& work, const TCall& call) override
    {
        if (QtCanShowWork())
            QtWaitForWork(work, call, work_);
        else
            DialogsSeam::WaitForWork(work, call); // no window to keep alive
    }

    void PollWork(TWork& work) override
    {
        if (QtCanShowWork()) QtPollWork(work, work_);
    }

    bool LoginPrompt(std::string_view databaseName, std::string& userName, std::string& password) override
    {
        QDialog d(QApplication::activeWindow());
        d.setObjectName(QStringLiteral("LoginDialog"));
        d.setWindowTitle(QStringLiteral("Database Login"));
        d.setWindowModality(Qt::ApplicationModal);
        auto* layout = new QVBoxLayout(&d);
        auto* db = new QLabel(QStringLiteral("Database: ") + ToQ(databaseName), &d);
        db->setTextFormat(Qt::PlainText);
        layout->addWidget(db);
        auto* form = new QFormLayout;
        auto* user = new QLineEdit(ToQ(userName), &d);
        user->setObjectName(QStringLiteral("UserName"));
        user->setMaxLength(31);
        auto* pass = new QLineEdit(&d);
        pass->setObjectName(QStringLiteral("Password"));
        pass->setMaxLength(31);
        pass->setEchoMode(QLineEdit::Password);
        auto* asterisks = new AsteriskStyle;
        asterisks->setParent(&d); // a widget does not own its style
        pass->setStyle(asterisks);
        for (auto [caption, field] : {std::pair{"&User Name:", user}, std::pair{"&Password:", pass}}) {
            auto* label = new QLabel(QString::fromLatin1(caption), &d);
            label->setTextFormat(Qt::PlainText);
            label->setBuddy(field);
            form->addRow(label, field);
        }
        layout->addLayout(form);
        auto* buttons = new QDialogButtonBox(&d);
        auto* ok = buttons->addButton(QStringLiteral("&OK"), QDialogButtonBox::AcceptRole);
        buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
        ok->setDefault(true);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
        layout->addWidget(buttons);
        (user->text().isEmpty() ? user : pass)->setFocus();
        RoomForPassword(pass);
        const bool accepted = d.exec() == QDialog::Accepted;
        if (accepted) userName = FromQ(user->text());
        TakePassword(pass, accepted ? &password : nullptr);
        return accepted;
    }

    // True only for an explicit Yes. No is both the default and the escape button, so a hasty
    // Enter or Esc, or closing the box, refuses the certificate.
    bool TrustServerCertificate(const ServerCertificate& cert) override
    {
        QMessageBox box(QApplication::activeWindow());
        box.setObjectName(QStringLiteral("TrustDialog"));
        box.setWindowModality(Qt::ApplicationModal);
        box.setWindowTitle(QStringLiteral("Server Certificate"));
        box.setIcon(QMessageBox::Warning);
        box.setTextFormat(Qt::PlainText);
        const TrustQuestionTexts question = TrustQuestion(cert);
        box.setText(ToQ(question.text));
        box.setInformativeText(ToQ(question.details));
        // The fingerprint can be selected and copied, to compare it.
        box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    }

    bool WindowClosing() const override { return work_.closing; }
    void EndWorkForSessionEnd() override { QtEndWorkForSessionEnd(work_); }

private:
    QtWorkState work_;
};

} // namespace

std::unique_ptr<DialogsSeam> MakeQtDialogs() { return std::make_unique<QtDialogs>(); }
