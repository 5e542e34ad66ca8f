/*
 * Shows a statement's messages as read-only text in a tool window of its own, with a button that
 * copies them all. SetMessages replaces the whole text and works whether or not the window is
 * open; ShowOver places the window and brings it to the front. Closing only hides it, as no
 * delete-on-close is set here, so the same window can be shown again.
 */
#include "query_window/messages_window.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScreen>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "platform/qt_text.h"
#include "query_window/status_line.h"

TMessagesWindow::TMessagesWindow(QWidget* parent) : QWidget(parent, Qt::Tool)
{
    setObjectName(QStringLiteral("messagesWindow"));
    setWindowTitle(QStringLiteral("Messages"));
    setFont(QApplication::font());
    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("messagesText"));
    text_->setReadOnly(true);
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto* copy = new QPushButton(QStringLiteral("Copy all"), this);
    copy->setObjectName(QStringLiteral("messagesCopy"));
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    connect(copy, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(text_->toPlainText()); });
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(copy);
    buttons->addWidget(close);
    auto* column = new QVBoxLayout(this);
    column->addWidget(text_);
    column->addLayout(buttons);
    resize(560, 240);
}

void TMessagesWindow::SetMessages(const std::vector<TServerMessage>& messages)
{
    QString all;
    for (const TServerMessage& m : messages) {
        if (!all.isEmpty()) all += QLatin1Char('\n');
        all += ToQ(MessageLine(m));
    }
    text_->setPlainText(all);
}

void TMessagesWindow::ShowOver(QWidget* window)
{
    // Only a hidden window is placed; one already open stays where the user moved it.
    if (!isVisible()) {
        // The window manager's frame is not known before the first show: the
        // main window's stands in for it.
        const QSize frame = window->frameGeometry().size() - window->size();
        const QRect free = window->screen()->availableGeometry();
        const QSize outer = size() + frame;
        QPoint at = window->frameGeometry().center() - QPoint(outer.width() / 2, outer.height() / 2);
        // QRect::right() is left + width - 1, hence the + 1: on a free area from 0, 1920 wide, a
        // window 570 wide gets x from 0 to 1350. The max keeps the upper bound from falling below
        // the lower, which std::clamp does not allow; a window wider than the area starts at its
        // left edge.
        at.setX(std::clamp(at.x(), free.left(), std::max(free.left(), free.right() + 1 - outer.width())));
        at.setY(std::clamp(at.y(), free.top(), std::max(free.top(), free.bottom() + 1 - outer.height())));
        move(at);
    }
    show();
    raise();
    activateWindow();
}

void TMessagesWindow::keyPressEvent(QKeyEvent* e)
{
    // A plain QWidget does not close on Esc as a QDialog does; Esc with a modifier goes on to the
    // base class.
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(e);
}
