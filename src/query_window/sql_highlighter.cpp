/*
 * Colours SQL text one block at a time. ScanParamPieces splits the block into quoted, plain and
 * marker pieces; strings are coloured as they arrive, then the words and numbers of the plain
 * pieces, then the comments, then the markers. The passes depend on this order, because setFormat
 * replaces what an earlier pass set. The block state hands the scanner's state and an open comment
 * on to the next block.
 */
#include "query_window/sql_highlighter.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/param_scan.h"

namespace {

// The block state: the parameter rule's state in the low two bits, and
// whether a /* */ comment runs on.
constexpr int kScanBits = 3;
// The bit just above kScanBits, so both parts fit in one state without touching: 6 reads back as
// scan value 2 with a comment open.
constexpr int kInComment = 4;

// Sorted, upper case.
constexpr std::string_view kKeywords[] = {
    "ADD",       "ALL",       "ALTER",      "AND",         "ANY",      "AS",       "ASC",        "BEGIN",     "BETWEEN",
    "BY",        "CASE",      "CAST",       "CHECK",       "COLUMN",   "COMMIT",   "CONSTRAINT", "CONVERT",   "CREATE",
    "CROSS",     "DATABASE",  "DECLARE",    "DEFAULT",     "DELETE",   "DESC",     "DISTINCT",   "DROP",      "ELSE",
    "END",       "EXCEPT",    "EXEC",       "EXECUTE",     "EXISTS",   "FETCH",    "FOREIGN",    "FROM",      "FULL",
    "FUNCTION",  "GO",        "GROUP",      "HAVING",      "IF",       "IN",       "INDEX",      "INNER",     "INSERT",
    "INTERSECT", "INTO",      "IS",         "JOIN",        "KEY",      "LEFT",     "LIKE",       "MERGE",     "NOT",
    "NULL",      "OFFSET",    "ON",         "OR",          "ORDER",    "OUTER",    "OVER",       "PARTITION", "PRIMARY",
    "PRINT",     "PROCEDURE", "REFERENCES", "RETURN",      "RIGHT",    "ROLLBACK", "ROWS",       "SELECT",    "SET",
    "TABLE",     "THEN",      "TOP",        "TRANSACTION", "TRUNCATE", "UNION",    "UNIQUE",     "UPDATE",    "USE",
    "VALUES",    "VIEW",      "WHEN",       "WHERE",       "WHILE",    "WITH",
};

// Without a copy of the word: this runs for every word of every line.
bool IsKeyword(const QChar* word, int length)
{
    // The longest keyword, TRANSACTION, has 11 characters. A keyword of more than 12 added to the
    // table would never match unless this buffer grows too.
    char upper[12];
    if (length < 2 || length > static_cast<int>(sizeof upper)) return false;
    for (int i = 0; i < length; ++i) {
        const char16_t c = word[i].unicode();
        // No keyword has such a character, and past this check the cast to char loses nothing.
        if (c > 127) return false;
        // Only a to z are shifted ('a' is 97, 'A' is 65); digits and signs stay as they are.
        upper[i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    // The binary search compares by character code, so a table entry out of order may not be
    // found, or may hide others.
    return std::binary_search(std::begin(kKeywords), std::end(kKeywords),
                              std::string_view(upper, static_cast<std::size_t>(length)));
}

// A digit can go on in a name but not start one, so Table1 is one word without a coloured number.
// With @ and # as starts, @from is read whole and not taken for FROM.
bool StartsName(QChar c) { return c.isLetter() || c == u'_' || c == u'@' || c == u'#'; }
bool InName(QChar c) { return c.isLetterOrNumber() || c == u'_' || c == u'@' || c == u'#' || c == u'$'; }

} // namespace

TSqlHighlighter::TSqlHighlighter(QTextDocument* document) : QSyntaxHighlighter(document) {}

namespace {

QTextCharFormat MakeFormat(TSqlHighlighter::Kind kind)
{
    using Kind = TSqlHighlighter::Kind;
    QTextCharFormat f;
    switch (kind) {
    case Kind::Keyword:
        f.setForeground(QColor(0x00, 0x00, 0xA0));
        f.setFontWeight(QFont::Bold);
        break;
    case Kind::String: f.setForeground(QColor(0xA3, 0x15, 0x15)); break;
    case Kind::Comment:
        f.setForeground(QColor(0x00, 0x80, 0x00));
        f.setFontItalic(true);
        break;
    case Kind::Number: f.setForeground(QColor(0x09, 0x86, 0x58)); break;
    case Kind::Parameter:
        // Seen at once, also inside a comment: it stops the statement.
        f.setForeground(QColor(0x9A, 0x3B, 0x00));
        f.setBackground(QColor(0xFF, 0xE0, 0x8A));
        f.setFontWeight(QFont::Bold);
        break;
    }
    return f;
}

} // namespace

const QTextCharFormat& TSqlHighlighter::FormatOf(Kind kind)
{
    // Built on the first call and shared by every highlighter. The entries must stand in the order
    // of Kind, whose value is the index: Comment is 2, the third.
    static const QTextCharFormat formats[] = {MakeFormat(Kind::Keyword), MakeFormat(Kind::String),
                                              MakeFormat(Kind::Comment), MakeFormat(Kind::Number),
                                              MakeFormat(Kind::Parameter)};
    return formats[static_cast<int>(kind)];
}

void TSqlHighlighter::highlightBlock(const QString& text)
{
    // Qt gives -1 when the block before has no state, as for the first block. Taken as it is, -1
    // has every bit set and would read as an open comment.
    const int before = std::max(previousBlockState(), 0);
    // A view of the string's own UTF-16 units, so the scanner's offsets are setFormat's positions.
    const std::u16string_view chars(reinterpret_cast<const char16_t*>(text.utf16()),
                                    static_cast<std::size_t>(text.size()));
    std::vector<std::pair<int, int>> plain, markers;
    const ParamScanState after = ScanParamPieces(chars, static_cast<ParamScanState>(before & kScanBits),
                                                 [&](ParamPiece kind, std::size_t b, std::size_t e) {
                                                     const int begin = static_cast<int>(b), end = static_cast<int>(e);
                                                     if (kind == ParamPiece::Quoted)
                                                         setFormat(begin, end - begin, FormatOf(Kind::String));
                                                     if (kind == ParamPiece::Plain) plain.emplace_back(begin, end);
                                                     if (kind == ParamPiece::Marker) markers.emplace_back(begin, end);
                                                 });
    // Before the comments, so that a keyword in "-- select" is painted over by the comment's
    // colour.
    for (const auto& [b, e] : plain) MarkWords(text, b, e);
    bool inComment = (before & kInComment) != 0;
    MarkComments(text, plain, inComment);
    for (const auto& [b, e] : markers) setFormat(b, e - b, FormatOf(Kind::Parameter));
    setCurrentBlockState(static_cast<int>(after) | (inComment ? kInComment : 0));
}

void TSqlHighlighter::MarkWords(const QString& text, int begin, int end)
{
    const QChar* chars = text.constData();
    for (int i = begin; i < end;) {
        const int start = i;
        // Whatever starts a name also counts as inside one, so this branch moves i on by at least
        // one character and the loop ends.
        if (StartsName(chars[i])) {
            while (i < end && InName(chars[i])) ++i;
            if (IsKeyword(chars + start, i - start)) setFormat(start, i - start, FormatOf(Kind::Keyword));
        } else if (chars[i].isDigit()) {
            while (i < end && (chars[i].isDigit() || chars[i] == u'.')) ++i;
            setFormat(start, i - start, FormatOf(Kind::Number));
        } else {
            ++i;
        }
    }
}

void TSqlHighlighter::MarkComments(const QString& text, const std::vector<std::pair<int, int>>& plain, bool& inComment)
{
    int from = 0; // nothing before this is looked at again
    auto blockComment = [&](int start) {
        const int close = static_cast<int>(text.indexOf(QStringLiteral("*/"), start));
        inComment = close < 0;
        const int end = inComment ? static_cast<int>(text.size()) : close + 2;
        setFormat(from, end - from, FormatOf(Kind::Comment));
        from = end;
    };
    if (inComment) blockComment(0);
    for (const auto& [b, e] : plain) {
        // A piece that a comment has already swallowed is skipped through from, and an unclosed
        // comment ends the search in this and all later pieces.
        for (int i = std::max(b, from); i + 1 < e && !inComment; ++i) {
            if (i < from) continue;
            const QChar c = text.at(i), d = text.at(i + 1);
            if (c == u'-' && d == u'-') {
                // A line comment ends with its block: inComment is false here and stays so for the
                // next one.
                setFormat(i, static_cast<int>(text.size()) - i, FormatOf(Kind::Comment));
                return;
            }
            if (c == u'/' && d == u'*') {
                from = i;
                blockComment(i + 2);
                // The loop's own ++i then lands on from, the first character after the comment.
                i = from - 1;
            }
        }
    }
}
