/*
 * Runs a whole script against one database file. The text is first cut into batches at the GO
 * lines; then each batch is split into statements, which are translated for SQLite and run in
 * order on a single connection. The first error throws and stops the script.
 */
#include "script.h"

#include <sstream>

#include "sqlite_db.h"
#include "sqltext.h"

namespace tds {

void runScript(const std::string& dbPath, const std::string& script)
{
    SqliteDb db(dbPath);
    std::vector<std::string> batches(1);
    std::istringstream in(script);
    std::string line;
    while (std::getline(in, line)) {
        std::string t = line;
        while (!t.empty() && (t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) t.pop_back();
        size_t lead = t.find_first_not_of(" \t");
        // Nothing but spaces and tabs may surround the word, so "GO 5" stays part of the batch.
        if (lead != std::string::npos && (t.substr(lead) == "GO" || t.substr(lead) == "go" || t.substr(lead) == "Go")) {
            batches.emplace_back();
            continue;
        }
        batches.back() += line + "\n";
    }
    // A script has no variable values to offer, so a variable is replaced by NULL.
    auto noVariables = [](const std::string&) { return std::string("NULL"); };
    for (const auto& b : batches) {
        for (const auto& st : splitBatch(b)) {
            std::string kw = st.keyword();
            if (kw == "SET" || kw == "USE" || kw == "PRINT") continue;
            std::string sql = translate(st, noVariables);
            const char* p = sql.c_str();
            // One translated statement can hold several SQLite statements; each prepare leaves
            // tail at the start of the next.
            while (*p) {
                Stmt s;
                const char* tail = nullptr;
                if (sqlite3_prepare_v3(db.get(), p, -1, 0, s.out(), &tail) != SQLITE_OK)
                    throw sqliteError(db.get(), p, st.line);
                p = tail;
                // Blank text or a lone comment prepares to no statement and is skipped.
                if (!s.get()) continue;
                int rc;
                // Rows are thrown away; stepping to the end makes the statement take full effect.
                while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {}
                if (rc != SQLITE_DONE) throw sqliteError(db.get(), sql, st.line);
            }
        }
    }
}

} // namespace tds
