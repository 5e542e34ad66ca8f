#pragma once
// Splits a T-SQL batch into statements (T-SQL needs no semicolons) and
// translates the few dialect bits that SQLite lacks.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tds {

struct Token {
    enum Type { Word, Quoted, String, NString, Number, Variable, SysVariable, Punct, Blob } type;
    std::string_view text; // as in the source
    size_t offset;         // byte offset in the batch
    int line;              // 1-based
    std::string upper;     // Word: upper-cased
};

struct Statement {
    std::vector<Token> tokens;
    std::string_view source; // the statement's text in the batch
    int line = 1;            // line of its first token
    std::string keyword() const { return tokens.empty() ? std::string() : tokens[0].upper; }
    // The statement without its first word (an IF's condition, PRINT's expression).
    Statement rest() const;
};

// Tokenizes and splits. Unterminated strings or comments run to the end.
std::vector<Statement> splitBatch(std::string_view batch);

// Values of @@ variables, supplied by the session.
using SysVariableFn = std::function<std::string(const std::string& upperName)>;

// SQLite text for a statement: N'..' loses its N, TOP n becomes LIMIT n,
// dbo. prefixes go, #temp tables get quoted (and created as temp),
// ISNULL( becomes IFNULL(, @@name becomes its value, TRAN -> TRANSACTION,
// a catalogue view (sys.tables) the table that stands for it.
std::string translate(const Statement& s, const SysVariableFn& sysVar);

// Quotes a value as an SQL string literal.
std::string sqlQuote(std::string_view v);

} // namespace tds
