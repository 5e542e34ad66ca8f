// The window's controls: kinds, captions, places and first states.
#include <algorithm>

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QSplitter>
#include <QVBoxLayout>

#include "data_module/DataMod.h"
#include "platform/widgets/dbgrid.h"
#include "query_window/VarQry1.h"
#include "query_window/result_tabs.h"
#include "query_window/sql_editor.h"
#include "query_window/status_line.h"

namespace {

// The query bar's height at the window's first size, and its least; the
// result area keeps room for a few rows.
constexpr int kQueryBarHeight = 146;
constexpr int kLeastResultHeight = 60;

QFrame* MakePanel(QWidget* parent, const char* name)
{
    auto* p = new QFrame(parent);
    p->setObjectName(QLatin1String(name));
    // raised outer bevel, lowered inner one
    p->setFrameShape(QFrame::Box);
    // With a line width of 1 and no middle line, the box is 2 * 1 + 0 = 2 pixels wide on each
    // side.
    p->setFrameShadow(QFrame::Raised);
    p->setLineWidth(1);
    p->setMidLineWidth(0);
    return p;
}

// Returns the widget in its own type, so that it can be created, named and placed in one
// expression. The coordinates are relative to the parent panel.
template <class W>
W* Place(W* w, const char* name, int left, int top, int width, int height)
{
    w->setObjectName(QLatin1String(name));
    w->setGeometry(left, top, width, height);
    return w;
}

// Labels size themselves to their caption, as the old toolkit's did; the
// sizes given are what that came to in its font.
QLabel* MakeLabel(QWidget* panel, const char* name, const char* caption, int left, int top, int width, int height)
{
    auto* l = Place(new QLabel(QString::fromLatin1(caption), panel), name, left, top, width, height);
    const QSize hint = l->sizeHint();
    // The given size is a minimum: a label given 34 by 13 whose caption needs 40 by 15 becomes 40
    // by 15, and one that needs less keeps 34 by 13.
    l->resize(std::max(width, hint.width()), std::max(height, hint.height()));
    return l;
}

QPushButton* MakeButton(QWidget* panel, const char* name, const char* caption, int left, int top, int width,
                        bool enabled)
{
    auto* b = Place(new QPushButton(QString::fromLatin1(caption), panel), name, left, top, width, 21);
    b->setEnabled(enabled);
    b->setAutoDefault(false);
    return b;
}

// Speed buttons: raised like push buttons, but never take the focus.
QPushButton* MakeSpeedButton(QWidget* panel, const char* name, const char* caption, int left, int width)
{
    // Top 8 and the common height of 21 line these buttons up with the navigator in the same bar.
    auto* b = MakeButton(panel, name, caption, left, 8, width, true);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

QComboBox* MakeCombo(QWidget* panel, const char* name, int left, int top, int width)
{
    auto* c = Place(new QComboBox(panel), name, left, top, width, 21);
    c->setEditable(true);
    // The name is used as typed: an inline completion would put a list item
    // in its place (a typed blank became "  beta "). The list opens with its
    // arrow or Alt+Down.
    c->setCompleter(nullptr);
    c->setInsertPolicy(QComboBox::NoInsert); // typed names are not items
    c->setDuplicatesEnabled(true);
    return c;
}

// The editor takes the query bar's height as the splitter gives it, less
// what the bar shows below and above it at its first height.
class EditorFollowsBar : public QObject {
public:
    EditorFollowsBar(QWidget* bar, QWidget* editor)
        : QObject(bar), editor_(editor), rest_(kQueryBarHeight - editor->height())
    {
        bar->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Resize)
            editor_->resize(editor_->width(), static_cast<QResizeEvent*>(e)->size().height() - rest_);
        return false;
    }

private:
    QWidget* editor_;
    int rest_;
};

// The query bar keeps its share of the height the splitter has: 146 pixels
// at the window's first size, more in a larger window, what the user made
// it by dragging the handle; never under 146.
class QuerySplitter : public QSplitter {
public:
    QuerySplitter(QWidget* window) : QSplitter(Qt::Vertical, window)
    {
        connect(this, &QSplitter::splitterMoved, this, [this] { share_ = double(sizes()[0]) / Total(); });
    }

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        QSplitter::resizeEvent(e);
        if (count() != 2) return;
        const int total = Total();
        // the first share from the window's first size, whatever size it starts at
        if (share_ <= 0)
            share_ =
                double(kQueryBarHeight) / (TfrmQuery::kClientHeight - (window()->height() - height()) - handleWidth());
        const int bar = std::clamp(static_cast<int>(share_ * total + 0.5), kQueryBarHeight,
                                   std::max(kQueryBarHeight, total - kLeastResultHeight));
        setSizes({bar, total - bar});
    }

private:
    int Total() const { return std::max(1, height() - handleWidth()); }
    double share_ = 0;
};

} // namespace

// The order of the steps matters. Font and palette come first because the children inherit them
// and the labels measure their captions with that font. The panels must exist before anything is
// put in them, the editor before CreateResultArea installs its event filter, and every control
// before the focus order is set. DM1 must already exist, since the status line, grid and navigator
// are tied to its objects.
void TfrmQuery::CreateControls()
{
    QFont font(QStringLiteral("MS Sans Serif"));
    // Set in pixels, like the fixed places and sizes of the controls below.
    font.setPixelSize(11);
    setFont(font);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button)); // clBtnFace
    setPalette(pal);

    CreatePanels();
    CreateConnectionBar();
    CreateQueryBar();
    CreateResultArea();
    CreateButtonBar();
    SetFocusOrder();
    SetFileDialogs();
}

// Top to bottom: connection bar, query bar, result area, button bar. The
// query bar and the result area share what the window's height leaves them
// through a splitter: at the window's first size the query bar is 146
// pixels high, and both grow with the window.
void TfrmQuery::CreatePanels()
{
    Panel2 = MakePanel(this, "Panel2");
    Panel2->setFixedHeight(44);
    splitter = new QuerySplitter(this);
    splitter->setObjectName(QStringLiteral("splitter"));
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(kSplitterHandle);
    Panel4 = MakePanel(splitter, "Panel4");
    Panel4->setMinimumHeight(kQueryBarHeight);
    Panel1 = MakePanel(splitter, "Panel1");
    Panel1->setMinimumHeight(kLeastResultHeight);
    splitter->addWidget(Panel4);
    splitter->addWidget(Panel1);
    Panel3 = MakePanel(this, "Panel3");
    Panel3->setFixedHeight(37);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(Panel2);
    column->addWidget(splitter, 1);
    column->addWidget(Panel3);
    statusLine = new TStatusLine(this);
    column->addWidget(statusLine);
    statusLine->Watch(&DM1->qryVarSel);
    statusLine->ShowConnection(nullptr);
}

void TfrmQuery::CreateConnectionBar()
{
    Label2 = MakeLabel(Panel2, "Label2", "Server:", 20, 21, 34, 13);
    cbSrvName = MakeCombo(Panel2, "cbSrvName", 64, 16, 185);
    Label3 = MakeLabel(Panel2, "Label3", "DataBase:", 258, 21, 50, 13);
    cbDBName = MakeCombo(Panel2, "cbDBName", 320, 15, 281);
    bConnect = MakeButton(Panel2, "bConnect", "Connect", 616, 16, 89, true);
}

void TfrmQuery::CreateQueryBar()
{
    Label1 = MakeLabel(Panel4, "Label1", "Query:", 21, 13, 31, 13);
    edQName = Place(new QLineEdit(Panel4), "edQName", 64, 7, 537, 19);
    edQName->setReadOnly(true);
    memVarSel = Place(new TSqlEditor(Panel4), "memVarSel", 16, 32, 585, 103);
    memVarSel->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memVarSel->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memVarSel->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    memVarSel->setTabChangesFocus(true);
    editorFont_ = memVarSel->font();
    bExQuery = MakeButton(Panel4, "bExQuery", "Execute", 616, 31, 89, false);
    bNewQry = MakeButton(Panel4, "bNewQry", "New", 616, 52, 89, true);
    bOpenQry = MakeButton(Panel4, "bOpenQry", "Open", 616, 73, 89, true);
    bSaveQry = MakeButton(Panel4, "bSaveQry", "Save", 616, 94, 89, false);
    bSaveQryAs = MakeButton(Panel4, "bSaveQryAs", "Save As...", 616, 115, 89, true);
    new EditorFollowsBar(Panel4, memVarSel); // owned by the bar
}

// The grid fills the result area, above the filter box.
void TfrmQuery::CreateResultArea()
{
    dbgVarSel = new TDBGrid(Panel1);
    dbgVarSel->setObjectName(QStringLiteral("dbgVarSel"));
    auto* fill = new QVBoxLayout(Panel1);
    fill->setContentsMargins(0, 0, 0, 0); // inside the bevels
    fill->setSpacing(0);
    fill->addWidget(new TResultTabs(Panel1, DM1->qryVarSel));
    fill->addWidget(dbgVarSel, 1);
    filterBar = new TDBGridFilter(dbgVarSel, Panel1);
    filterBar->setObjectName(QStringLiteral("filterBar"));
    fill->addWidget(filterBar);
    edFilter = filterBar->Edit();
    dbgVarSel->SetDataSource(&DM1->dsVarSel);
    // Ctrl+wheel zooms, over the grid or the editor
    dbgVarSel->viewport()->installEventFilter(this);
    memVarSel->viewport()->installEventFilter(this);
    gridFont_ = dbgVarSel->font();
}

void TfrmQuery::CreateButtonBar()
{
    dbnVarSel = new TDBNavigator(Panel3);
    dbnVarSel->setObjectName(QStringLiteral("dbnVarSel"));
    dbnVarSel->setGeometry(8, 8, 264, 21);
    // The navigator shares the data source with the grid, so both follow the same current record
    // and both let go of it when an export detaches the data set.
    dbnVarSel->SetDataSource(&DM1->dsVarSel);
    sbExport = MakeSpeedButton(Panel3, "sbExport", "Export MS Excel 97", 288, 129);
    sbExportTxt = MakeSpeedButton(Panel3, "sbExportTxt", "Export To Text File", 424, 129);
    sbClose = MakeSpeedButton(Panel3, "sbClose", "Close", 616, 89);
}

void TfrmQuery::SetFocusOrder()
{
    // Panels, labels and the navigator are no tab stops.
    for (QWidget* w : {static_cast<QWidget*>(Panel1), static_cast<QWidget*>(Panel2), static_cast<QWidget*>(Panel3),
                       static_cast<QWidget*>(Panel4), static_cast<QWidget*>(dbnVarSel)})
        w->setFocusPolicy(Qt::NoFocus);

    // Focus order: the panels' order (Panel1, Panel2, Panel3, Panel4), then
    // each control's order inside its panel.
    QWidget* order[] = {dbgVarSel, edFilter, bConnect, cbSrvName, cbDBName, edQName,
                        memVarSel, bExQuery, bNewQry,  bOpenQry,  bSaveQry, bSaveQryAs};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
}

void TfrmQuery::SetFileDialogs()
{
    // Query file dialogs
    for (TFileDialog* d : {&OpenDialog1, &SaveDialog1}) {
        d->Filter = "Quey Files (*.sql)|*.sql|All Files (*.*)|*.*";
        d->FilterIndex = 1;
    }
    OpenDialog1.Options = TFileDialog::ofReadOnly | TFileDialog::ofNoReadOnlyReturn | TFileDialog::ofOverwritePrompt |
                          TFileDialog::ofEnableSizing;
    SaveDialog1.DefaultExt = "sql";
    SaveDialog1.Options = TFileDialog::ofOverwritePrompt | TFileDialog::ofEnableSizing;
    // Text export dialog
    SaveDialog2.Filter = "Text Files (*.txt)|*.txt|CSV (*.csv)|*.csv|All Files (*.*)|*.*";
    SaveDialog2.FilterIndex = 1;
    SaveDialog2.DefaultExt = "txt";
    SaveDialog2.Options = TFileDialog::ofOverwritePrompt | TFileDialog::ofEnableSizing;
}
