/*
 * Turns parsed options into a ServerConfig the server can run from, stopping through usage() when
 * an option cannot be honoured. A ScratchDir comes first, since openDatabases puts each file-less
 * database, the demo and a default master in that folder. Databases are recorded by name and path
 * rather than as open handles, so the folder has to outlive every use of the configuration.
 */
#include "startup.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <strings.h>
#include <unistd.h>

#include "certificate.h"
#include "demo.h"
#include "script.h"
#include "sqlite_db.h"
#include "tls.h"

namespace fs = std::filesystem;

namespace tds {

ScratchDir::ScratchDir()
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp overwrites the six X's in place, so the template has to be a writable string; path_
    // takes it only after that. An empty TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tds-test-server-XXXXXX";
    if (!mkdtemp(tmpl.data())) usage("cannot make a temporary folder");
    path_ = tmpl;
}

ScratchDir::~ScratchDir()
{
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void applyOptions(const Options& o, ServerConfig& cfg)
{
    cfg.users = o.users;
    cfg.failAfterRows = o.failAfterRows;
    cfg.failHow = o.failHow;
    cfg.stallAfterRows = o.stallAfterRows;
    cfg.stallOn = o.stallOn;
    cfg.stallAnswersCancel = o.stallAnswersCancel;
    if (!o.logPath.empty() && !cfg.log.open(o.logPath)) usage("cannot open the log " + o.logPath);
    if (!o.recordPath.empty()) {
        if (!cfg.recorder.open(o.recordPath)) usage("cannot write the recording " + o.recordPath);
        cfg.recording = true;
    }
    if (!o.replayPath.empty() && !loadRecording(o.replayPath, cfg.replay))
        usage("cannot read the recording " + o.replayPath);
    cfg.routeTo = o.routeTo;
    if (!o.tlsCert.empty() || !o.tlsKey.empty()) {
        try {
            // The certificate and key are generated into the two named files before TlsContext
            // reads them back. An authority takes precedence over self-signing; with neither,
            // existing files are used.
            if (!o.tlsAuthority.empty())
                makeSignedBy(o.tlsAuthority, o.tlsForm, o.tlsCert, o.tlsKey);
            else if (!o.tlsSelfSigned.empty())
                makeSelfSigned(o.tlsSelfSigned, o.tlsForm, o.tlsCert, o.tlsKey);
            cfg.tls = std::make_shared<TlsContext>(o.tlsCert, o.tlsKey, o.tlsMaxVersion, o.strict);
            cfg.strict = o.strict;
        } catch (const TlsError& e) {
            usage(e.what());
        }
    }
}

namespace {

std::string memoryDatabase(const std::string& scratch, const std::string& name)
{
    std::string path = scratch + "/" + name + ".sqlite";
    SqliteDb db(path);
    // WAL mode is stored in the database file, so it still holds for later connections after this
    // one closes on return.
    db.exec("PRAGMA journal_mode=WAL");
    return path;
}

void runInit(const ServerConfig& cfg, const std::string& name, const std::string& script)
{
    const DatabaseEntry* d = cfg.findDatabase(name);
    if (!d) usage("--init for unknown database " + name);
    std::ifstream in(script, std::ios::binary);
    if (!in) usage("cannot read " + script);
    std::stringstream ss;
    ss << in.rdbuf();
    runScript(d->path, ss.str());
}

} // namespace

void openDatabases(const Options& o, ServerConfig& cfg, const std::string& scratch)
{
    bool haveMaster = false;
    for (auto& [name, file] : o.databases) {
        if (cfg.findDatabase(name)) usage("database " + name + " given twice");
        const bool memory = file == ":memory:";
        // An absolute path keeps its meaning if the working directory changes later.
        std::string path = memory ? memoryDatabase(scratch, name) : fs::absolute(file).string();
        if (!memory) SqliteDb check(path);
        cfg.databases.push_back({name, path});
        haveMaster |= strcasecmp(name.c_str(), "master") == 0;
    }
    if (o.demo) {
        if (cfg.findDatabase("demo")) usage("--demo and a database named demo");
        std::string path = scratch + "/demo.sqlite";
        createDemo(path);
        cfg.databases.push_back({"demo", path});
    }
    // A default master goes in front: given only sales, the list becomes master, sales. A master
    // given in any letter case keeps its own place.
    if (!haveMaster) cfg.databases.insert(cfg.databases.begin(), {"master", memoryDatabase(scratch, "master")});
    // Scripts run last, so they can also name demo or the default master.
    for (auto& [name, script] : o.inits) runInit(cfg, name, script);
}

} // namespace tds
