#pragma once
// From options to a running configuration: the log, the recording, TLS, the
// fault switches and the databases.
#include <string>

#include "args.h"
#include "server.h"

namespace tds {

// The scratch folder for in-memory databases; removed at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Everything but the databases; a file that cannot be opened ends with the usage.
void applyOptions(const Options& o, ServerConfig& cfg);
// The databases, master, the demo and the --init scripts; throws SqlError
// from a script, ends with the usage on a bad database option.
void openDatabases(const Options& o, ServerConfig& cfg, const std::string& scratch);

} // namespace tds
