#pragma once
// The database engine's contract, which the data module and the window use:
// the engine, sessions and databases (db_engine.h), the query, its fields
// and the data source (db_query.h), and what watchers of a data set are
// told (db_observers.h). The engine's internals live in the .cpp files
// beside them.
#include "platform/db/db_engine.h"
#include "platform/db/db_query.h"
