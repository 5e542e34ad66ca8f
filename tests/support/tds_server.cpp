#include "support/tds_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, so a log not yet written reads as no
    // requests.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits for the child to end, up to the given time; its exit status, or -1.
int waitFor(int pid, std::chrono::milliseconds limit)
{
    // Polls every 10 ms instead of blocking, so that a child that hangs cannot hang the test run
    // too.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A child ended by a signal is reported as a shell would: SIGKILL (9) gives 128 + 9 = 137.
        // That keeps it apart from -1, which means no status was obtained in time.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno == ECHILD) return -1;
        ::usleep(10000);
    }
    return -1;
}

} // namespace

std::string TdsTestServerPath() { return TDS_TEST_SERVER_PATH; }

std::string TestAuthorityCertificate()
{
    // Always a folder of its own, removed at exit: whatever $SSL_CERT_FILE
    // named before (the system's bundle, say) is neither used nor written.
    struct Folder {
        std::string dir;
        ~Folder()
        {
            std::error_code ec;
            if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        }
    };
    // Static, so its destructor removes the folder at normal process exit. Until mkdtemp has
    // succeeded dir is empty, and the destructor then removes nothing.
    static Folder folder;
    static std::once_flag once;
    // If the folder cannot be made the exception leaves the flag unset, so the next call tries
    // again.
    std::call_once(once, [] {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp replaces the six X characters in place, which is why it gets the string's own
        // buffer.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmora-authority-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a folder for the test authority");
        folder.dir = tmpl;
        ::setenv("SSL_CERT_FILE", (folder.dir + "/authority.pem").c_str(), 1);
    });
    return folder.dir + "/authority.pem";
}

ProgramOutcome RunProgram(std::vector<std::string> args, const std::string& input)
{
    // Standard input is a socket so that a program that leaves without
    // reading it costs an error, not SIGPIPE.
    int in[2], out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) throw std::runtime_error("socketpair failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    // These pointers lead into the strings of args, so args must not change from here to the exec.
    // The caller must pass at least the program's name, since argv[0] is what gets run.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is made before fork: the child of a threaded process
    // may only exec.
    std::vector<std::string> env;
    // A caller's LC_ALL is left out before ours is added, so the child finds just one value for
    // it.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
    env.emplace_back("LC_ALL=C.UTF-8");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // If fork fails, no writer is left once the parent closes its end of the pipe: the read loop
    // ends at once and status stays -1.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ProgramOutcome o;
    // Small inputs only: written before the output is read.
    if (!input.empty() && ::send(in[1], input.data(), input.size(), MSG_NOSIGNAL) < 0)
        o.output = "(the program did not take its input)\n";
    ::close(in[1]);
    // read returns 0 only when every write end is closed, so the parent had to close its own copy
    // of out[1] first.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) o.output.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    // Waiting comes after the output is drained: a child with more output than the pipe holds
    // would block in write, and waiting for it first would never end.
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.status = WEXITSTATUS(status);
    return o;
}

TdsTestServer::TdsTestServer(Options options)
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmora-tds-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a folder for the test server");
    dir_ = tmpl;
    // Both paths lie in the server's own folder, so servers running side by side never mix their
    // logs.
    logPath_ = dir_ + "/requests.log";
    const std::string errPath = dir_ + "/stderr.log";

    std::vector<std::string> args = {TdsTestServerPath(), "--port", "0", "--log", logPath_};
    for (const auto& u : options.users) {
        args.push_back("--user");
        args.push_back(u);
    }
    if (options.demo) args.push_back("--demo");
    if (options.tls) {
        // The server makes its certificate and key here at start.
        const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
        args.insert(args.end(), {"--tls", cert + "," + key});
        // Besides giving the path, TestAuthorityCertificate sets $SSL_CERT_FILE on its first call.
        // That happens before the fork, so the child inherits it too.
        if (options.selfSignedSubject.empty())
            args.insert(args.end(), {"--tls-authority", TestAuthorityCertificate()});
        else
            args.insert(args.end(), {"--tls-self-signed", options.selfSignedSubject});
        certPath_ = cert;
    }
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    // Built before the fork, like everything else the child needs, and after the last argument is
    // added: a growing args could move its strings and leave these pointers dangling.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // The child leaves through _exit when exec fails, so it runs none of the parent's static
    // destructors, which would delete folders the parent still uses.
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        // stderr goes to a file, not the pipe, so it cannot mix with the port line and can still
        // be quoted if the start fails.
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);

    // The first line is "listening on 127.0.0.1:PORT"; the demo takes a moment to build.
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The line may arrive in pieces, so they are gathered until a newline. The short poll lets the
    // deadline be checked about every 100 ms.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        // End of file means the child closed its output, for example because exec failed; there is
        // no point in waiting out the 60 seconds.
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) == 0) port_ = std::atoi(line.c_str() + prefix.size());
    // The destructor does not run for an object whose constructor throws, so the child and the
    // folder are cleaned up here. stderr.log has to be read before its folder is removed.
    if (port_ <= 0) {
        ::kill(pid_, SIGKILL);
        waitFor(pid_, std::chrono::seconds(5));
        pid_ = -1;
        std::string err = readFile(errPath);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw std::runtime_error("the test server did not start: " + line + err);
    }
}

int TdsTestServer::Stop(int signal)
{
    // Makes a second call harmless, such as the destructor's after a test has already stopped the
    // server.
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = waitFor(pid_, std::chrono::seconds(10));
    if (status < 0) {
        ::kill(pid_, SIGKILL);
        waitFor(pid_, std::chrono::seconds(5));
    }
    // The child has been waited for, and its number may be given to another process, so it must
    // not be signalled again.
    pid_ = -1;
    return status;
}

TdsTestServer::~TdsTestServer()
{
    // The server is stopped first so that it no longer writes into the folder being removed. The
    // error_code form of remove_all reports failure without throwing from a destructor.
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Reads the whole file anew each time, so a test can note the length, do something, and look only
// at what was added.
std::string TdsTestServer::LogText() const { return readFile(logPath_); }

std::vector<TdsTestServer::SentRows> TdsTestServer::SentResults() const
{
    std::vector<SentRows> out;
    std::istringstream log(LogText());
    for (std::string line; std::getline(log, line);) {
        // "SPID SENT N rows whole (how)"
        std::istringstream words(line);
        std::string spid, what, whole, rows, how;
        long long n = -1;
        if (!(words >> spid >> what >> n >> rows >> whole >> how) || what != "SENT") continue;
        if (how.size() < 2 || how.front() != '(' || how.back() != ')') continue;
        out.push_back({n, how.substr(1, how.size() - 2)});
    }
    return out;
}

long long TdsTestServer::RowsSentWhole(const std::string& how) const
{
    long long rows = -1;
    int found = 0;
    for (const SentRows& s : SentResults())
        if (s.how == how) rows = s.rows, ++found;
    return found == 1 ? rows : -1;
}

TrafficRelay::TrafficRelay(int target) : target_(target)
{
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is left 0, so the system picks a free port and getsockname tells which one.
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listen_ >= 0) ::close(listen_);
        throw std::runtime_error("the relay cannot listen");
    }
    port_ = ntohs(a.sin_port);
    // Started last, because Loop uses listen_ from its first step.
    thread_ = std::thread([this] { Loop(); });
}

TrafficRelay::~TrafficRelay()
{
    // Loop and Pump look at stop_ between polls of at most 50 ms. The listening socket is closed
    // only after the join, so the thread never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(listen_);
}

std::string TrafficRelay::Captured()
{
    std::lock_guard<std::mutex> lock(mu_);
    return captured_;
}

std::string TrafficRelay::FromClients()
{
    std::lock_guard<std::mutex> lock(mu_);
    return fromClients_;
}

void TrafficRelay::Loop()
{
    while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(target_.load()));
        if (const int next = then_.exchange(-1); next >= 0) target_ = next;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int connection = 0;
        std::function<void(int)> hold;
        {
            std::lock_guard<std::mutex> lock(mu_);
            connection = connections_++;
            hold = hold_;
        }
        if (hold) hold(connection);
        if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            Pump(client, server, connection);
        ::close(client);
        if (server >= 0) ::close(server);
    }
}

void TrafficRelay::MaybeFlip(std::string& bytes, bool fromClient, int connection, bool& done)
{
    Flip f;
    {
        // Copied under the lock, since a test may set a new flip while the relay is running. The
        // default connection -1 matches no real one.
        std::lock_guard<std::mutex> lock(mu_);
        f = flip_;
    }
    if (done || f.connection != connection || f.fromClient != fromClient) return;
    // A pre-login packet (request or answer): the option table after the header.
    if (bytes.size() < 8 || (bytes[0] != 0x12 && bytes[0] != 0x04)) return;
    // One change per direction and connection. TLS handshake packets also carry type 0x12 and
    // later server answers type 0x04, so without this they could be altered as well.
    done = true;
    // Each entry is five bytes: type, two-byte offset, two-byte length, high byte first; 0xFF ends
    // the table. Offsets count from the end of the 8-byte header: entry 01 00 11 00 01 puts the
    // encryption byte at 8 + 17 = 25. The size checks keep a short or odd packet from being read
    // or written past its end.
    for (std::size_t i = 8; i + 5 <= bytes.size() && static_cast<unsigned char>(bytes[i]) != 0xFF; i += 5) {
        const std::size_t off = 8 + ((std::size_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                                     static_cast<unsigned char>(bytes[i + 2]));
        if (bytes[i] == 1 && off < bytes.size()) bytes[off] = static_cast<char>(f.value);
    }
}

void TrafficRelay::Pump(int client, int server, int connection)
{
    // Index 0 is the client's direction, index 1 the server's.
    bool flipped[2] = {false, false};
    while (!stop_) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up or error also leads to recv, whose result of 0 or less ends the
            // connection; Loop then closes both sockets.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[16384];
            ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            std::string bytes(buf, static_cast<size_t>(n));
            // Changed before it is recorded, so the captures hold what was passed on. MaybeFlip
            // never alters the length, so n stays right.
            MaybeFlip(bytes, i == 0, connection, flipped[i]);
            std::memcpy(buf, bytes.data(), bytes.size());
            {
                std::lock_guard<std::mutex> lock(mu_);
                captured_.append(buf, static_cast<size_t>(n));
                if (i == 0) fromClients_.append(buf, static_cast<size_t>(n));
            }
            if (::send(i == 0 ? server : client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    }
}

std::string Utf16(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) {
        // The high byte is zero for ASCII alone: "a1" becomes 61 00 31 00.
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

std::string Login7Password(const std::string& ascii)
{
    std::string out;
    for (char c : Utf16(ascii)) {
        auto b = static_cast<unsigned char>(c);
        // For 'S', 0x53 turns into 0x35 and then 0x90; the zero high byte turns into 0xA5. The
        // mask drops the bits that b << 4 pushes above the byte, as b is widened to int.
        out.push_back(static_cast<char>((((b << 4) | (b >> 4)) & 0xFF) ^ 0xA5));
    }
    return out;
}
