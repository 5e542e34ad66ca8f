// The main window: start-up, activation, closing, and the shared query reset.
#include "query_window/VarQry1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSessionManager>
#include <QShortcut>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>

#include "data_module/DataMod.h"
#include "name_lists/IniFunc.h"
#include "platform/exceptions.h"
#include "platform/qt_text.h"
#include "platform/text.h"
#include "query_window/run_history.h"

TfrmQuery* frmQuery = nullptr;

TfrmQuery::TfrmQuery(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("frmQuery"));
    setWindowTitle(QStringLiteral("Velmora - SQL queries for Microsoft SQL Server"));
    setWindowIcon(QIcon(QStringLiteral(":/velmora.png")));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    CreateControls();
    // 732 x 520 is the outer size; the client area is that less a usual frame.
    resize(kClientWidth, kClientHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect avail = screen->availableGeometry();
        move(avail.center() - QPoint(732 / 2, 520 / 2));
    }
    WireEvents();
    FormCreate();
}

TfrmQuery::~TfrmQuery()
{
    if (DM1) DM1->DB1.OnConnectionLost = nullptr;
}

void TfrmQuery::WireEvents()
{
    connect(bConnect, &QPushButton::clicked, this, [this] { bConnectClick(); });
    connect(bExQuery, &QPushButton::clicked, this, [this] { bExQueryClick(); });
    connect(bNewQry, &QPushButton::clicked, this, [this] { bNewQryClick(); });
    connect(bOpenQry, &QPushButton::clicked, this, [this] { bOpenQryClick(); });
    connect(bSaveQry, &QPushButton::clicked, this, [this] { bSaveQryClick(); });
    connect(bSaveQryAs, &QPushButton::clicked, this, [this] { bSaveQryAsClick(); });
    connect(memVarSel, &QPlainTextEdit::textChanged, this, [this] { EditorTextChanged(); });
    connect(memVarSel, &TSqlEditor::CatalogWanted, this, [this] { OfferNamesOfDatabase(); });
    connect(sbExport, &QPushButton::clicked, this, [this] { sbExportClick(); });
    connect(sbExportTxt, &QPushButton::clicked, this, [this] { sbExportTxtClick(); });
    connect(sbClose, &QPushButton::clicked, this, [this] { sbCloseClick(); });
    // A connection that a call found gone, or that a cancel the server did
    // not answer dropped.
    if (DM1) DM1->DB1.OnConnectionLost = [this] { NotConnectedLook(); };
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager& manager) { CommitDataRequest(manager); });
    WireKeys();
    WireEditorKeys();
}

// Keys anywhere in the window that press a button: they run what a click
// runs, and nothing while the button is disabled. Each button's tooltip
// names its keys.
void TfrmQuery::WireKeys()
{
    const struct {
        QPushButton* button;
        QList<QKeySequence> keys;
        const char* tip;
    } keys[] = {
        // Return is the main keyboard's Enter, Enter the keypad's.
        {bExQuery,
         {QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter),
          QKeySequence(Qt::Key_F9)},
         "Execute (F5, Ctrl+Enter or F9)"},
        {bNewQry, {QKeySequence(Qt::CTRL | Qt::Key_N)}, "New (Ctrl+N)"},
        {bOpenQry, {QKeySequence(Qt::CTRL | Qt::Key_O)}, "Open (Ctrl+O)"},
        {bSaveQry, {QKeySequence(Qt::CTRL | Qt::Key_S)}, "Save (Ctrl+S)"},
        {bSaveQryAs, {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)}, "Save As (Ctrl+Shift+S)"},
    };
    auto* history = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_H), this, [this] { ShowHistory(); });
    history->setContext(Qt::WindowShortcut);
    for (const auto& k : keys) {
        auto* shortcut = new QShortcut(this);
        shortcut->setKeys(k.keys);
        shortcut->setContext(Qt::WindowShortcut);
        QPushButton* button = k.button;
        connect(shortcut, &QShortcut::activated, button, [button] {
            if (button->isEnabled()) button->click();
        });
        button->setToolTip(QString::fromLatin1(k.tip));
    }
}

void TfrmQuery::FormCreate()
{
    LoadComboList("servers.ini", cbSrvName);
    LoadComboList("dbnames.ini", cbDBName);
}

void TfrmQuery::FormActivate() { memVarSel->setFocus(Qt::ActiveWindowFocusReason); }

void TfrmQuery::FormClose() { ResetQuery(); }

void TfrmQuery::sbCloseClick()
{
    // A close the window refused (the text is still to be saved) must not
    // end the program; quitting would also ask again.
    if (close()) QApplication::quit();
}

void TfrmQuery::ResetQuery()
{
    try {
        if (DM1->qryVarSel.Active()) DM1->qryVarSel.Close();
        DM1->qryVarSel.SetSQL("");
    } catch (...) {
        // dropped without a report, whatever it was
    }
}

bool TfrmQuery::event(QEvent* e)
{
    // The first activation only: coming back later keeps the focus where it was.
    if (e->type() == QEvent::WindowActivate && !activated_) {
        activated_ = true;
        const bool handled = QWidget::event(e);
        FormActivate();
        return handled;
    }
    return QWidget::event(e);
}

void TfrmQuery::closeEvent(QCloseEvent* e)
{
    if (sessionEnding_) {
        e->accept();
        return;
    }
    bool canClose = true;
    FormCloseQuery(canClose);
    if (!canClose) {
        e->ignore();
        return;
    }
    FormClose();
    e->accept();
}

namespace {

// The editor's document makes a block break of U+2029 and of the two frame
// marks U+FDD0 and U+FDD1, so such characters of a text go in as their
// escaped UTF-8 bytes: FromQ turns those back into the same bytes.
QString ForEditor(std::string_view text)
{
    const QString q = ToQ(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QString out;
    out.reserve(q.size());
    for (const QChar c : q) {
        const char16_t u = c.unicode();
        if (u == 0x2029 || u == 0xFDD0 || u == 0xFDD1) {
            for (const char b : FromQ(QString(c)))
                out += QChar(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(b)));
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

// The document's own text: toPlainText() would turn no-break spaces into
// blanks and U+2028 into line breaks, changing the bytes of a query file.
QString TfrmQuery::RawEditorText() const
{
    return memVarSel->document()->toRawText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
}

std::string TfrmQuery::EditorText() const { return CrLfLineBreaks(FromQ(RawEditorText())); }

TfrmQuery::TextToRun TfrmQuery::RunText() const
{
    const QTextCursor c = memVarSel->textCursor();
    if (!c.hasSelection()) return {EditorText(), 1};
    // The selection's own text is raw as the document's, breaks as U+2029.
    const QString selected = c.selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return {CrLfLineBreaks(FromQ(selected)), memVarSel->document()->findBlock(c.selectionStart()).blockNumber() + 1};
}

void TfrmQuery::SetEditorText(std::string_view text)
{
    const QString q = ForEditor(text);
    if (q == RawEditorText()) return; // the same text again is no change
    memVarSel->ReplaceAllUndoably(q); // New and Open clear nothing that Ctrl+Z cannot bring back
}

void TfrmQuery::EditorTextChanged()
{
    // textChanged also fires for changes that leave the text as it was.
    QString now = RawEditorText();
    if (now == lastEditorText_) return;
    lastEditorText_ = std::move(now);
    memVarSelChange();
}

std::string TfrmQuery::QueryFileName() const { return FromQ(edQName->text()); }

void TfrmQuery::SetQueryFileName(std::string_view path) { edQName->setText(ToQ(path)); }
