#pragma once
// The window's status line: the rows of the result (and "all" once the end
// is reached) or the rows a statement affected, the statement's time, whom
// the connection is with, and the last of the server's messages, whose
// button opens the Messages window with all of them.
#include <QStatusBar>
#include <chrono>
#include <string>

#include "platform/db/db_query.h"

class QLabel;
class QPushButton;
class TDatabase;
class TMessagesWindow;

// A message as a line of the Messages window.
std::string MessageLine(const TServerMessage& m);

class TStatusLine : public QStatusBar, private TDataSetObserver {
    Q_OBJECT
public:
    explicit TStatusLine(QWidget* parent = nullptr);
    ~TStatusLine() override;

    // The query whose result and messages are shown.
    void Watch(TQuery* query);
    // After Execute, whether the open succeeded or not.
    void StatementRan(std::chrono::steady_clock::duration elapsed);
    // With whom db is connected; none: not connected.
    void ShowConnection(const TDatabase* db);

    QLabel* Rows() const { return rows_; }
    QLabel* Time() const { return time_; }
    QLabel* Connection() const { return connection_; }
    QPushButton* LastMessage() const { return lastMessage_; }
    TMessagesWindow* Messages();

private:
    void DataSetChanged() override;
    void RecordChanged() override {}
    void ObservedDestroyed() override;
    void ShowRows();
    void ShowMessages();

    ObserverLink<TQuery, TDataSetObserver> query_{this};
    QLabel* rows_ = nullptr;
    QLabel* time_ = nullptr;
    QLabel* connection_ = nullptr;
    QPushButton* lastMessage_ = nullptr;
    TMessagesWindow* messages_ = nullptr;
    std::size_t shownMessages_ = 0;
};
