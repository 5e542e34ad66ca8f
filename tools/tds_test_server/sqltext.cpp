/*
 * Cuts T-SQL batches into single statements and rewrites a statement as SQL for SQLite, working on
 * a flat list of tokens rather than a parse tree. splitBatch tokenizes the whole batch once, then
 * cuts it at top-level semicolons and at words that open a statement. translate takes one such
 * Statement: ConcatPlanner first marks the '+' chains that join text, then Translator walks the
 * tokens in order, copying source text and swapping in its rewrites. Token offsets stay relative
 * to the batch throughout, so a statement's source must begin exactly at its first token.
 */
#include "sqltext.h"

#include "types.h"

#include "catalog.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

namespace tds {

namespace {

// Bytes from 0x80 up count as letters, so a multibyte UTF-8 character is not split across tokens.
// '#' may open a name because temporary tables start with it; '@' may not, since tokenEnd gives
// variables kinds of their own.
bool isIdStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == '#' || c >= 0x80; }
bool isIdChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c == '#' || c == '@' || c >= 0x80; }

std::string upper(std::string_view s)
{
    std::string u(s);
    for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
}

// The end of a quoted text that opens at from; the closing character
// doubled is an escaped one. Unterminated: the end of s.
size_t quotedEnd(std::string_view s, size_t from, char close)
{
    size_t k = from + 1;
    while (k < s.size()) {
        if (s[k] == close) {
            // For 'it''s' the quote at index 3 has another at 4, so the scan resumes at 5 and ends
            // after the quote at 6, returning 7.
            if (k + 1 < s.size() && s[k + 1] == close) {
                k += 2;
                continue;
            }
            return k + 1;
        }
        ++k;
    }
    return s.size();
}

// /* ... */ at i, nested as T-SQL nests them.
size_t blockCommentEnd(std::string_view s, size_t i)
{
    int depth = 0;
    size_t k = i;
    while (k < s.size()) {
        if (s[k] == '/' && k + 1 < s.size() && s[k + 1] == '*') {
            ++depth;
            k += 2;
        } else if (s[k] == '*' && k + 1 < s.size() && s[k + 1] == '/') {
            k += 2;
            if (--depth == 0) break;
        } else {
            ++k;
        }
    }
    return k;
}

// The cast to unsigned char matters: the ctype functions are undefined for negative values, which
// a plain char above 0x7F can give.
size_t whileIn(std::string_view s, size_t k, int (*in)(int))
{
    while (k < s.size() && in(static_cast<unsigned char>(s[k]))) ++k;
    return k;
}

// Digits and dots, then an exponent if digits follow it.
size_t numberEnd(std::string_view s, size_t i)
{
    size_t end = i;
    while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
    if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
        // The exponent is tried on a separate index, so 1e5 is one number, while in 1e or 1e+ the
        // number ends before the e.
        size_t k = end + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k])))
            end = whileIn(s, k, [](int ch) { return std::isdigit(ch); });
    }
    return end;
}

int isIdCharInt(int c) { return isIdChar(static_cast<unsigned char>(c)); }

// The kind and the end of the token that starts at i (not a space or a comment).
size_t tokenEnd(std::string_view s, size_t i, Token::Type& type)
{
    const auto c = static_cast<unsigned char>(s[i]);
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    // The prefixed literals must be tested before isIdStart, which would otherwise take the N or X
    // as a one-letter word and leave the string behind it as a separate token.
    if ((c == 'N' || c == 'n') && next == '\'') return type = Token::NString, quotedEnd(s, i + 1, '\'');
    if ((c == 'X' || c == 'x') && next == '\'') return type = Token::Blob, quotedEnd(s, i + 1, '\'');
    // Has to come before the number test, or 0x1F would fall apart into the number 0 and the word
    // x1F.
    if (c == '0' && (next == 'x' || next == 'X'))
        return type = Token::Blob, whileIn(s, i + 2, [](int ch) { return std::isxdigit(ch); });
    if (isIdStart(c)) return type = Token::Word, whileIn(s, i + 1, isIdCharInt);
    if (std::isdigit(c) || (c == '.' && std::isdigit(static_cast<unsigned char>(next))))
        return type = Token::Number, numberEnd(s, i);
    if (c == '\'') return type = Token::String, quotedEnd(s, i, '\'');
    if (c == '[') return type = Token::Quoted, quotedEnd(s, i, ']');
    if (c == '"' || c == '`') return type = Token::Quoted, quotedEnd(s, i, static_cast<char>(c));
    if (c == '@') {
        const bool sys = next == '@';
        type = sys ? Token::SysVariable : Token::Variable;
        return whileIn(s, i + (sys ? 2 : 1), isIdCharInt);
    }
    type = Token::Punct;
    // Tried before the single character, so that <= or || stays one token and later tests on
    // punctuation can compare the whole operator.
    static const char* two[] = {"<=", ">=", "<>", "!=", "||", "==", "<<", ">>"};
    for (auto* p : two)
        if (s.substr(i, 2) == p) return i + 2;
    return i + 1;
}

std::vector<Token> tokenize(std::string_view s)
{
    std::vector<Token> out;
    size_t i = 0;
    int line = 1;
    auto advanceLines = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < s.size(); ++k) line += s[k] == '\n';
    };
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (std::isspace(c)) {
            line += c == '\n';
            ++i;
            continue;
        }
        // The newline that ends a line comment is left for the whitespace branch, which counts it.
        if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const size_t k = blockCommentEnd(s, i);
            advanceLines(i, k);
            i = k;
            continue;
        }
        // The line is stored before advanceLines runs over the token, so a string that spans
        // several lines carries the line it starts on.
        Token t{Token::Punct, {}, i, line, {}};
        const size_t end = tokenEnd(s, i, t.type);
        t.text = s.substr(i, end - i);
        // Other kinds keep an empty upper, so comparisons with keywords pass over strings and
        // numbers. A quoted name is stored without its delimiters: [dbo] gives DBO, the same as
        // the bare word. Code that means a keyword and not a name therefore has to check the type
        // as well.
        if (t.type == Token::Word || t.type == Token::SysVariable)
            t.upper = upper(t.text);
        else if (t.type == Token::Quoted && t.text.size() >= 2)
            t.upper = upper(t.text.substr(1, t.text.size() - 2));
        advanceLines(i, end);
        out.push_back(std::move(t));
        i = end;
    }
    return out;
}

bool isPunct(const Token& t, std::string_view p) { return t.type == Token::Punct && t.text == p; }

// Words that start a statement when they appear at the top level.
const std::set<std::string> kStarters = {
    "SELECT",   "INSERT",    "UPDATE",   "DELETE", "SET",     "USE",     "CREATE", "DROP",   "ALTER",
    "BEGIN",    "COMMIT",    "ROLLBACK", "SAVE",   "IF",      "DECLARE", "PRINT",  "EXEC",   "EXECUTE",
    "TRUNCATE", "RAISERROR", "PRAGMA",   "VACUUM", "REINDEX", "ANALYZE", "GRANT",  "REVOKE", "WAITFOR",
};

// Decides from the words before t whether it opens a new statement where no semicolon stands.
// splitBatch asks only outside parentheses and once the current statement has a token; first is
// that statement's opening word and prev the token just before t.
bool startsStatement(const Token& t, const std::string& first, const std::string& prev, bool seenSelect, bool seenSet,
                     bool seenValues)
{
    if (t.type != Token::Word || !kStarters.count(t.upper)) return false;
    const std::string& w = t.upper;
    if (w == "SELECT") {
        // After these words the SELECT continues the statement: the second half of a UNION, or the
        // body in CREATE VIEW v AS SELECT.
        if (prev == "UNION" || prev == "ALL" || prev == "EXCEPT" || prev == "INTERSECT" || prev == "AS" ||
            prev == "DISTINCT")
            return false;
        // INSERT INTO t SELECT 1 is one statement, but INSERT INTO t VALUES (1) SELECT 2 is two,
        // because the VALUES already supplied the rows. For WITH, the SELECTs in the parentheses
        // don't set seenSelect, so the first one outside them still belongs to it.
        if ((first == "INSERT" || first == "WITH" || first == "REPLACE") && !seenSelect && !seenValues) return false;
        return true;
    }
    // The first SET of an UPDATE is its own clause; a second one, as in UPDATE t SET a = 1 SET @x
    // = 2, opens a new statement. A SET right after UPDATE covers an upsert's DO UPDATE SET.
    if (w == "SET") return !(prev == "UPDATE" || prev == "DELETE" || (first == "UPDATE" && !seenSet));
    // These words before it make the verb part of a clause, as in ON DELETE, DO UPDATE or AFTER
    // INSERT.
    if (w == "UPDATE" || w == "DELETE" || w == "INSERT")
        return !(prev == "ON" || prev == "DO" || prev == "FOR" || prev == "OF" || prev == "THEN" || prev == "BEFORE" ||
                 prev == "AFTER" || prev == "INSTEAD");
    // INSERT OR ROLLBACK and ON CONFLICT ROLLBACK name a way to resolve conflicts and don't end a
    // transaction.
    if (w == "ROLLBACK") return !(prev == "OR" || prev == "CONFLICT");
    if (w == "BEGIN") return first != "CREATE";
    if (w == "SAVE") return true;
    // Keeps DROP TABLE IF EXISTS t and CREATE TABLE IF NOT EXISTS t in one piece.
    if (w == "IF")
        return !(prev == "DROP" || prev == "TABLE" || prev == "VIEW" || prev == "INDEX" || prev == "TRIGGER" ||
                 prev == "EXISTS" || prev == "NOT");
    if (w == "CREATE" || w == "DROP" || w == "ALTER") return true;
    // An IF's condition ends where its statement begins.
    return true;
}

} // namespace

// An IF comes out as a statement holding just its condition: IF EXISTS (SELECT 1) DROP TABLE t
// gives two entries, the second starting at DROP. A caller has to pair them up by their order.
std::vector<Statement> splitBatch(std::string_view batch)
{
    std::vector<Token> tokens = tokenize(batch);
    std::vector<Statement> out;
    Statement cur;
    int depth = 0;
    bool seenSelect = false, seenSet = false, seenValues = false;
    // Files the current statement, if it has tokens, and resets all the state kept per statement.
    // Stray semicolons therefore add no empty entries.
    auto finish = [&] {
        if (!cur.tokens.empty()) {
            const Token& a = cur.tokens.front();
            const Token& z = cur.tokens.back();
            // Runs from the first token to the end of the last, so comments between tokens stay in
            // the source while those before and after the statement drop out.
            cur.source = batch.substr(a.offset, z.offset + z.text.size() - a.offset);
            cur.line = a.line;
            out.push_back(std::move(cur));
        }
        cur = Statement{};
        depth = 0;
        seenSelect = seenSet = seenValues = false;
    };
    for (auto& t : tokens) {
        if (isPunct(t, ";") && depth == 0) {
            finish();
            continue;
        }
        if (!cur.tokens.empty() && depth == 0) {
            const std::string& first = cur.tokens.front().upper;
            const Token& p = cur.tokens.back();
            // A quoted name is compared with its delimiters on, so a column called [on] is not
            // taken for the keyword ON.
            std::string prev = p.type == Token::Word ? p.upper : std::string(p.text);
            if (startsStatement(t, first, prev, seenSelect, seenSet, seenValues)) finish();
        }
        if (isPunct(t, "("))
            ++depth;
        else if (isPunct(t, ")") && depth > 0)
            --depth;
        // Must follow the check above: when t opens a new statement, finish has just cleared the
        // flags, and they now have to record t for the new one.
        if (depth == 0 && t.type == Token::Word) {
            if (t.upper == "SELECT")
                seenSelect = true;
            else if (t.upper == "SET")
                seenSet = true;
            else if (t.upper == "VALUES")
                seenValues = true;
        }
        cur.tokens.push_back(t);
    }
    // The last statement needs no semicolon, so it is still pending here.
    finish();
    return out;
}

// The statement without its first token, or an empty one when nothing would remain. Tokens keep
// their batch offsets; the source is cut by the distance between the first two, so it again begins
// at the first token, as translate requires.
Statement Statement::rest() const
{
    Statement r;
    if (tokens.size() < 2) return r;
    r.tokens.assign(tokens.begin() + 1, tokens.end());
    r.source = source.substr(tokens[1].offset - tokens[0].offset);
    r.line = tokens[1].line;
    return r;
}

// Makes a string literal of v by doubling its single quotes: O'Brien becomes 'O''Brien'.
std::string sqlQuote(std::string_view v)
{
    std::string out = "'";
    for (char c : v) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    out.push_back('\'');
    return out;
}

namespace {

// Where T-SQL's '+' joins strings: SQLite would add them as numbers. A chain
// of terms joined by '+' at one level becomes ( a ) || ( b ) when one of the
// terms is plainly text: a string literal, a CAST or CONVERT to a character
// type, or a string function. (Columns of unknown type alone stay '+'.)
struct ConcatPlan {
    // These are counts rather than flags, and the three vectors run parallel to the statement's
    // tokens.
    std::vector<int> open;    // '(' to write before token k
    std::vector<int> close;   // ')' to write after token k
    std::vector<bool> concat; // token k is a '+' that becomes ") || ("
};

bool isCharType(const std::string& u)
{
    return u == "VARCHAR" || u == "NVARCHAR" || u == "CHAR" || u == "NCHAR" || u == "TEXT" || u == "NTEXT" ||
           u == "SYSNAME";
}

// Words that cannot be part of a term. Translator::unaryAt reads the same set to tell a sign from
// a subtraction, so a change here also affects how negative numbers are read.
const std::set<std::string> kChainBoundaries = {
    "SELECT",    "FROM",   "WHERE",     "AND",    "OR",      "NOT",    "WHEN",   "THEN",   "ELSE",   "END",
    "AS",        "ON",     "SET",       "VALUES", "BY",      "HAVING", "IN",     "LIKE",   "IS",     "BETWEEN",
    "CASE",      "UNION",  "ALL",       "JOIN",   "ORDER",   "GROUP",  "INTO",   "LIMIT",  "TOP",    "DISTINCT",
    "RETURNING", "EXCEPT", "INTERSECT", "ESCAPE", "ASC",     "DESC",   "INSERT", "UPDATE", "DELETE", "WITH",
    "INNER",     "OUTER",  "CROSS",     "FULL",   "COLLATE", "EXISTS", "PRINT",  "IF",     "RIGHT",  "LEFT"};
// LEFT and RIGHT are in the set above too; endsChain takes them for functions when a parenthesis
// follows and for join words otherwise.
const std::set<std::string> kStringFunctions = {
    "LEFT",      "RIGHT", "SUBSTRING", "UPPER", "LOWER", "LTRIM",  "RTRIM",     "TRIM",  "REPLACE", "CONCAT",
    "REPLICATE", "SPACE", "STR",       "CHAR",  "NCHAR", "FORMAT", "QUOTENAME", "STUFF", "REVERSE", "SUBSTR"};
// The comma is included because it separates list items and arguments, each of which has a chain
// of its own.
const std::set<std::string> kComparisons = {"=", "<>", "!=", "<", ">", "<=", ">=", "==", ","};

// Finds the '+' chains of one statement, one level of parentheses at a time.
class ConcatPlanner {
public:
    // plan_ is sized from n_, so n_ must stay declared before it.
    explicit ConcatPlanner(const std::vector<Token>& tk)
        : tk_(tk), n_(tk.size()), plan_{std::vector<int>(n_), std::vector<int>(n_), std::vector<bool>(n_)}
    {}

    ConcatPlan run()
    {
        for (size_t k = 0; k < n_; ++k) step(k);
        // No token closes the outermost chain when it runs to the end of the statement, nor the
        // levels of parentheses left open.
        for (auto& L : levels_) finish(L);
        return std::move(plan_);
    }

private:
    // One chain being read at one level of parentheses.
    struct Level {
        // SIZE_MAX means that no token has been seen yet.
        size_t first = SIZE_MAX; // first token of the chain
        size_t last = SIZE_MAX;  // last token so far
        std::vector<size_t> pluses;
        bool text = false;
        // True while an operand is awaited: at the start, after '+' and after other operators. A
        // '+' met then is a sign, and a name met then is not an alias.
        bool termStart = true;
    };

    // Index of the ')' that closes the '(' at open, or n_ when there is none.
    size_t matching(size_t open) const
    {
        int d = 0;
        for (size_t j = open; j < n_; ++j) {
            if (isPunct(tk_[j], "("))
                ++d;
            else if (isPunct(tk_[j], ")") && --d == 0)
                return j;
        }
        return n_;
    }

    // Whether the term that starts at k is plainly text.
    bool stringy(size_t k) const
    {
        const Token& t = tk_[k];
        if (t.type == Token::String || t.type == Token::NString) return true;
        if (t.type != Token::Word || k + 1 >= n_ || !isPunct(tk_[k + 1], "(")) return false;
        if (kStringFunctions.count(t.upper)) return true;
        size_t close = matching(k + 1);
        if (t.upper == "CAST") {
            for (size_t j = k + 2; j + 1 < close; ++j)
                if (tk_[j].upper == "AS") return isCharType(tk_[j + 1].upper);
        }
        // CONVERT names its type first, right after the parenthesis, where CAST has it after AS.
        if (t.upper == "CONVERT" && k + 2 < close) return isCharType(tk_[k + 2].upper);
        return false;
    }

    // Ends the chain: a text chain of two or more terms goes into the plan.
    void finish(Level& L)
    {
        // In SELECT 'a' + name FROM t, FROM ends the chain with first at 'a', last at name and one
        // plus, so the output is SELECT ('a' ) || ( name) FROM t. With a + b no term is text and
        // the '+' stays.
        if (!L.pluses.empty() && L.text && L.first != SIZE_MAX && L.last != SIZE_MAX) {
            plan_.open[L.first]++;
            plan_.close[L.last]++;
            for (size_t p : L.pluses) plan_.concat[p] = true;
        }
        L = Level{};
    }

    static bool operand(const Token& t)
    {
        return t.type == Token::Word || t.type == Token::Quoted || t.type == Token::String ||
               t.type == Token::NString || t.type == Token::Number || t.type == Token::Variable ||
               t.type == Token::SysVariable || t.type == Token::Blob || isPunct(t, ")");
    }

    // A keyword, an alias after a term, a comparison or ';' ends a chain.
    bool endsChain(size_t k, const Level& L) const
    {
        const Token& t = tk_[k];
        bool keyword = t.type == Token::Word && kChainBoundaries.count(t.upper) &&
                       !((t.upper == "LEFT" || t.upper == "RIGHT") && k + 1 < n_ && isPunct(tk_[k + 1], "("));
        // In 'a' + b total, the word total follows a finished operand with no operator between
        // them, so it can only be an alias and must stay outside the closing parenthesis.
        bool alias = (t.type == Token::Word || t.type == Token::Quoted) && !keyword && L.last != SIZE_MAX &&
                     !L.termStart && operand(tk_[L.last]) && !isPunct(tk_[k - 1], ".") && !isPunct(t, ".");
        return keyword || alias || (t.type == Token::Punct && kComparisons.count(std::string(t.text))) ||
               isPunct(t, ";");
    }

    void step(size_t k)
    {
        const Token& t = tk_[k];
        Level& L = levels_.back();
        if (endsChain(k, L)) {
            finish(L);
            return;
        }
        if (isPunct(t, "+")) {
            if (L.termStart) // unary plus
                return;
            L.pluses.push_back(k);
            L.termStart = true;
            return;
        }
        if (L.termStart) {
            if (L.first == SIZE_MAX) L.first = k;
            // Tested again after each operator, so one text term anywhere marks the whole chain,
            // while first keeps its earliest token.
            L.text |= stringy(k);
            L.termStart = false;
        }
        if (isPunct(t, ")")) {
            if (levels_.size() > 1) {
                // The inner chain ends before the ')'. The outer term that held the parentheses,
                // such as a function call, ends on it, so last is set on the outer level after the
                // pop.
                finish(levels_.back());
                levels_.pop_back();
            }
            levels_.back().last = k;
            return;
        }
        // Has to be set before a '(' adds a level: growing levels_ can move its elements and leave
        // L dangling.
        L.last = k;
        if (isPunct(t, "("))
            levels_.emplace_back();
        else if (t.type == Token::Punct && !isPunct(t, ".") && !isPunct(t, "("))
            L.termStart = true; // other operators (*, -, /, ||): the term goes on
    }

    const std::vector<Token>& tk_;
    const size_t n_;
    ConcatPlan plan_;
    // Starts with the outermost level, which step never pops, so back() is valid throughout.
    std::vector<Level> levels_ = std::vector<Level>(1);
};

ConcatPlan planConcat(const std::vector<Token>& tk) { return ConcatPlanner(tk).run(); }

const std::set<std::string> kTableHints = {"NOLOCK",  "READUNCOMMITTED", "UPDLOCK",      "ROWLOCK",       "HOLDLOCK",
                                           "TABLOCK", "TABLOCKX",        "READPAST",     "XLOCK",         "PAGLOCK",
                                           "NOWAIT",  "READCOMMITTED",   "SERIALIZABLE", "REPEATABLEREAD"};

// Copies a statement's source to SQLite text, token by token: what it does
// not rewrite goes over as it stands, gaps (spaces, comments) included.
// Each rewrite of a word returns true when it took the word, and may move k
// past the tokens it consumed.
class Translator {
public:
    // concat_ is computed from tk_ before any text is written, and its indices are those of tk_.
    Translator(const Statement& s, const SysVariableFn& sysVar)
        : tk_(s.tokens), src_(s.source), base_(tk_.empty() ? 0 : tk_.front().offset), copied_(base_), sysVar_(sysVar),
          concat_(planConcat(tk_))
    {}

    std::string run()
    {
        for (size_t k = 0; k < tk_.size(); ++k) token(k);
        if (!tk_.empty()) gapTo(tk_.back().offset + tk_.back().text.size());
        // Chains that end on the last token need their ')' before any LIMIT is added. SELECT TOP 5
        // 'a' + b thus ends in b) LIMIT 5.
        closeChains(tk_.size());
        while (!limits_.empty()) {
            out_ += " LIMIT " + limits_.back().second;
            limits_.pop_back();
        }
        return out_;
    }

private:
    // Copies the source not yet handled, up to a batch offset. Tokens that no rewrite touches are
    // copied this way too, as part of a later gap; base_ turns batch offsets into positions in
    // src_.
    void gapTo(size_t offset)
    {
        if (offset > copied_) out_.append(src_.substr(copied_ - base_, offset - copied_));
        copied_ = offset;
    }
    // Drops the token but keeps the spaces and comments in front of it.
    void skipToken(const Token& t)
    {
        gapTo(t.offset);
        copied_ = t.offset + t.text.size();
    }
    void replaceToken(const Token& t, std::string_view with)
    {
        skipToken(t);
        out_.append(with);
    }
    bool isDbo(size_t k) const
    {
        return k < tk_.size() && (tk_[k].type == Token::Word || tk_[k].type == Token::Quoted) && tk_[k].upper == "DBO";
    }
    bool isDot(size_t k) const { return k < tk_.size() && isPunct(tk_[k], "."); }
    std::string prevUpper(size_t k) const { return k > 0 ? tk_[k - 1].upper : std::string(); }

    // Writes the ')' of concatenation chains that end before token upTo.
    void closeChains(size_t upTo)
    {
        for (; closedUpTo_ < upTo; ++closedUpTo_) {
            if (!concat_.close[closedUpTo_]) continue;
            const Token& c = tk_[closedUpTo_];
            // A rewrite may already have moved copied_ past this token; the max keeps it from
            // going back and copying text twice.
            gapTo(std::max(copied_, c.offset + c.text.size()));
            out_.append(static_cast<size_t>(concat_.close[closedUpTo_]), ')');
        }
    }

    void token(size_t& k)
    {
        const Token& t = tk_[k];
        // Comes first, so that a chain's ')' lands before whatever is written for this token,
        // including a LIMIT in front of a closing parenthesis.
        closeChains(k);
        if (concat_.open[k]) {
            gapTo(t.offset);
            out_.append(static_cast<size_t>(concat_.open[k]), '(');
        }
        if (concat_.concat[k]) {
            replaceToken(t, ") || (");
            return;
        }
        if (isPunct(t, "(")) {
            ++depth_;
            return;
        }
        if (isPunct(t, ")")) {
            closeParenthesis(t);
            return;
        }
        // Runs ahead of the switch because it may start at a '-', which is punctuation, and take
        // the number after it as well.
        if (exactNumber(k)) return;
        switch (t.type) {
        // Drops the N, as SQLite has no such prefix: N'abc' becomes 'abc'.
        case Token::NString: replaceToken(t, t.text.substr(1)); break;
        case Token::Blob: blob(t); break;
        case Token::SysVariable: replaceToken(t, sysVar_(t.upper)); break;
        case Token::Word:
        case Token::Quoted: word(k); break;
        default: break;
        }
    }

    // A number literal whose digits a double would not keep, with its sign
    // when a '-' before it stands alone: its exact text, as a BLOB no column
    // affinity changes (kDecimalSubtype).
    bool exactNumber(size_t& k)
    {
        const bool minus = isPunct(tk_[k], "-") && k + 1 < tk_.size() && unaryAt(k);
        const Token& number = tk_[minus ? k + 1 : k];
        if (number.type != Token::Number || sqliteKeeps(number.text, minus)) return false;
        // Moves k on to the number, so the caller's loop doesn't meet it again; the sign goes into
        // the quoted text instead.
        if (minus) skipToken(tk_[k++]);
        replaceToken(number, std::string(kExactDecimalFunction) + "(" +
                                 sqlQuote((minus ? "-" : "") + std::string(number.text)) + ")");
        return true;
    }

    // Whether the operator at k takes only what follows it.
    bool unaryAt(size_t k) const
    {
        if (k == 0) return true;
        const Token& before = tk_[k - 1];
        // After an opening parenthesis, a comma or another operator a '-' is a sign; after ')' it
        // subtracts.
        if (before.type == Token::Punct) return !isPunct(before, ")");
        // END is left out because it closes a CASE, which is a value to subtract from.
        return before.type == Token::Word && kChainBoundaries.count(before.upper) && before.upper != "END";
    }

    // SQLite keeps a literal exactly as an integer that fits 64 bits, or as
    // a double when it has at most 15 significant digits.
    static bool sqliteKeeps(std::string_view number, bool negative)
    {
        if (number.find_first_of("eE") != std::string_view::npos) return true;
        const size_t point = number.find('.');
        if (point != number.rfind('.')) return true; // no number: SQLite's to refuse
        std::string digits(number.substr(0, point));
        if (point != std::string_view::npos) digits += number.substr(point + 1);
        const size_t first = digits.find_first_not_of('0');
        if (first == std::string::npos) return true;
        // Zeros at either end cost no precision: 0.1000000000000000000 has one significant digit
        // and stays a plain literal, while 1234567890.1234567 has 17 and does not.
        const std::string significant = digits.substr(first, digits.find_last_not_of('0') + 1 - first);
        if (significant.size() <= 15) return true;
        const std::string whole = digits.substr(first);
        // Without a decimal point up to 18 digits always fit 64 bits. At 19 digits both strings
        // have the same length, so comparing them as text orders them as numbers:
        // 9223372036854775807 is kept, and one more is not.
        return point == std::string_view::npos &&
               (whole.size() < 19 ||
                (whole.size() == 19 && whole <= (negative ? "9223372036854775808" : "9223372036854775807")));
    }

    // A TOP inside these parentheses becomes their LIMIT.
    void closeParenthesis(const Token& t)
    {
        // Checked before depth_ goes down, since the TOP was stored with the depth inside these
        // parentheses. The LIMIT is written in front of the ')'.
        if (!limits_.empty() && limits_.back().first == depth_) {
            gapTo(t.offset);
            out_ += " LIMIT " + limits_.back().second;
            limits_.pop_back();
        }
        --depth_;
    }

    // 0x1F: SQLite writes blobs as X'1F', with whole bytes.
    void blob(const Token& t)
    {
        // A literal already written as X'1F' has a quote at index 1 and passes unchanged. With an
        // odd number of digits a zero goes in front: 0xABC becomes X'0ABC'.
        if (t.text.size() > 1 && (t.text[1] == 'x' || t.text[1] == 'X')) {
            std::string hex(t.text.substr(2));
            if (hex.size() % 2) hex.insert(hex.begin(), '0');
            replaceToken(t, "X'" + hex + "'");
        }
    }

    void word(size_t& k)
    {
        // Names may be quoted, so these two see both kinds; the rewrites below match keywords and
        // must not touch a name such as [top].
        if (catalogView(k) || schemaPrefix(k) || tk_[k].type != Token::Word) return;
        // The || chain stops at the first rewrite that takes the word, so at most one applies; its
        // result isn't needed.
        tempTable(k) || maxLength(k) || ifNull(k) || top(k) || transactionWord(k) || savepoint(k) || truncate(k) ||
            tableHints(k);
    }

    // The catalogue views (INFORMATION_SCHEMA.TABLES, sys.tables), also
    // behind a database name (db.sys.tables).
    bool catalogView(size_t& k)
    {
        // A word behind a dot is a later part of a name that was already looked at from its first
        // word.
        if (k > 0 && isDot(k - 1)) return false;
        auto viewAt = [&](size_t schema) {
            if (schema + 2 >= tk_.size() || !isDot(schema + 1) ||
                (tk_[schema + 2].type != Token::Word && tk_[schema + 2].type != Token::Quoted))
                return std::string();
            return catalogTable(tk_[schema].upper, tk_[schema + 2].upper);
        };
        size_t schema = k;
        std::string table = viewAt(k);
        if (table.empty() && tk_[k].type == Token::Word && isDot(k + 1)) {
            schema = k + 2;
            table = viewAt(schema);
        }
        if (table.empty()) return false;
        for (size_t j = k; j < schema + 2; ++j) skipToken(tk_[j]);
        replaceToken(tk_[schema + 2], table);
        k = schema + 2;
        return true;
    }

    // db.dbo.t, dbo.t, db..t: SQLite knows no schemas of that kind.
    bool schemaPrefix(size_t& k)
    {
        const Token& t = tk_[k];
        if (isDot(k + 1) && isDbo(k + 2) && isDot(k + 3) && t.type == Token::Word) {
            skipToken(t), skipToken(tk_[k + 1]), skipToken(tk_[k + 2]), skipToken(tk_[k + 3]);
            // Stops on the last dot; the loop then moves to the table name, which gets its own
            // rewrites.
            k += 3;
            return true;
        }
        // At k == 0, k - 1 wraps around to a huge value; the test then falls back to k itself,
        // which is a name and not a dot.
        if (isDot(k + 1) && isDot(k + 2) && !isDot(k - 1 < tk_.size() ? k - 1 : k)) {
            skipToken(t), skipToken(tk_[k + 1]), skipToken(tk_[k + 2]);
            k += 2;
            return true;
        }
        if (isDbo(k) && isDot(k + 1)) {
            skipToken(t), skipToken(tk_[k + 1]);
            ++k;
            return true;
        }
        return false;
    }

    // #name: quoted, and made in SQLite's temp schema by CREATE TABLE.
    bool tempTable(size_t k)
    {
        const Token& t = tk_[k];
        if (t.text[0] != '#') return false;
        bool create = k >= 2 && prevUpper(k) == "TABLE" && tk_[k - 2].upper == "CREATE";
        // The quotes are needed because SQLite takes no bare name that begins with '#'. Later uses
        // carry no temp prefix, since SQLite looks up unqualified names in the temp schema first.
        replaceToken(t, (create ? "temp.\"" : "\"") + std::string(t.text) + "\"");
        return true;
    }

    // NVARCHAR(MAX): SQLite's type names take numbers only; -1 stands for MAX.
    bool maxLength(size_t k)
    {
        // The type and parenthesis in front tell this MAX from the aggregate function MAX(x).
        if (!(tk_[k].upper == "MAX" && k >= 2 && isPunct(tk_[k - 1], "(") &&
              (tk_[k - 2].upper == "VARCHAR" || tk_[k - 2].upper == "NVARCHAR" || tk_[k - 2].upper == "VARBINARY")))
            return false;
        replaceToken(tk_[k], "-1");
        return true;
    }

    bool ifNull(size_t k)
    {
        // The parenthesis matters: without it ISNULL is SQLite's own postfix test for null.
        if (!(tk_[k].upper == "ISNULL" && k + 1 < tk_.size() && isPunct(tk_[k + 1], "("))) return false;
        replaceToken(tk_[k], "IFNULL");
        return true;
    }

    // TOP n, TOP (n): dropped here, written as LIMIT where its query ends.
    bool top(size_t& k)
    {
        const std::string prev = prevUpper(k);
        if (!(tk_[k].upper == "TOP" && (prev == "SELECT" || prev == "DISTINCT" || prev == "ALL"))) return false;
        std::string count;
        size_t last = k + 1;
        if (last < tk_.size() && tk_[last].type == Token::Number) {
            count = std::string(tk_[last].text);
        } else if (last + 2 < tk_.size() && isPunct(tk_[last], "(") && isPunct(tk_[last + 2], ")")) {
            // A single token in the parentheses is accepted, so a variable works as well: TOP (@n)
            // gives LIMIT @n.
            count = std::string(tk_[last + 1].text);
            last += 2;
        } else {
            return true;
        }
        if (tk_[last + 1 < tk_.size() ? last + 1 : last].upper == "PERCENT")
            return true; // leave it for SQLite to reject
        for (size_t j = k; j <= last; ++j) skipToken(tk_[j]);
        limits_.emplace_back(depth_, count);
        // The parentheses of TOP (5) are passed over here and not seen by token, so depth_ stays
        // balanced.
        k = last;
        return true;
    }

    // BEGIN/COMMIT/ROLLBACK TRAN, COMMIT/ROLLBACK WORK.
    bool transactionWord(size_t k)
    {
        const Token& t = tk_[k];
        const std::string prev = prevUpper(k);
        if (t.upper == "TRAN" && (prev == "BEGIN" || prev == "COMMIT" || prev == "ROLLBACK")) {
            replaceToken(t, "TRANSACTION");
            return true;
        }
        if (t.upper == "WORK" && (prev == "COMMIT" || prev == "ROLLBACK")) {
            // SQLite accepts TRANSACTION after COMMIT or ROLLBACK, but not WORK.
            skipToken(t);
            return true;
        }
        return false;
    }

    bool savepoint(size_t& k)
    {
        // Only as the first word, so a column called save elsewhere is left alone. SAVE TRAN s1
        // becomes SAVEPOINT s1.
        if (!(tk_[k].upper == "SAVE" && k == 0 && k + 1 < tk_.size() &&
              (tk_[1].upper == "TRAN" || tk_[1].upper == "TRANSACTION")))
            return false;
        replaceToken(tk_[k], "SAVEPOINT");
        skipToken(tk_[1]);
        ++k;
        return true;
    }

    bool truncate(size_t& k)
    {
        if (!(tk_[k].upper == "TRUNCATE" && k == 0 && k + 1 < tk_.size() && tk_[1].upper == "TABLE")) return false;
        // SQLite has no TRUNCATE; TRUNCATE TABLE t becomes DELETE FROM t.
        replaceToken(tk_[k], "DELETE");
        replaceToken(tk_[1], "FROM");
        ++k;
        return true;
    }

    // WITH (NOLOCK) and the other table hints: SQLite has no use for them.
    bool tableHints(size_t& k)
    {
        // A hint must follow the parenthesis directly, which tells this from a WITH that opens a
        // common table expression, where a name comes first.
        if (!(tk_[k].upper == "WITH" && k + 2 < tk_.size() && isPunct(tk_[k + 1], "(") &&
              kTableHints.count(tk_[k + 2].upper)))
            return false;
        size_t j = k + 2;
        while (j < tk_.size() && !isPunct(tk_[j], ")")) ++j;
        for (size_t m = k; m <= j && m < tk_.size(); ++m) skipToken(tk_[m]);
        // Skips the ')' together with its '(', so neither is counted in depth_. When no ')'
        // follows, k reaches the end and the loop in run stops.
        k = j;
        return true;
    }

    const std::vector<Token>& tk_;
    std::string_view src_;
    size_t base_;
    size_t copied_; // batch offset up to which source text has been handled
    const SysVariableFn& sysVar_;
    const ConcatPlan concat_;
    size_t closedUpTo_ = 0;                           // tokens whose closing ')' of a concatenation chain are written
    std::vector<std::pair<int, std::string>> limits_; // (depth, count) of pending TOPs
    int depth_ = 0;
    std::string out_;
};

} // namespace

std::string translate(const Statement& s, const SysVariableFn& sysVar) { return Translator(s, sysVar).run(); }

} // namespace tds
