// tds_test_server: a TDS 7.x server on loopback whose databases live in SQLite.
#include <iostream>

#include <sqlite3.h>

#include "args.h"
#include "listener.h"
#include "sqlite_db.h"
#include "startup.h"

int main(int argc, char** argv)
{
    // No global allocation statistics: they take a process-wide lock on every
    // allocation, which every session thread would contend for.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    const tds::Options options = tds::parseArgs(argc, argv);
    tds::ServerConfig cfg;
    tds::applyOptions(options, cfg);
    tds::ScratchDir scratch;
    try {
        tds::openDatabases(options, cfg, scratch.path());
    } catch (const tds::SqlError& e) {
        std::cerr << "tds_test_server: " << e.message << " (line " << e.line << ")\n";
        return 2;
    }
    return tds::serve(cfg, options.port);
}
