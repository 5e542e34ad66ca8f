#include "demo.h"

#include "sqlite_db.h"

namespace tds {

void createDemo(const std::string& path)
{
    SqliteDb db(path);
    db.exec("PRAGMA journal_mode=WAL");
}

} // namespace tds
