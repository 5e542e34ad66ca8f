#include "query_window/status_line.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <cstdio>

#include "platform/db/db_engine.h"
#include "platform/qt_text.h"
#include "query_window/messages_window.h"

namespace {

// Only exactly 1 takes the singular: "0 rows", "1 row", "2 rows".
std::string Counted(long long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

QString Elapsed(std::chrono::steady_clock::duration d)
{
    const double seconds = std::chrono::duration<double>(d).count();
    char text[32];
    if (seconds < 1)
        std::snprintf(text, sizeof text, "%.0f ms", seconds * 1000);
    else if (seconds < 60)
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    else
        std::snprintf(text, sizeof text, "%d:%04.1f min", static_cast<int>(seconds / 60),
                      seconds - 60 * static_cast<int>(seconds / 60));
    return QString::fromLatin1(text);
}

QLabel* Part(QStatusBar* bar, const char* name)
{
    auto* l = new QLabel(bar);
    l->setObjectName(QLatin1String(name));
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

// A part that takes the room it is given and never widens the window: a
// long text is cut (the whole one is its tooltip).
void Yielding(QWidget* w) { w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); }

// A label whose text, where it does not fit, is shortened in the middle, so
// that both ends show (the server, and the user at the end); its text and
// its tooltip stay whole.
class MiddleCutLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect room = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, room.width());
        style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                              foregroundRole());
    }
};

} // namespace

std::string MessageLine(const TServerMessage& m)
{
    switch (m.kind) {
    case TServerMessage::Kind::Info: return m.text; // as PRINT wrote it
    case TServerMessage::Kind::RowsAffected: {
        // appended: GCC 12 takes "lit" + string for an overlapping copy at -O3
        std::string line = "(";
        line += Counted(m.count, "row", "rows");
        line += " affected)";
        return line;
    }
    case TServerMessage::Kind::Error:
        return (m.line > 0 ? "Error at line " + std::to_string(m.line) + ": " : "Error: ") + m.text;
    }
    return m.text;
}

TStatusLine::TStatusLine(QWidget* parent) : QStatusBar(parent)
{
    setObjectName(QStringLiteral("statusLine"));
    setSizeGripEnabled(false);
    // The window's own font is the old 8-point one; this line is read at the system's.
    setFont(QApplication::font());
    rows_ = Part(this, "statusRows");
    time_ = Part(this, "statusTime");
    // The message's button starts at one place for the usual texts.
    rows_->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("1000 rows fetched so far")));
    time_->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("Time: 10.00 s")));
    lastMessage_ = new QPushButton(this);
    lastMessage_->setObjectName(QStringLiteral("statusMessages"));
    lastMessage_->setFlat(true);
    lastMessage_->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 0 6px; }"));
    lastMessage_->setFocusPolicy(Qt::NoFocus);
    lastMessage_->hide();
    Yielding(lastMessage_);
    connection_ = new MiddleCutLabel(this);
    connection_->setObjectName(QStringLiteral("statusConnection"));
    connection_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    connection_->setContentsMargins(0, 0, 6, 0); // clear of the window's edge
    Yielding(connection_);
    addWidget(rows_);
    addWidget(time_);
    addWidget(lastMessage_, 3);
    addWidget(connection_, 2);
    connect(lastMessage_, &QPushButton::clicked, this, [this] { Messages()->ShowOver(window()); });
    ShowRows();
}

TStatusLine::~TStatusLine() = default;

// Makes the window on the first call, owned by the top-level window. It is filled here because
// ShowMessages returns early while the number of messages is unchanged, and would leave a new
// window empty.
TMessagesWindow* TStatusLine::Messages()
{
    if (!messages_) {
        messages_ = new TMessagesWindow(window());
        if (query_) messages_->SetMessages(query_->Messages());
    }
    return messages_;
}

void TStatusLine::Watch(TQuery* query) { query_.Set(query); }

// From here on ShowRows and ShowMessages take their paths for no query instead of reading one that
// is gone.
void TStatusLine::ObservedDestroyed() { query_.Set(nullptr); }

void TStatusLine::DataSetChanged()
{
    // Has to come before ShowRows, which takes an empty time as the sign to show no affected
    // count.
    if (query_ && !query_->Active()) time_->clear(); // the result went: its time with it
    ShowRows();
    ShowMessages();
}

void TStatusLine::StatementRan(std::chrono::steady_clock::duration elapsed)
{
    time_->setText(QStringLiteral("Time: ") + Elapsed(elapsed));
    // The largest std::size_t equals no real count, so ShowMessages cannot take its early return.
    shownMessages_ = static_cast<std::size_t>(-1); // a new statement's messages, even as many as before
    ShowRows();
    ShowMessages();
}

namespace {

// What follows the count of the rows on show: "(all)" only for a result read
// to its own end.
const char* RowsOutcome(TFetchState state)
{
    switch (state) {
    case TFetchState::Fetching: return " fetched so far";
    case TFetchState::Complete: return " (all)";
    case TFetchState::CutByFailure: return " (cut short)";
    case TFetchState::CutByCancel: return " (cancelled)";
    }
    return "";
}

} // namespace

void TStatusLine::ShowRows()
{
    if (!query_) {
        rows_->clear();
        return;
    }
    if (query_->Active()) {
        rows_->setText(ToQ(Counted(query_->FetchedRows(), "row", "rows") + RowsOutcome(query_->FetchState())));
        return;
    }
    // Without a result: what the statements changed, when the server counted it.
    long long affected = 0;
    bool counted = false;
    for (const TServerMessage& m : query_->Messages()) {
        if (m.kind != TServerMessage::Kind::RowsAffected) continue;
        affected += m.count;
        counted = true;
    }
    rows_->setText(counted && !time_->text().isEmpty() ? ToQ(Counted(affected, "row", "rows") + " affected")
                                                       : QString());
}

void TStatusLine::ShowMessages()
{
    // Lets all refer to an empty list when there is no query, so it has to live as long as all
    // does.
    const std::vector<TServerMessage> none;
    const auto& all = query_ ? query_->Messages() : none;
    // Only the number is compared, which keeps the many notifications of a fetch from refilling
    // the window. Replaced messages of the same number need shownMessages_ reset, as StatementRan
    // does.
    if (all.size() == shownMessages_) return;
    shownMessages_ = all.size();
    if (messages_) messages_->SetMessages(all);
    if (all.empty()) {
        lastMessage_->hide();
        return;
    }
    const QString last = ToQ(MessageLine(all.back()));
    // The button shows the first line only. The number is filled in before the message is
    // appended, so a "%1" in the message itself stays as it is.
    lastMessage_->setText(QStringLiteral("Messages (%1): ").arg(all.size()) + last.section(QLatin1Char('\n'), 0, 0));
    lastMessage_->setToolTip(last);
    lastMessage_->show();
}

void TStatusLine::ShowConnection(const TDatabase* db)
{
    // ConnectedAs is read only past this check, for a database that is there and connected.
    if (!db || !db->Connected()) {
        connection_->setText(QStringLiteral("Not connected"));
        connection_->setToolTip(QString()); // not the connection that went
        return;
    }
    const TDatabase::Login& who = db->ConnectedAs();
    connection_->setText(ToQ("Server: " + who.server + "   Database: " + who.database + "   User: " + who.user));
    connection_->setToolTip(connection_->text());
}
