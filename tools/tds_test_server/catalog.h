#pragma once
// The catalogue as a SQL Server shows it: read-only views over SQLite's own
// (INFORMATION_SCHEMA.TABLES and COLUMNS; sys.tables, columns, types,
// databases and schemas), the procedures sp_tables, sp_columns and sp_help, and the
// functions that name the session's database and login.
#include <optional>
#include <sqlite3.h>
#include <string>
#include <utility>
#include <vector>

#include "types.h"

namespace tds {

struct ServerConfig;

// What the views and functions read of the session; it outlives the
// SQLite connection it is registered with.
struct CatalogContext {
    const ServerConfig* config = nullptr;
    std::string database; // the current one
    std::string user;
};

// Registers the views (as eponymous virtual tables named like the
// views, for instance "sys.tables"), the procedures' tables and the
// functions DB_NAME, SUSER_SNAME, SCHEMA_NAME and OBJECT_NAME.
void registerCatalog(sqlite3* db, const CatalogContext* ctx);

// The SQLite table that stands for a catalogue view, by the view's schema
// and name in upper case ("SYS", "TABLES"); empty when there is none.
std::string catalogTable(const std::string& upperSchema, const std::string& upperName);

// An argument of a procedure call: its name ("@table_name"), empty when
// given by position, and its value, none for NULL.
using ProcArg = std::pair<std::string, std::optional<std::string>>;

// What answers a call of sp_tables, sp_columns or sp_help: the SELECTs, one
// result set each, in order, their parameters (?1, ?2, ...), and for
// sp_help of one object its name, which must exist (error 15009).
struct CatalogCall {
    std::vector<std::string> selects;
    std::vector<std::optional<std::string>> params;
    std::string object;
};

// proc in lower case, without owner. False when proc is no catalogue
// procedure; SqlError for arguments it cannot take.
bool catalogProcedure(const std::string& proc, const std::vector<ProcArg>& args, CatalogCall& call);

} // namespace tds
