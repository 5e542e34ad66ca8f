/*
 * Shows the run history as a table, newest run on top, and hands the chosen statement over by
 * signal before the dialog closes. Fill runs once, from the constructor, so the table is a
 * snapshot and a run added later does not appear in it. A statement cell carries two texts: a
 * shortened line for display and the full SQL under Qt::UserRole, which both the search and the
 * choice read. Narrow hides rows instead of removing them and moves the selection to a visible
 * one, so that Choose can go by the selection alone.
 */
#include "query_window/history_window.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "platform/qt_text.h"
#include "query_window/run_history.h"

namespace {

// The header labels and the texts in Fill follow this order, and Narrow searches from kServer to
// the end; kColumns is the count and must stay last.
enum Column { kWhen, kTime, kRows, kServer, kDatabase, kStatement, kColumns };

QString OneLine(const std::string& sql)
{
    QString text = ToQ(sql).simplified();
    // 200 characters stay whole; 201 become the first 199 and an ellipsis, 200 again.
    if (text.size() > 200) text = text.left(199) + QChar(0x2026);
    return text;
}

} // namespace

THistoryWindow::THistoryWindow(TRunHistory& history, QWidget* parent) : QDialog(parent), history_(history)
{
    setWindowTitle(QStringLiteral("History"));
    auto* layout = new QVBoxLayout(this);
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QStringLiteral("Search"));
    search_->setClearButtonEnabled(true);
    table_ = new QTableWidget(0, kColumns, this);
    table_->setHorizontalHeaderLabels({QStringLiteral("When"), QStringLiteral("Time"), QStringLiteral("Rows"),
                                       QStringLiteral("Server"), QStringLiteral("Database"),
                                       QStringLiteral("Statement")});
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    failure_ = new QLabel(this);
    failure_->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* put = buttons->addButton(QStringLiteral("Put into editor"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Close);
    // As the default button it also takes Enter typed in the search field, so a search can end in
    // Choose without the mouse.
    put->setDefault(true);
    layout->addWidget(search_);
    layout->addWidget(table_, 1);
    layout->addWidget(failure_);
    layout->addWidget(buttons);
    connect(search_, &QLineEdit::textChanged, this, [this] { Narrow(); });
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this] { Choose(); });
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { Choose(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    resize(760, 420);
    Fill();
}

void THistoryWindow::Fill()
{
    const auto& records = history_.Records();
    table_->setRowCount(static_cast<int>(records.size()));
    int row = 0;
    // The records are oldest first, so walking them backwards puts the newest in row 0.
    for (auto r = records.rbegin(); r != records.rend(); ++r, ++row) {
        const QString texts[kColumns] = {ToQ(r->at),       QString::number(r->ms) + QStringLiteral(" ms"),
                                         ToQ(r->rows),     ToQ(r->server),
                                         ToQ(r->database), OneLine(r->sql)};
        for (int c = 0; c < kColumns; ++c) table_->setItem(row, c, new QTableWidgetItem(texts[c]));
        table_->item(row, kStatement)->setData(Qt::UserRole, ToQ(r->sql));
        table_->item(row, kStatement)->setToolTip(ToQ(r->sql));
    }
    table_->resizeColumnsToContents();
    if (row > 0) table_->selectRow(0);
    const std::string& failure = history_.LastFailure();
    failure_->setText(failure.empty() ? QString() : ToQ("The history could not be saved: " + failure));
    failure_->setVisible(!failure.empty());
}

void THistoryWindow::Narrow()
{
    const QString text = search_->text();
    int first = -1;
    for (int row = 0; row < table_->rowCount(); ++row) {
        bool match = text.isEmpty();
        // When, Time and Rows are left out of the search: typing "12" does not match a run merely
        // because it took 12 ms.
        for (int c = kServer; c < kColumns && !match; ++c) {
            const QTableWidgetItem* item = table_->item(row, c);
            const QString value = c == kStatement ? item->data(Qt::UserRole).toString() : item->text();
            match = value.contains(text, Qt::CaseInsensitive);
        }
        table_->setRowHidden(row, !match);
        if (match && first < 0) first = row;
    }
    // With no match the selection has to go, or Choose would still find a row that is now hidden.
    if (first >= 0)
        table_->selectRow(first);
    else
        table_->clearSelection();
}

void THistoryWindow::Choose()
{
    const QList<QTableWidgetItem*> chosen = table_->selectedItems();
    if (chosen.isEmpty()) return;
    const QTableWidgetItem* statement = table_->item(chosen.first()->row(), kStatement);
    QString sql = statement->data(Qt::UserRole).toString();
    // This comes before the chop, which takes off a single character: "SELECT 1\r\n" becomes
    // "SELECT 1\n" and then "SELECT 1". Only one line end goes, so blank lines before it stay.
    sql.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (sql.endsWith(QLatin1Char('\n'))) sql.chop(1); // the line end Execute gave the last line
    emit StatementChosen(sql);
    accept();
}
