#pragma once
// Every message of the last statement, in order, to read and copy; opened
// from the status line, beside the main window (not modal).
#include <QWidget>
#include <vector>

#include "platform/db/db_query.h"

class QKeyEvent;
class QPlainTextEdit;

class TMessagesWindow : public QWidget {
    Q_OBJECT
public:
    explicit TMessagesWindow(QWidget* parent);
    void SetMessages(const std::vector<TServerMessage>& messages);
    QPlainTextEdit* Text() const { return text_; }
    // In front; as it opens, over the middle of window and wholly within
    // that screen's free area.
    void ShowOver(QWidget* window);

protected:
    void keyPressEvent(QKeyEvent* e) override; // Esc closes

private:
    QPlainTextEdit* text_ = nullptr;
};
