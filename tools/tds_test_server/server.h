#pragma once
// What every session shares: accounts, databases, the request log, options.
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tds {

class TlsContext;

// One line per request; safe from every session thread.
class RequestLog {
public:
    bool open(const std::string& path);
    void line(int spid, const std::string& what, const std::string& text = {});

private:
    std::mutex mu_;
    std::unique_ptr<FILE, int (*)(FILE*)> f_{nullptr, &std::fclose};
};

struct DatabaseEntry {
    std::string name;
    std::string path; // the SQLite file each session opens
};

struct ServerConfig {
    std::map<std::string, std::string> users; // name -> password
    std::vector<DatabaseEntry> databases;      // "master" first
    long long failAfterRows = -1;
    // --stall-after-rows: a result goes silent after this many rows (0: before
    // its first byte), for statements whose text holds stallOn (any when
    // empty). The session stays open and answers nothing, not even a cancel,
    // unless stallAnswersCancel.
    long long stallAfterRows = -1;
    std::string stallOn;
    bool stallAnswersCancel = false;
    RequestLog log;
    std::shared_ptr<TlsContext> tls; // null: encryption not supported
    std::atomic<int> nextSpid{51};

    const DatabaseEntry* findDatabase(const std::string& name) const;
};

} // namespace tds
