// tds_test_server: a TDS 7.x server on loopback whose databases live in SQLite.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <sqlite3.h>

#include "demo.h"
#include "script.h"
#include "server.h"
#include "session.h"
#include "tls.h"

namespace fs = std::filesystem;

namespace tds {

bool RequestLog::open(const std::string& path)
{
    f_.reset(std::fopen(path.c_str(), "a"));
    return f_ != nullptr;
}

void RequestLog::line(int spid, const std::string& what, const std::string& text)
{
    if (!f_)
        return;
    std::string l = std::to_string(spid) + " " + what;
    if (!text.empty()) {
        l += ' ';
        // One request per line: line breaks inside the SQL are escaped.
        for (char c : text) {
            if (c == '\n')
                l += "\\n";
            else if (c == '\r')
                l += "\\r";
            else if (c == '\\')
                l += "\\\\";
            else
                l += c;
        }
    }
    l += '\n';
    std::lock_guard<std::mutex> lock(mu_);
    std::fwrite(l.data(), 1, l.size(), f_.get());
    std::fflush(f_.get());
}

namespace {
constexpr char kRecordingMagic[] = "tds_test_server replies 1\n";

void putSize(std::string& out, uint64_t n)
{
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((n >> (8 * i)) & 0xFF);
}
} // namespace

bool ReplyRecorder::open(const std::string& path)
{
    f_.reset(std::fopen(path.c_str(), "wb"));
    return f_ && std::fputs(kRecordingMagic, f_.get()) >= 0 && std::fflush(f_.get()) == 0;
}

void ReplyRecorder::add(const std::string& sql, const std::string& reply)
{
    std::string rec;
    putSize(rec, sql.size());
    rec += sql;
    putSize(rec, reply.size());
    std::lock_guard<std::mutex> lock(mu_);
    std::fwrite(rec.data(), 1, rec.size(), f_.get());
    std::fwrite(reply.data(), 1, reply.size(), f_.get());
    std::fflush(f_.get());
}

bool loadRecording(const std::string& path, std::map<std::string, std::string>& replies)
{
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string_view magic = kRecordingMagic;
    if (!in.good() && !in.eof())
        return false;
    if (data.compare(0, magic.size(), magic) != 0)
        return false;
    size_t at = magic.size();
    auto getSize = [&](uint64_t& n) {
        if (data.size() - at < 8)
            return false;
        n = 0;
        for (int i = 0; i < 8; ++i)
            n |= static_cast<uint64_t>(static_cast<uint8_t>(data[at + static_cast<size_t>(i)])) << (8 * i);
        at += 8;
        return n <= data.size() - at;
    };
    while (at < data.size()) {
        uint64_t n = 0;
        if (!getSize(n))
            return false;
        std::string sql = data.substr(at, n);
        at += n;
        if (!getSize(n))
            return false;
        replies[sql] = data.substr(at, n);
        at += n;
    }
    return true;
}

const DatabaseEntry* ServerConfig::findDatabase(const std::string& name) const
{
    for (const auto& d : databases)
        if (strcasecmp(d.name.c_str(), name.c_str()) == 0)
            return &d;
    return nullptr;
}

} // namespace tds

namespace {

[[noreturn]] void usage(const std::string& why)
{
    std::cerr << "tds_test_server: " << why << "\n"
              << "usage: tds_test_server --port N [--user NAME:PASSWORD]... [--database NAME=FILE]...\n"
              << "       [--init NAME=SCRIPT.sql]... [--demo] [--log FILE] [--fail-after-rows N]\n"
              << "       [--stall-after-rows N [--stall-on TEXT] [--stall-answers-cancel]]\n"
              << "       [--tls CERT,KEY]\n";
    std::exit(2);
}

// The scratch folder for in-memory databases; removed at exit.
class TempDir {
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tds-test-server-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            usage("cannot make a temporary folder");
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Closes its descriptor at the end of the scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct Worker {
    std::thread thread;
    int fd;
    std::shared_ptr<std::atomic<bool>> done;
};

} // namespace

int main(int argc, char** argv)
{
    // No global allocation statistics: they take a process-wide lock on every
    // allocation, which every session thread would contend for.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    tds::ServerConfig cfg;
    int port = -1;
    bool demo = false;
    std::vector<std::pair<std::string, std::string>> databases, inits;
    std::string logPath, tlsArg, recordPath, replayPath;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(a + " needs a value");
            return argv[++i];
        };
        auto pair = [&](char sep) {
            std::string v = value();
            auto at = v.find(sep);
            if (at == std::string::npos || at == 0)
                usage(a + " wants NAME" + sep + "VALUE, got '" + v + "'");
            return std::make_pair(v.substr(0, at), v.substr(at + 1));
        };
        if (a == "--port") {
            try {
                port = std::stoi(value());
            } catch (...) {
                usage("bad port");
            }
            if (port < 0 || port > 65535)
                usage("bad port");
        } else if (a == "--user") {
            auto [n, p] = pair(':');
            cfg.users[n] = p;
        } else if (a == "--database") {
            databases.push_back(pair('='));
        } else if (a == "--init") {
            inits.push_back(pair('='));
        } else if (a == "--demo") {
            demo = true;
        } else if (a == "--log") {
            logPath = value();
        } else if (a == "--fail-after-rows") {
            try {
                cfg.failAfterRows = std::stoll(value());
            } catch (...) {
                usage("bad row count");
            }
        } else if (a == "--stall-after-rows") {
            try {
                cfg.stallAfterRows = std::stoll(value());
            } catch (...) {
                usage("bad row count");
            }
        } else if (a == "--stall-on") {
            cfg.stallOn = value();
        } else if (a == "--stall-answers-cancel") {
            cfg.stallAnswersCancel = true;
        } else if (a == "--tls") {
            tlsArg = value();
        } else if (a == "--record") {
            recordPath = value();
        } else if (a == "--replay") {
            replayPath = value();
        } else {
            usage("unknown option " + a);
        }
    }
    if (port < 0)
        usage("--port is required");
    if (!logPath.empty() && !cfg.log.open(logPath))
        usage("cannot open the log " + logPath);
    if (!recordPath.empty() && !replayPath.empty())
        usage("--record and --replay exclude each other");
    if (!recordPath.empty()) {
        if (!cfg.recorder.open(recordPath))
            usage("cannot write the recording " + recordPath);
        cfg.recording = true;
    }
    if (!replayPath.empty() && !tds::loadRecording(replayPath, cfg.replay))
        usage("cannot read the recording " + replayPath);
    if (!tlsArg.empty()) {
        auto comma = tlsArg.find(',');
        if (comma == std::string::npos)
            usage("--tls wants CERT,KEY");
        try {
            cfg.tls = std::make_shared<tds::TlsContext>(tlsArg.substr(0, comma), tlsArg.substr(comma + 1));
        } catch (const tds::TlsError& e) {
            usage(e.what());
        }
    }

    TempDir temp;
    auto addMemory = [&](const std::string& name) {
        std::string path = temp.path() + "/" + name + ".sqlite";
        tds::SqliteDb db(path);
        db.exec("PRAGMA journal_mode=WAL");
        return path;
    };
    try {
        bool haveMaster = false;
        for (auto& [name, file] : databases) {
            if (cfg.findDatabase(name))
                usage("database " + name + " given twice");
            std::string path = file == ":memory:" ? addMemory(name) : fs::absolute(file).string();
            if (file != ":memory:")
                tds::SqliteDb check(path);
            cfg.databases.push_back({name, path});
            haveMaster |= strcasecmp(name.c_str(), "master") == 0;
        }
        if (demo) {
            if (cfg.findDatabase("demo"))
                usage("--demo and a database named demo");
            std::string path = temp.path() + "/demo.sqlite";
            tds::createDemo(path);
            cfg.databases.push_back({"demo", path});
        }
        if (!haveMaster)
            cfg.databases.insert(cfg.databases.begin(), {"master", addMemory("master")});
        for (auto& [name, script] : inits) {
            const tds::DatabaseEntry* d = cfg.findDatabase(name);
            if (!d)
                usage("--init for unknown database " + name);
            std::ifstream in(script, std::ios::binary);
            if (!in)
                usage("cannot read " + script);
            std::stringstream ss;
            ss << in.rdbuf();
            tds::runScript(d->path, ss.str());
        }
    } catch (const tds::SqlError& e) {
        std::cerr << "tds_test_server: " << e.message << " (line " << e.line << ")\n";
        return 2;
    }

    // Signals arrive through a descriptor so that the accept loop can end cleanly.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    UniqueFd signals(signalfd(-1, &mask, SFD_CLOEXEC));
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int lfd = listener.get();
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
        std::cerr << "tds_test_server: cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    socklen_t len = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    std::list<Worker> workers;
    auto reap = [&] {
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done->load()) {
                it->thread.join();
                ::close(it->fd);
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    };
    for (;;) {
        pollfd p[2] = {{lfd, POLLIN, 0}, {signals.get(), POLLIN, 0}};
        if (::poll(p, 2, 1000) < 0 && errno != EINTR)
            break;
        reap();
        if (p[1].revents & POLLIN)
            break;
        if (!(p[0].revents & POLLIN))
            continue;
        int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0)
            continue;
        setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers.push_back(Worker{std::thread([&cfg, cfd, done] {
                                     {
                                         tds::Session s(cfg, cfd);
                                         s.run();
                                     }
                                     ::shutdown(cfd, SHUT_RDWR);
                                     done->store(true);
                                 }),
                                 cfd, done});
    }
    // Wake every session: their reads fail and they end.
    for (auto& w : workers)
        if (!w.done->load())
            ::shutdown(w.fd, SHUT_RDWR);
    for (auto& w : workers) {
        w.thread.join();
        ::close(w.fd);
    }
    return 0;
}
