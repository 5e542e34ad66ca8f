// The main window as it starts: controls, first states, focus, closing.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QSplitter>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include "platform/widgets/dbgrid.h"
#include "query_window/status_line.h"
#include "support/window_fixture.h"

namespace {

// One expected control, found by its object name. For labels only the position and a minimum width
// are taken from geometry; for the others an empty QRect skips the check, which suits a control
// whose size depends on the window.
struct ControlRow {
    const char* name;
    const char* panel;
    const char* caption; // null: no caption to check
    QRect geometry;      // empty: not checked
    bool enabled;
};

// Positions are relative to the parent panel, as QWidget::geometry() gives them. The buttons of
// Panel4 stack without a gap: Execute starts at 31 and is 21 high, so New starts at 52, Open at
// 73, and so on. Execute and Save are the two rows that start disabled.
const ControlRow kControls[] = {
    {"Label2", "Panel2", "Server:", {20, 21, 34, 13}, true},
    {"cbSrvName", "Panel2", nullptr, {64, 16, 185, 21}, true},
    {"Label3", "Panel2", "DataBase:", {258, 21, 50, 13}, true},
    {"cbDBName", "Panel2", nullptr, {320, 15, 281, 21}, true},
    {"bConnect", "Panel2", "Connect", {616, 16, 89, 21}, true},
    {"Label1", "Panel4", "Query:", {21, 13, 31, 13}, true},
    {"edQName", "Panel4", nullptr, {64, 7, 537, 19}, true},
    {"memVarSel", "Panel4", nullptr, {16, 32, 585, 103}, true},
    {"bExQuery", "Panel4", "Execute", {616, 31, 89, 21}, false},
    {"bNewQry", "Panel4", "New", {616, 52, 89, 21}, true},
    {"bOpenQry", "Panel4", "Open", {616, 73, 89, 21}, true},
    {"bSaveQry", "Panel4", "Save", {616, 94, 89, 21}, false},
    {"bSaveQryAs", "Panel4", "Save As...", {616, 115, 89, 21}, true},
    {"dbgVarSel", "Panel1", nullptr, {}, true},
    {"dbnVarSel", "Panel3", nullptr, {8, 8, 264, 21}, true},
    {"sbExport", "Panel3", "Export MS Excel 97", {288, 8, 129, 21}, true},
    {"sbExportTxt", "Panel3", "Export To Text File", {424, 8, 129, 21}, true},
    {"sbClose", "Panel3", "Close", {616, 8, 89, 21}, true},
};

// QAbstractButton covers push buttons and tool buttons alike. Another kind of widget gives an
// empty string, so a row that names a caption for one fails instead of passing unchecked.
QString Caption(QWidget* w)
{
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    return {};
}

} // namespace

// findChild searches the whole tree below the form, so finding a control says nothing about its
// panel; the parent is compared on its own. A missing control ends the test, because the lines
// after it use the pointer.
TEST_F(WindowTest, ControlsStartWhereAndAsTheyShould)
{
    for (const auto& row : kControls) {
        SCOPED_TRACE(row.name);
        auto* w = form().findChild<QWidget*>(QLatin1String(row.name));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->parentWidget()->objectName(), QLatin1String(row.panel));
        if (row.caption) {
            EXPECT_EQ(Caption(w), QLatin1String(row.caption));
        }
        if (qobject_cast<QLabel*>(w)) {
            // labels grow to fit their caption in the font at hand
            EXPECT_EQ(w->pos(), row.geometry.topLeft());
            EXPECT_GE(w->width(), row.geometry.width());
        } else if (!row.geometry.isEmpty()) {
            EXPECT_EQ(w->geometry(), row.geometry);
        }
        EXPECT_EQ(w->isEnabled(), row.enabled);
    }
    EXPECT_TRUE(form().edQName->isReadOnly());
    EXPECT_TRUE(form().edQName->text().isEmpty());
    EXPECT_TRUE(form().memVarSel->toPlainText().isEmpty());
    // Without this a Tab typed in the editor would be inserted as text, and the tab order could
    // not lead past it.
    EXPECT_TRUE(form().memVarSel->tabChangesFocus());
    EXPECT_TRUE(form().cbSrvName->isEditable());
    EXPECT_TRUE(form().cbDBName->isEditable());
    EXPECT_TRUE(form().windowTitle().startsWith(QLatin1String("Velmora - ")));
}

// Each resize is followed by processEvents, so that pending layout work is done before the sizes
// are read. The order of the sizes matters: the height found in one pass is the base for the next
// one's expectation.
TEST_F(WindowTest, TheQueryBarGrowsWithTheWindowAndTheSplitterMovesTheBorder)
{
    form().show();
    // The first size, a larger and a smaller one: the query bar is 146
    // pixels high at the first and never lower, the editor grows with it.
    int before = 0;
    for (QSize size : {QSize(724, 493), QSize(1000, 900), QSize(600, 400)}) {
        SCOPED_TRACE(size.height());
        form().resize(size);
        QCoreApplication::processEvents();
        EXPECT_EQ(form().Panel2->height(), 44);
        EXPECT_EQ(form().Panel3->height(), 37);
        EXPECT_EQ(form().Panel2->width(), form().width());
        // What the splitter has to share out between the query bar and the result area, once the
        // two panels of fixed height, the status line and the handle are taken off.
        const int shared = form().height() - 44 - 37 - form().statusLine->height() - TfrmQuery::kSplitterHandle;
        EXPECT_EQ(form().Panel4->height() + form().Panel1->height(), shared);
        // QRect::bottom() is top + height - 1, so the last pixel row of the form is height() - 1.
        EXPECT_EQ(form().statusLine->geometry().bottom(), form().height() - 1);
        // The editor starts at 32 and leaves 11 pixels below it, 43 together: a bar of 146 gives
        // an editor of 103, the height in kControls.
        EXPECT_EQ(form().memVarSel->height(), form().Panel4->height() - 43);
        EXPECT_EQ(form().memVarSel->pos(), QPoint(16, 32));
        // the grid fills the result area but for the filter box below it
        EXPECT_GE(form().dbgVarSel->width(), form().Panel1->width() - 4);
        EXPECT_EQ(form().filterBar->geometry().bottom() + 1, form().Panel1->contentsRect().bottom() + 1);
        EXPECT_EQ(form().bConnect->geometry(), QRect(616, 16, 89, 21));
        EXPECT_EQ(form().bSaveQryAs->geometry(), QRect(616, 115, 89, 21));
        // the editor grows with the window, and the bar is never lower than at first
        const int want = size.height() == 493 || size.height() == 400 ? 146 : before + 100;
        // In the 900 pass, before is still 146 from the first one, so the bar has to be higher
        // than 246. How the extra height is split is left open; for the other two sizes the height
        // must be exactly 146.
        if (size.height() == 900) {
            EXPECT_GT(form().Panel4->height(), want);
        } else {
            EXPECT_EQ(form().Panel4->height(), want);
        }
        before = form().Panel4->height();
    }
    // Dragging the handle: the editor takes what the grid gives up.
    form().resize(724, 493);
    QCoreApplication::processEvents();
    // The bar is back at 146 here, so 246 for it and 100 less for the result area keep the sum
    // unchanged. QSplitter therefore has nothing to scale, and the editor comes to 246 - 43 = 203.
    form().splitter->setSizes({246, form().Panel1->height() - 100});
    QCoreApplication::processEvents();
    EXPECT_EQ(form().Panel4->height(), 246);
    EXPECT_EQ(form().memVarSel->height(), 203);
}

// One full round of the Tab key, from the grid back to the grid. Execute and Save are not in the
// list because they start disabled and Tab passes over disabled controls.
TEST_F(WindowTest, FirstFocusIsTheEditorAndTabFollowsThePanelOrder)
{
    ShowActive();
    EXPECT_EQ(QApplication::focusWidget(), form().memVarSel);

    // From the grid onwards, the enabled controls in the focus order.
    form().dbgVarSel->setFocus();
    const std::vector<QWidget*> expected{form().edFilter,   form().bConnect,  form().cbSrvName, form().cbDBName,
                                         form().edQName,    form().memVarSel, form().bNewQry,   form().bOpenQry,
                                         form().bSaveQryAs, form().dbgVarSel};
    for (QWidget* next : expected) {
        // The key goes to whichever widget has the focus now, so each step builds on the one
        // before; after one wrong stop the following names will usually differ too.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
    }
    // With NoFocus neither Tab nor a click moves the focus to these buttons, so pressing one
    // leaves it where the user was working.
    for (QWidget* w : {static_cast<QWidget*>(form().sbExport), static_cast<QWidget*>(form().sbExportTxt),
                       static_cast<QWidget*>(form().sbClose)})
        EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
}

// The focus is first moved off the editor, where it starts; otherwise a jump back to the editor
// could not be told from staying put.
TEST_F(WindowTest, ComingBackKeepsTheFocusWhereItWas)
{
    ShowActive();
    form().bNewQry->setFocus();
    ShowMessage("The export is finished !", "Velmora", MsgIcon::Information);
    // a second activation does not move the focus back to the editor
    QEvent activate(QEvent::WindowActivate);
    // sendEvent delivers the event before it returns, so the focus can be checked at once without
    // running the event loop.
    QApplication::sendEvent(&form(), &activate);
    EXPECT_EQ(QApplication::focusWidget(), form().bNewQry);
}

// The form is shown again for the second pass, so this also checks that a closed window can be
// reopened. The SQL set before each close makes sure there is something to reset.
TEST_F(WindowTest, CloseBoxAndCloseButtonBothResetTheQuery)
{
    for (bool viaButton : {false, true}) {
        SCOPED_TRACE(viaButton ? "Close button" : "close box");
        form().show();
        DM1->qryVarSel.SetSQL("select 1");
        if (viaButton)
            form().sbClose->click();
        else
            form().close();
        EXPECT_FALSE(form().isVisible());
        EXPECT_TRUE(DM1->qryVarSel.SQL().empty());
    }
}

// Guards against completion: a box that completed or matched what is typed would turn "a" into
// "Alpha", or change the case of "ALP". The text is checked after typing and again after Return,
// since either could bring in an item.
TEST_F(WindowTest, TheNameBoxesKeepWhatWasTypedAndOpenTheirListByAltDown)
{
    ShowActive();
    for (QComboBox* combo : {form().cbSrvName, form().cbDBName}) {
        SCOPED_TRACE(combo->objectName().toStdString());
        combo->addItems({QStringLiteral("  beta "), QStringLiteral("Alpha"), QStringLiteral("alpha2")});
        // Each a start of an item, in its letter case or another.
        for (const char* typed : {" ", "  b", "a", "ALP", "alpha"}) {
            SCOPED_TRACE(typed);
            combo->setFocus();
            combo->clearEditText();
            // The keys go to the line edit inside the combo box, where typed text arrives, while
            // Alt+Down further on goes to the combo box itself.
            QTest::keyClicks(combo->lineEdit(), QString::fromLatin1(typed));
            EXPECT_EQ(combo->currentText(), QLatin1String(typed));
            EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
            QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
            EXPECT_EQ(combo->currentText(), QLatin1String(typed));
        }
        // The list open, and closed by Esc, leaves the typed text too.
        QTest::keyClick(combo, Qt::Key_Down, Qt::AltModifier);
        ASSERT_NE(QApplication::activePopupWidget(), nullptr);
        // "alpha" is what the last pass of the loop typed. It differs from the item "Alpha" only
        // in case, so a silent switch to the item would show.
        EXPECT_EQ(combo->currentText(), QLatin1String("alpha"));
        QTest::keyClick(combo->view(), Qt::Key_Escape);
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        EXPECT_EQ(combo->currentText(), QLatin1String("alpha"));
        QTest::keyClick(combo, Qt::Key_Down, Qt::AltModifier);
        ASSERT_NE(QApplication::activePopupWidget(), nullptr);
        // Starting from row 0 makes the result independent of the row the list opened on: Down
        // goes to row 1, "Alpha", and Return takes it. Here the item's own spelling has to replace
        // the typed "alpha".
        combo->view()->setCurrentIndex(combo->model()->index(0, 0));
        QTest::keyClick(combo->view(), Qt::Key_Down);
        QTest::keyClick(combo->view(), Qt::Key_Return);
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        EXPECT_EQ(combo->currentText(), QLatin1String("Alpha"));
    }
}
