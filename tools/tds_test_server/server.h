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

// How the connection fails once --fail-after-rows is reached.
enum class FailHow {
    Drop,      // an orderly end of the stream, mid-reply
    Reset,     // a TCP reset
    BadPacket, // a packet header whose length is shorter than the header
    BadLength, // a row whose first value claims more bytes than its column holds
};

struct ServerConfig {
    std::map<std::string, std::string> users; // name -> password
    std::vector<DatabaseEntry> databases;      // "master" first
    long long failAfterRows = -1;
    FailHow failHow = FailHow::Drop;
    RequestLog log;
    std::shared_ptr<TlsContext> tls; // null: encryption not supported
    std::atomic<int> nextSpid{51};

    const DatabaseEntry* findDatabase(const std::string& name) const;
};

} // namespace tds
