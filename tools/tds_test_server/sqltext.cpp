#include "sqltext.h"

#include "catalog.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

namespace tds {

namespace {

bool isIdStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == '#' || c >= 0x80; }
bool isIdChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c == '#' || c == '@' || c >= 0x80; }

std::string upper(std::string_view s)
{
    std::string u(s);
    for (auto& ch : u)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
}

std::vector<Token> tokenize(std::string_view s)
{
    std::vector<Token> out;
    size_t i = 0;
    int line = 1;
    auto advanceLines = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < s.size(); ++k)
            line += s[k] == '\n';
    };
    auto quotedEnd = [&](size_t from, char close) {
        // The closing character doubled is an escaped one.
        size_t k = from + 1;
        while (k < s.size()) {
            if (s[k] == close) {
                if (k + 1 < s.size() && s[k + 1] == close) {
                    k += 2;
                    continue;
                }
                return k + 1;
            }
            ++k;
        }
        return s.size();
    };
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (std::isspace(c)) {
            line += c == '\n';
            ++i;
            continue;
        }
        if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n')
                ++i;
            continue;
        }
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            int depth = 0;
            size_t k = i;
            while (k < s.size()) {
                if (s[k] == '/' && k + 1 < s.size() && s[k + 1] == '*') {
                    ++depth;
                    k += 2;
                } else if (s[k] == '*' && k + 1 < s.size() && s[k + 1] == '/') {
                    k += 2;
                    if (--depth == 0)
                        break;
                } else {
                    ++k;
                }
            }
            advanceLines(i, k);
            i = k;
            continue;
        }
        Token t{Token::Punct, {}, i, line, {}};
        size_t end = i + 1;
        if ((c == 'N' || c == 'n') && i + 1 < s.size() && s[i + 1] == '\'') {
            t.type = Token::NString;
            end = quotedEnd(i + 1, '\'');
        } else if ((c == 'X' || c == 'x') && i + 1 < s.size() && s[i + 1] == '\'') {
            t.type = Token::Blob;
            end = quotedEnd(i + 1, '\'');
        } else if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
            t.type = Token::Blob;
            end = i + 2;
            while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end])))
                ++end;
        } else if (isIdStart(c)) {
            t.type = Token::Word;
            while (end < s.size() && isIdChar(static_cast<unsigned char>(s[end])))
                ++end;
        } else if (std::isdigit(c) || (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            t.type = Token::Number;
            end = i;
            while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.'))
                ++end;
            if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
                size_t k = end + 1;
                if (k < s.size() && (s[k] == '+' || s[k] == '-'))
                    ++k;
                if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
                    end = k;
                    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end])))
                        ++end;
                }
            }
        } else if (c == '\'') {
            t.type = Token::String;
            end = quotedEnd(i, '\'');
        } else if (c == '[') {
            t.type = Token::Quoted;
            end = quotedEnd(i, ']');
        } else if (c == '"' || c == '`') {
            t.type = Token::Quoted;
            end = quotedEnd(i, static_cast<char>(c));
        } else if (c == '@') {
            bool sys = i + 1 < s.size() && s[i + 1] == '@';
            t.type = sys ? Token::SysVariable : Token::Variable;
            end = i + (sys ? 2 : 1);
            while (end < s.size() && isIdChar(static_cast<unsigned char>(s[end])))
                ++end;
        } else {
            static const char* two[] = {"<=", ">=", "<>", "!=", "||", "==", "<<", ">>"};
            for (auto* p : two)
                if (s.substr(i, 2) == p)
                    end = i + 2;
        }
        t.text = s.substr(i, end - i);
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
    "SELECT", "INSERT", "UPDATE", "DELETE", "SET",  "USE",      "CREATE",   "DROP",     "ALTER",
    "BEGIN",  "COMMIT", "ROLLBACK", "SAVE", "IF",   "DECLARE",  "PRINT",    "EXEC",     "EXECUTE",
    "TRUNCATE", "RAISERROR", "PRAGMA", "VACUUM", "REINDEX", "ANALYZE", "GRANT", "REVOKE", "WAITFOR",
};

bool startsStatement(const Token& t, const std::string& first, const std::string& prev, bool seenSelect,
                     bool seenSet, bool seenValues)
{
    if (t.type != Token::Word || !kStarters.count(t.upper))
        return false;
    const std::string& w = t.upper;
    if (w == "SELECT") {
        if (prev == "UNION" || prev == "ALL" || prev == "EXCEPT" || prev == "INTERSECT" || prev == "AS" ||
            prev == "DISTINCT")
            return false;
        if ((first == "INSERT" || first == "WITH" || first == "REPLACE") && !seenSelect && !seenValues)
            return false;
        return true;
    }
    if (w == "SET")
        return !(prev == "UPDATE" || prev == "DELETE" || (first == "UPDATE" && !seenSet));
    if (w == "UPDATE" || w == "DELETE" || w == "INSERT")
        return !(prev == "ON" || prev == "DO" || prev == "FOR" || prev == "OF" || prev == "THEN" ||
                 prev == "BEFORE" || prev == "AFTER" || prev == "INSTEAD");
    if (w == "ROLLBACK")
        return !(prev == "OR" || prev == "CONFLICT");
    if (w == "BEGIN")
        return first != "CREATE";
    if (w == "SAVE")
        return true;
    if (w == "IF")
        return !(prev == "DROP" || prev == "TABLE" || prev == "VIEW" || prev == "INDEX" || prev == "TRIGGER" ||
                 prev == "EXISTS" || prev == "NOT");
    if (w == "CREATE" || w == "DROP" || w == "ALTER")
        return true;
    // An IF's condition ends where its statement begins.
    return true;
}

} // namespace

std::vector<Statement> splitBatch(std::string_view batch)
{
    std::vector<Token> tokens = tokenize(batch);
    std::vector<Statement> out;
    Statement cur;
    int depth = 0;
    bool seenSelect = false, seenSet = false, seenValues = false;
    auto finish = [&] {
        if (!cur.tokens.empty()) {
            const Token& a = cur.tokens.front();
            const Token& z = cur.tokens.back();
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
            std::string prev = p.type == Token::Word ? p.upper : std::string(p.text);
            if (startsStatement(t, first, prev, seenSelect, seenSet, seenValues))
                finish();
        }
        if (isPunct(t, "("))
            ++depth;
        else if (isPunct(t, ")") && depth > 0)
            --depth;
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
    finish();
    return out;
}

Statement Statement::rest() const
{
    Statement r;
    if (tokens.size() < 2)
        return r;
    r.tokens.assign(tokens.begin() + 1, tokens.end());
    r.source = source.substr(tokens[1].offset - tokens[0].offset);
    r.line = tokens[1].line;
    return r;
}

std::string sqlQuote(std::string_view v)
{
    std::string out = "'";
    for (char c : v) {
        out.push_back(c);
        if (c == '\'')
            out.push_back('\'');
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
    std::vector<int> open;      // '(' to write before token k
    std::vector<int> close;     // ')' to write after token k
    std::vector<bool> concat;   // token k is a '+' that becomes ") || ("
};

bool isCharType(const std::string& u)
{
    return u == "VARCHAR" || u == "NVARCHAR" || u == "CHAR" || u == "NCHAR" || u == "TEXT" || u == "NTEXT" ||
           u == "SYSNAME";
}

ConcatPlan planConcat(const std::vector<Token>& tk)
{
    static const std::set<std::string> boundaries = {
        "SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "WHEN", "THEN", "ELSE", "END", "AS", "ON", "SET",
        "VALUES", "BY", "HAVING", "IN", "LIKE", "IS", "BETWEEN", "CASE", "UNION", "ALL", "JOIN", "ORDER",
        "GROUP", "INTO", "LIMIT", "TOP", "DISTINCT", "RETURNING", "EXCEPT", "INTERSECT", "ESCAPE", "ASC",
        "DESC", "INSERT", "UPDATE", "DELETE", "WITH", "INNER", "OUTER", "CROSS", "FULL", "COLLATE", "EXISTS",
        "PRINT", "IF", "RIGHT", "LEFT"};
    static const std::set<std::string> stringFunctions = {
        "LEFT", "RIGHT", "SUBSTRING", "UPPER", "LOWER", "LTRIM", "RTRIM", "TRIM", "REPLACE", "CONCAT",
        "REPLICATE", "SPACE", "STR", "CHAR", "NCHAR", "FORMAT", "QUOTENAME", "STUFF", "REVERSE", "SUBSTR"};
    static const std::set<std::string> comparisons = {"=", "<>", "!=", "<", ">", "<=", ">=", "==", ","};
    const size_t n = tk.size();
    ConcatPlan plan{std::vector<int>(n), std::vector<int>(n), std::vector<bool>(n)};
    auto matching = [&](size_t open) {
        int d = 0;
        for (size_t j = open; j < n; ++j) {
            if (isPunct(tk[j], "("))
                ++d;
            else if (isPunct(tk[j], ")") && --d == 0)
                return j;
        }
        return n;
    };
    auto stringy = [&](size_t k) {
        const Token& t = tk[k];
        if (t.type == Token::String || t.type == Token::NString)
            return true;
        if (t.type != Token::Word || k + 1 >= n || !isPunct(tk[k + 1], "("))
            return false;
        if (stringFunctions.count(t.upper))
            return true;
        size_t close = matching(k + 1);
        if (t.upper == "CAST") {
            for (size_t j = k + 2; j + 1 < close; ++j)
                if (tk[j].upper == "AS")
                    return isCharType(tk[j + 1].upper);
        }
        if (t.upper == "CONVERT" && k + 2 < close)
            return isCharType(tk[k + 2].upper);
        return false;
    };
    struct Level {
        size_t first = SIZE_MAX; // first token of the chain
        size_t last = SIZE_MAX;  // last token so far
        std::vector<size_t> pluses;
        bool text = false;
        bool termStart = true;
    };
    std::vector<Level> levels(1);
    auto finish = [&](Level& L) {
        if (!L.pluses.empty() && L.text && L.first != SIZE_MAX && L.last != SIZE_MAX) {
            plan.open[L.first]++;
            plan.close[L.last]++;
            for (size_t p : L.pluses)
                plan.concat[p] = true;
        }
        L = Level{};
    };
    auto operand = [](const Token& t) {
        return t.type == Token::Word || t.type == Token::Quoted || t.type == Token::String ||
               t.type == Token::NString || t.type == Token::Number || t.type == Token::Variable ||
               t.type == Token::SysVariable || t.type == Token::Blob || isPunct(t, ")");
    };
    for (size_t k = 0; k < n; ++k) {
        const Token& t = tk[k];
        Level& L = levels.back();
        bool keyword = t.type == Token::Word && boundaries.count(t.upper) &&
                       !((t.upper == "LEFT" || t.upper == "RIGHT") && k + 1 < n && isPunct(tk[k + 1], "("));
        bool alias = (t.type == Token::Word || t.type == Token::Quoted) && !keyword && L.last != SIZE_MAX &&
                     !L.termStart && operand(tk[L.last]) && !isPunct(tk[k - 1], ".") && !isPunct(t, ".");
        if (keyword || alias || (t.type == Token::Punct && comparisons.count(std::string(t.text))) || isPunct(t, ";")) {
            finish(L);
            continue;
        }
        if (isPunct(t, "+")) {
            if (L.termStart) // unary plus
                continue;
            L.pluses.push_back(k);
            L.termStart = true;
            continue;
        }
        if (L.termStart) {
            if (L.first == SIZE_MAX)
                L.first = k;
            L.text |= stringy(k);
            L.termStart = false;
        }
        if (isPunct(t, ")")) {
            if (levels.size() > 1) {
                finish(levels.back());
                levels.pop_back();
            }
            levels.back().last = k;
            continue;
        }
        L.last = k;
        if (isPunct(t, "("))
            levels.emplace_back();
        else if (t.type == Token::Punct && !isPunct(t, ".") && !isPunct(t, "("))
            L.termStart = true; // other operators (*, -, /, ||): the term goes on
    }
    for (auto& L : levels)
        finish(L);
    return plan;
}

} // namespace

std::string translate(const Statement& s, const SysVariableFn& sysVar)
{
    const auto& tk = s.tokens;
    std::string out;
    size_t base = tk.empty() ? 0 : tk.front().offset;
    size_t copied = base; // batch offset up to which source text has been handled
    std::string_view src = s.source;
    auto gapTo = [&](size_t offset) {
        if (offset > copied)
            out.append(src.substr(copied - base, offset - copied));
        copied = offset;
    };
    auto skipToken = [&](const Token& t) {
        gapTo(t.offset);
        copied = t.offset + t.text.size();
    };
    auto replaceToken = [&](const Token& t, std::string_view with) {
        skipToken(t);
        out.append(with);
    };
    auto isDbo = [&](size_t k) { return k < tk.size() && (tk[k].type == Token::Word || tk[k].type == Token::Quoted) && tk[k].upper == "DBO"; };
    auto isDot = [&](size_t k) { return k < tk.size() && isPunct(tk[k], "."); };
    std::vector<std::pair<int, std::string>> limits; // (depth, count) of pending TOPs
    int depth = 0;
    static const std::set<std::string> kHints = {"NOLOCK", "READUNCOMMITTED", "UPDLOCK", "ROWLOCK", "HOLDLOCK",
                                                 "TABLOCK", "TABLOCKX", "READPAST", "XLOCK", "PAGLOCK",
                                                 "NOWAIT", "READCOMMITTED", "SERIALIZABLE", "REPEATABLEREAD"};
    const ConcatPlan concat = planConcat(tk);
    size_t closedUpTo = 0; // tokens whose closing ')' of a concatenation chain are written
    auto closeChains = [&](size_t upTo) {
        for (; closedUpTo < upTo; ++closedUpTo) {
            if (!concat.close[closedUpTo])
                continue;
            const Token& c = tk[closedUpTo];
            gapTo(std::max(copied, c.offset + c.text.size()));
            out.append(static_cast<size_t>(concat.close[closedUpTo]), ')');
        }
    };
    for (size_t k = 0; k < tk.size(); ++k) {
        const Token& t = tk[k];
        const std::string prevUpper = k > 0 ? tk[k - 1].upper : std::string();
        closeChains(k);
        if (concat.open[k]) {
            gapTo(t.offset);
            out.append(static_cast<size_t>(concat.open[k]), '(');
        }
        if (concat.concat[k]) {
            replaceToken(t, ") || (");
            continue;
        }
        if (isPunct(t, "(")) {
            ++depth;
            continue;
        }
        if (isPunct(t, ")")) {
            if (!limits.empty() && limits.back().first == depth) {
                gapTo(t.offset);
                out += " LIMIT " + limits.back().second;
                limits.pop_back();
            }
            --depth;
            continue;
        }
        switch (t.type) {
        case Token::NString:
            replaceToken(t, t.text.substr(1));
            break;
        case Token::Blob:
            if (t.text.size() > 1 && (t.text[1] == 'x' || t.text[1] == 'X')) {
                std::string hex(t.text.substr(2));
                if (hex.size() % 2)
                    hex.insert(hex.begin(), '0');
                replaceToken(t, "X'" + hex + "'");
            }
            break;
        case Token::SysVariable:
            replaceToken(t, sysVar(t.upper));
            break;
        case Token::Word:
        case Token::Quoted: {
            // The catalogue views (INFORMATION_SCHEMA.TABLES, sys.tables),
            // also behind a database name (db.sys.tables).
            if (!(k > 0 && isDot(k - 1))) {
                auto viewAt = [&](size_t schema) {
                    if (schema + 2 >= tk.size() || !isDot(schema + 1) ||
                        (tk[schema + 2].type != Token::Word && tk[schema + 2].type != Token::Quoted))
                        return std::string();
                    return catalogTable(tk[schema].upper, tk[schema + 2].upper);
                };
                size_t schema = k;
                std::string table = viewAt(k);
                if (table.empty() && t.type == Token::Word && isDot(k + 1)) {
                    schema = k + 2;
                    table = viewAt(schema);
                }
                if (!table.empty()) {
                    for (size_t j = k; j < schema + 2; ++j)
                        skipToken(tk[j]);
                    replaceToken(tk[schema + 2], table);
                    k = schema + 2;
                    break;
                }
            }
            // db.dbo.t, dbo.t, db..t: SQLite knows no schemas of that kind.
            if (isDot(k + 1) && isDbo(k + 2) && isDot(k + 3) && t.type == Token::Word) {
                skipToken(t), skipToken(tk[k + 1]), skipToken(tk[k + 2]), skipToken(tk[k + 3]);
                k += 3;
                break;
            }
            if (isDot(k + 1) && isDot(k + 2) && !isDot(k - 1 < tk.size() ? k - 1 : k)) {
                skipToken(t), skipToken(tk[k + 1]), skipToken(tk[k + 2]);
                k += 2;
                break;
            }
            if (isDbo(k) && isDot(k + 1)) {
                skipToken(t), skipToken(tk[k + 1]);
                ++k;
                break;
            }
            if (t.type != Token::Word)
                break;
            if (t.text[0] == '#') {
                bool create = k >= 2 && prevUpper == "TABLE" && tk[k - 2].upper == "CREATE";
                replaceToken(t, (create ? "temp.\"" : "\"") + std::string(t.text) + "\"");
                break;
            }
            // NVARCHAR(MAX): SQLite's type names take numbers only; -1 stands for MAX.
            if (t.upper == "MAX" && k >= 2 && isPunct(tk[k - 1], "(") &&
                (tk[k - 2].upper == "VARCHAR" || tk[k - 2].upper == "NVARCHAR" || tk[k - 2].upper == "VARBINARY")) {
                replaceToken(t, "-1");
                break;
            }
            if (t.upper == "ISNULL" && k + 1 < tk.size() && isPunct(tk[k + 1], "(")) {
                replaceToken(t, "IFNULL");
                break;
            }
            if (t.upper == "TOP" && (prevUpper == "SELECT" || prevUpper == "DISTINCT" || prevUpper == "ALL")) {
                std::string count;
                size_t last = k + 1;
                if (last < tk.size() && tk[last].type == Token::Number) {
                    count = std::string(tk[last].text);
                } else if (last + 2 < tk.size() && isPunct(tk[last], "(") && isPunct(tk[last + 2], ")")) {
                    count = std::string(tk[last + 1].text);
                    last += 2;
                } else {
                    break;
                }
                if (tk[last + 1 < tk.size() ? last + 1 : last].upper == "PERCENT")
                    break; // leave it for SQLite to reject
                for (size_t j = k; j <= last; ++j)
                    skipToken(tk[j]);
                limits.emplace_back(depth, count);
                k = last;
                break;
            }
            if (t.upper == "TRAN" && (prevUpper == "BEGIN" || prevUpper == "COMMIT" || prevUpper == "ROLLBACK")) {
                replaceToken(t, "TRANSACTION");
                break;
            }
            if (t.upper == "WORK" && (prevUpper == "COMMIT" || prevUpper == "ROLLBACK")) {
                skipToken(t);
                break;
            }
            if (t.upper == "SAVE" && k == 0 && k + 1 < tk.size() &&
                (tk[1].upper == "TRAN" || tk[1].upper == "TRANSACTION")) {
                replaceToken(t, "SAVEPOINT");
                skipToken(tk[1]);
                ++k;
                break;
            }
            if (t.upper == "TRUNCATE" && k == 0 && k + 1 < tk.size() && tk[1].upper == "TABLE") {
                replaceToken(t, "DELETE");
                replaceToken(tk[1], "FROM");
                ++k;
                break;
            }
            if (t.upper == "WITH" && k + 2 < tk.size() && isPunct(tk[k + 1], "(") && kHints.count(tk[k + 2].upper)) {
                size_t j = k + 2;
                while (j < tk.size() && !isPunct(tk[j], ")"))
                    ++j;
                for (size_t m = k; m <= j && m < tk.size(); ++m)
                    skipToken(tk[m]);
                k = j;
                break;
            }
            break;
        }
        default:
            break;
        }
    }
    if (!tk.empty())
        gapTo(tk.back().offset + tk.back().text.size());
    closeChains(tk.size());
    while (!limits.empty()) {
        out += " LIMIT " + limits.back().second;
        limits.pop_back();
    }
    return out;
}

} // namespace tds
