#include "query_window/sql_completion.h"

#include <optional>

namespace {

// A view into the text: the scan makes no copies, as the text may be long.
struct Token {
    enum class Kind { Word, Quoted, Mark };
    Kind kind = Kind::Mark;
    int start = 0, end = 0;
    QStringView text; // a quoted name without its quotes, still doubled inside
    QChar close;      // of a quoted name
    bool Is(const char* word) const
    {
        return kind == Kind::Word && text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    }
    bool IsMark(char c) const { return kind == Kind::Mark && text == QLatin1Char(c); }
    bool IsName() const;
    QString Name() const
    {
        QString name = text.toString();
        if (kind == Kind::Quoted) name.replace(QString(2, close), QString(close));
        return name;
    }
};

// Words that end a table's reference: no alias is one of them.
bool IsClauseWord(const Token& t)
{
    static const char* const kWords[] = {
        "ON",      "WHERE", "JOIN",   "INNER",  "LEFT",   "RIGHT", "FULL",        "CROSS",  "OUTER", "GROUP",   "ORDER",
        "HAVING",  "UNION", "SET",    "VALUES", "SELECT", "WITH",  "OPTION",      "EXCEPT", "AS",    "APPLY",   "FOR",
        "INTO",    "FROM",  "WHEN",   "THEN",   "ELSE",   "END",   "OUTPUT",      "AND",    "OR",    "NOT",     "PIVOT",
        "UNPIVOT", "GO",    "DELETE", "INSERT", "UPDATE", "BEGIN", "TABLESAMPLE", "WINDOW", "EXEC",  "EXECUTE", "BY"};
    for (const char* w : kWords)
        if (t.Is(w)) return true;
    return false;
}

bool Token::IsName() const { return kind == Kind::Quoted || (kind == Kind::Word && !IsClauseWord(*this)); }

struct Scan {
    QList<Token> statement;    // the tokens of the one around the cursor
    bool cursorHidden = false; // inside a string, a comment or a quoted name
};

// A piece that the cursor may be inside of: a string, a quoted name or a
// comment; its end, and whether it was closed (a line comment never is: a
// cursor at its end still types into it).
struct Piece {
    int end = 0;
    bool closed = false;
};

// The quoted piece that opened at i, closed by close (doubled inside).
Piece Quoted(const QString& text, int i, QChar close)
{
    for (int j = i + 1; j < text.size(); ++j) {
        if (text[j] != close) continue;
        if (j + 1 < text.size() && text[j + 1] == close)
            ++j;
        else
            return {j + 1, true};
    }
    return {static_cast<int>(text.size()), false};
}

// The comment at i, if one starts there.
std::optional<Piece> Comment(const QString& text, int i)
{
    const QChar next = i + 1 < text.size() ? text[i + 1] : QChar();
    if (text[i] == u'-' && next == u'-') {
        const auto eol = text.indexOf(QLatin1Char('\n'), i);
        return Piece{eol < 0 ? static_cast<int>(text.size()) : static_cast<int>(eol), false};
    }
    if (text[i] == u'/' && next == u'*') {
        const auto close = text.indexOf(QLatin1String("*/"), i + 2);
        return close < 0 ? Piece{static_cast<int>(text.size()), false} : Piece{static_cast<int>(close) + 2, true};
    }
    return std::nullopt;
}

bool Hides(const Piece& p, int start, int cursor)
{
    return start < cursor && (cursor < p.end || (cursor == p.end && !p.closed));
}

// The token at i (not a blank), and whether the cursor is inside it.
Token NextToken(const QString& text, int i, int cursor, bool& hidden)
{
    Token t;
    t.start = i;
    const QChar c = text[i];
    if (c == u'\'' || c == u'[' || c == u'"') {
        t.close = c == u'[' ? QChar(u']') : c;
        const Piece p = Quoted(text, i, t.close);
        hidden = Hides(p, i, cursor);
        t.end = p.end;
        t.kind = c == u'\'' ? Token::Kind::Mark : Token::Kind::Quoted;
        t.text =
            c == u'\'' ? QStringView(text).mid(i, 1) : QStringView(text).mid(i + 1, t.end - i - (p.closed ? 2 : 1));
        return t;
    }
    if (IsSqlNameChar(c)) {
        t.kind = Token::Kind::Word;
        for (t.end = i; t.end < text.size() && IsSqlNameChar(text[t.end]);) ++t.end;
    } else {
        t.end = i + 1;
    }
    t.text = QStringView(text).mid(i, t.end - i);
    return t;
}

// The statement around the cursor: between the ";" or GO before it and the
// one after it.
Scan Tokenize(const QString& text, int cursor)
{
    Scan scan;
    for (int i = 0; i < text.size();) {
        if (text[i].isSpace()) {
            ++i;
        } else if (const auto comment = Comment(text, i)) {
            scan.cursorHidden = scan.cursorHidden || Hides(*comment, i, cursor);
            i = comment->end;
        } else {
            bool hidden = false;
            const Token t = NextToken(text, i, cursor, hidden);
            scan.cursorHidden = scan.cursorHidden || hidden;
            i = t.end;
            if (!t.IsMark(';') && !t.Is("GO"))
                scan.statement.append(t);
            else if (t.start >= cursor)
                break;
            else
                scan.statement.clear();
        }
    }
    return scan;
}

struct TableRef {
    QString table, alias;
};

Token At(const QList<Token>& s, qsizetype i) { return i < s.size() ? s[i] : Token{}; }

// The reference that starts at j ("dbo.orders AS o": orders as o) added
// to refs; the index of its last token.
qsizetype ReadTableRef(const QList<Token>& s, qsizetype j, QList<TableRef>& refs)
{
    TableRef ref{s[j].Name(), {}};
    while (At(s, j + 1).IsMark('.') && At(s, j + 2).IsName()) {
        j += 2;
        ref.table = s[j].Name();
    }
    if (At(s, j + 1).Is("AS")) ++j;
    if (At(s, j + 1).IsName()) ref.alias = s[++j].Name();
    refs.append(ref);
    return j;
}

// The tables that FROM, JOIN, UPDATE and INTO name in the statement, with
// their aliases; FROM takes a list of them.
QList<TableRef> TableRefs(const QList<Token>& s)
{
    QList<TableRef> refs;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const bool list = s[i].Is("FROM");
        if (!list && !s[i].Is("JOIN") && !s[i].Is("UPDATE") && !s[i].Is("INTO")) continue;
        for (qsizetype j = i + 1; At(s, j).IsName();) {
            j = ReadTableRef(s, j, refs);
            if (!list || !At(s, j + 1).IsMark(',')) break;
            j += 2;
        }
    }
    return refs;
}

// Before a comma: whether the list it is in is FROM's, as the nearest
// clause word at the comma's own depth of parentheses tells.
bool InFromList(const QList<Token>& s, qsizetype comma)
{
    int depth = 0;
    for (qsizetype i = comma - 1; i >= 0; --i) {
        if (s[i].IsMark(')')) ++depth;
        if (s[i].IsMark('(') && --depth < 0) return false;
        if (depth == 0 && IsClauseWord(s[i]) && !s[i].Is("AS")) return s[i].Is("FROM");
    }
    return false;
}

QString Resolve(const QList<TableRef>& refs, const QString& owner)
{
    for (const TableRef& r : refs)
        if (r.alias.compare(owner, Qt::CaseInsensitive) == 0) return r.table;
    return owner;
}

} // namespace

bool IsSqlNameChar(QChar c) { return c.isLetterOrNumber() || c == u'_' || c == u'@' || c == u'#' || c == u'$'; }

TCompletionContext CompletionContext(const QString& text, int cursor)
{
    TCompletionContext context;
    const Scan scan = Tokenize(text, cursor);
    if (scan.cursorHidden) return context;
    context.start = cursor;
    while (context.start > 0 && IsSqlNameChar(text[context.start - 1])) --context.start;
    context.prefix = text.mid(context.start, cursor - context.start);
    const QList<Token>& statement = scan.statement;
    const QList<TableRef> refs = TableRefs(statement);
    qsizetype before = -1; // the token before the name being typed
    for (qsizetype i = 0; i < statement.size() && statement[i].end <= context.start; ++i) before = i;
    const Token last = before >= 0 ? statement[before] : Token{};
    context.kind = TCompletionContext::Kind::Columns;
    if (last.IsMark('.') && last.end == context.start && before > 0 && statement[before - 1].IsName()) {
        context.owner = statement[before - 1].Name();
        context.from = QStringList{Resolve(refs, context.owner)};
    } else if (last.Is("FROM") || last.Is("JOIN") || last.Is("INTO") || last.Is("UPDATE") || last.Is("TABLE") ||
               (last.IsMark(',') && InFromList(statement, before))) {
        context.kind = TCompletionContext::Kind::Tables;
    } else {
        for (const TableRef& r : refs) context.from.append(r.table);
    }
    return context;
}

namespace {

QStringList Sorted(QStringList names)
{
    names.removeDuplicates();
    names.sort(Qt::CaseInsensitive);
    return names;
}

QStringList TableNames(const TSqlCatalog& catalog)
{
    QStringList names;
    for (const TSqlCatalogTable& t : catalog) names.append(t.name);
    return Sorted(names);
}

} // namespace

QStringList CompletionNames(const TCompletionContext& context, const TSqlCatalog& catalog)
{
    using Kind = TCompletionContext::Kind;
    if (context.kind == Kind::Tables) return TableNames(catalog);
    if (context.kind == Kind::Nothing) return {};
    QStringList names;
    bool known = false;
    for (const TSqlCatalogTable& t : catalog)
        if (context.from.contains(t.name, Qt::CaseInsensitive)) {
            known = true;
            names.append(t.columns);
        }
    if (known) return Sorted(names);
    if (!context.owner.isEmpty()) return TableNames(catalog); // a schema's
    for (const TSqlCatalogTable& t : catalog) names.append(t.columns);
    return Sorted(names);
}

QString CompletionText(const QString& name)
{
    bool plain = !name.isEmpty() && !name[0].isDigit() && name[0] != u'$';
    for (QChar c : name) plain = plain && IsSqlNameChar(c);
    if (plain) return name;
    return QLatin1Char('[') + QString(name).replace(QLatin1String("]"), QLatin1String("]]")) + QLatin1Char(']');
}
