#pragma once
// `generated_numbers`: a read-only table module whose rows are computed from n.
#include <sqlite3.h>

namespace tds {

void registerNumbersModule(sqlite3* db);

} // namespace tds
