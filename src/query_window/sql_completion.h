#pragma once
// What Ctrl+Space offers where the cursor is: table and view names where a
// statement takes a table, the columns of the statement's tables elsewhere,
// and after "name." the columns of the table or alias so named.
#include <QList>
#include <QString>
#include <QStringList>

// The database's names as the editor offers them.
struct TSqlCatalogTable {
    QString name;
    bool view = false;
    QStringList columns;
};
using TSqlCatalog = QList<TSqlCatalogTable>;

struct TCompletionContext {
    enum class Kind { Nothing, Tables, Columns };
    Kind kind = Kind::Nothing;
    int start = 0;    // where the name being typed begins
    QString prefix;   // the part of it before the cursor
    QString owner;    // before the dot, as typed ("": none)
    QStringList from; // the tables whose columns fit: the owner's, or the statement's
};

// The context at cursor (a position in text): inside a string or a comment
// nothing is offered.
TCompletionContext CompletionContext(const QString& text, int cursor);

// The names that fit the context, sorted, each once (its prefix not yet
// applied). Columns of no known table are those of every table; an owner
// that is neither an alias nor a table (a schema) is followed by tables.
QStringList CompletionNames(const TCompletionContext& context, const TSqlCatalog& catalog);

// The name as the editor inserts it: in brackets unless it is a plain word.
QString CompletionText(const QString& name);

// A character of a plain (unbracketed) name.
bool IsSqlNameChar(QChar c);
