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

// --record: the reply bytes of every SQL batch, as they went out (before
// any TLS), appended to a file; --replay reads such a file and answers the
// same statements with those bytes.
class ReplyRecorder {
public:
    bool open(const std::string& path);
    void add(const std::string& sql, const std::string& reply);

private:
    std::mutex mu_;
    std::unique_ptr<FILE, int (*)(FILE*)> f_{nullptr, &std::fclose};
};

// Statement -> reply; the last recording of a statement wins. False when
// the file cannot be read or is not a recording.
bool loadRecording(const std::string& path, std::map<std::string, std::string>& replies);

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
    std::vector<DatabaseEntry> databases;     // "master" first
    long long failAfterRows = -1;
    FailHow failHow = FailHow::Drop;
    // --stall-after-rows: a result goes silent after this many rows (0: before
    // its first byte), for statements whose text holds stallOn (any when
    // empty). The session stays open and answers nothing, not even a cancel,
    // unless stallAnswersCancel.
    long long stallAfterRows = -1;
    std::string stallOn;
    bool stallAnswersCancel = false;
    RequestLog log;
    ReplyRecorder recorder; // open with --record
    bool recording = false;
    std::map<std::string, std::string> replay; // --replay
    std::shared_ptr<TlsContext> tls;           // null: encryption not supported
    bool strict = false;                       // TDS 8.0: every connection starts with TLS
    std::string routeTo;                       // --route-to HOST,PORT: every login is sent on there
    std::atomic<int> nextSpid{51};

    const DatabaseEntry* findDatabase(const std::string& name) const;
};

} // namespace tds
