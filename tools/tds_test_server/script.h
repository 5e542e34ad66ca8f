#pragma once
// Runs an SQL script (T-SQL batches separated by GO lines) against a database file.
#include <string>

namespace tds {

// Throws SqlError on the first failing statement.
void runScript(const std::string& dbPath, const std::string& script);

} // namespace tds
