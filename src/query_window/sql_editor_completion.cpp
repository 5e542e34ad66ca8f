// The editor's completion on Ctrl+Space: a list of the names that fit where
// the cursor is, narrowed as one types; Enter or Tab takes one, Esc closes it.
#include <QAbstractItemView>
#include <QCompleter>
#include <QScrollBar>
#include <QStringListModel>

#include "query_window/sql_editor.h"

void TSqlEditor::SetCatalog(std::optional<TSqlCatalog> catalog)
{
    catalog_ = std::move(catalog);
    const std::optional<int> wantedAt = std::exchange(catalogWantedAt_, std::nullopt);
    if (auto* c = findChild<QCompleter*>(); c && !catalog_) c->popup()->hide();
    if (catalog_ && wantedAt == textCursor().position() && hasFocus()) Complete();
}

void TSqlEditor::Complete()
{
    if (!catalog_) {
        catalogWantedAt_ = textCursor().position();
        emit CatalogWanted();
        return;
    }
    const TCompletionContext context = CompletionContext(toPlainText(), textCursor().position());
    auto* completer = findChild<QCompleter*>();
    if (!completer) {
        completer = new QCompleter(new QStringListModel(this), this);
        completer->setWidget(this);
        completer->setCaseSensitivity(Qt::CaseInsensitive);
        completer->setCompletionMode(QCompleter::PopupCompletion);
        connect(completer, qOverload<const QString&>(&QCompleter::activated), this,
                [this](const QString& name) { InsertCompletion(name); });
    }
    static_cast<QStringListModel*>(completer->model())->setStringList(CompletionNames(context, *catalog_));
    completionStart_ = context.start;
    completer->setCompletionPrefix(context.prefix);
    if (completer->completionCount() == 0) {
        completer->popup()->hide();
        return;
    }
    ShowCompletions(*completer);
}

// The list under the name, as wide as its longest name (of the first
// few hundred: a long list is scrolled, not measured) and as high as what
// fits, the first one current.
void TSqlEditor::ShowCompletions(QCompleter& completer)
{
    QAbstractItemView* list = completer.popup();
    list->setCurrentIndex(completer.completionModel()->index(0, 0));
    int width = 0;
    for (int row = 0; row < std::min(completer.completionCount(), 500); ++row)
        width = std::max(
            width, list->fontMetrics().horizontalAdvance(completer.completionModel()->index(row, 0).data().toString()));
    QTextCursor start = textCursor();
    start.setPosition(completionStart_);
    QRect r = cursorRect(start); // under the name's start, however far it is typed
    r.setBottom(r.bottom() + 2); // clear of the line's underscores
    r.setWidth(width + 4 * list->frameWidth() + 8 + list->verticalScrollBar()->sizeHint().width());
    completer.complete(r);
}

void TSqlEditor::NarrowCompletion()
{
    auto* completer = findChild<QCompleter*>();
    if (!completer || !completer->popup()->isVisible()) return;
    const int cursor = textCursor().position();
    QTextCursor name = textCursor();
    name.setPosition(std::min(completionStart_, cursor), QTextCursor::KeepAnchor);
    const QString typed = name.selectedText();
    bool fits = cursor >= completionStart_;
    for (QChar c : typed) fits = fits && IsSqlNameChar(c);
    if (fits) completer->setCompletionPrefix(typed);
    if (!fits || completer->completionCount() == 0) {
        completer->popup()->hide();
        return;
    }
    ShowCompletions(*completer);
}

void TSqlEditor::InsertCompletion(const QString& name)
{
    QTextCursor c = textCursor();
    int end = c.position();
    while (end < document()->characterCount() && IsSqlNameChar(document()->characterAt(end))) ++end;
    c.setPosition(std::min(completionStart_, c.position()));
    c.setPosition(end, QTextCursor::KeepAnchor);
    c.insertText(CompletionText(name));
    setTextCursor(c);
}
