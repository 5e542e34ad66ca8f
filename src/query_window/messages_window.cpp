/*
 * Shows a statement's messages as read-only text in a small window of their own, from which they
 * can be selected or copied as a whole. The widgets are built once in the constructor and deleted
 * by Qt along with the window. Each SetMessages call replaces the entire text, so nothing of an
 * earlier statement stays behind.
 */
#include "query_window/messages_window.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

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
    // Must follow setReadOnly, which sets interaction flags of its own.
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto* copy = new QPushButton(QStringLiteral("Copy all"), this);
    copy->setObjectName(QStringLiteral("messagesCopy"));
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    connect(copy, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(text_->toPlainText()); });
    // No delete-on-close is set here, so closing hides the window and its text remains.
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
        // The break goes before a message, not after it: A and B become two lines with no empty
        // one at the end. An empty list clears the text.
        if (!all.isEmpty()) all += QLatin1Char('\n');
        all += ToQ(MessageLine(m));
    }
    text_->setPlainText(all);
}
