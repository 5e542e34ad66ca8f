#pragma once
// Starts tools/tds_test_server on a free loopback port for one test (or one
// suite) and stops it again.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TdsTestServer {
public:
    struct Options {
        std::vector<std::string> users{"velmora:Secret-1"}; // NAME:PASSWORD
        bool demo = false;
        std::vector<std::string> extraArgs; // e.g. "--fail-after-rows", "10"
        // A fresh certificate for 127.0.0.1 and --tls: the engine connects
        // only encrypted. false: a server without encryption.
        bool tls = true;
        // Signed by the test authority (checked, taken silently), or
        // self-signed with this subject (the user is asked to trust it).
        std::string selfSignedSubject{};
    };
    TdsTestServer() : TdsTestServer(Options{}) {}
    explicit TdsTestServer(Options options);
    ~TdsTestServer();
    TdsTestServer(const TdsTestServer&) = delete;
    TdsTestServer& operator=(const TdsTestServer&) = delete;

    int Port() const { return port_; }
    int Pid() const { return pid_; } // for its CPU time in /proc
    std::string ServerName() const { return "127.0.0.1," + std::to_string(port_); }
    // Sends the signal and waits for the end; the exit status (-1 when it
    // did not end by itself in 10 s). The destructor stops a running server.
    int Stop(int signal = 15 /* SIGTERM */);
    // The server's --log file: one line per request.
    const std::string& LogPath() const { return logPath_; }
    std::string LogText() const;
    // The rows the server sent whole of each result so far, oldest first, as
    // its log's "SENT N rows whole (how)" lines give them: how the result
    // ended ("end", "drop", "reset", "bad-packet", "bad-length", "stall",
    // "cancel", "error", "lost") and N.
    struct SentRows {
        long long rows = 0;
        std::string how;
    };
    std::vector<SentRows> SentResults() const;
    // The one result that ended as how: its rows sent whole (-1 when no
    // result, or more than one, ended so).
    long long RowsSentWhole(const std::string& how) const;
    // The PEM certificate the server shows ("" without TLS).
    const std::string& CertificatePath() const { return certPath_; }

private:
    int pid_ = -1;
    int port_ = 0;
    std::string dir_;
    std::string logPath_;
    std::string certPath_;
};

// The test authority's certificate, in a temporary folder of its own that
// $SSL_CERT_FILE is pointed at from the first call on, so that the engine
// checks what it signs and takes it silently; the first server started
// makes it there. An $SSL_CERT_FILE set before is never used.
std::string TestAuthorityCertificate();

// ASCII text as TDS carries SQL and Unicode values: UTF-16LE.
std::string Utf16(const std::string& ascii);
// The password as a LOGIN7 packet carries it: UTF-16, nibbles swapped, XOR 0xA5.
std::string Login7Password(const std::string& ascii);

// Forwards loopback connections from its own port to target, one at a time,
// and keeps a copy of every byte in both directions.
class TrafficRelay {
public:
    explicit TrafficRelay(int target);
    ~TrafficRelay();
    TrafficRelay(const TrafficRelay&) = delete;
    TrafficRelay& operator=(const TrafficRelay&) = delete;

    int Port() const { return port_; }
    std::string ServerName() const { return "127.0.0.1," + std::to_string(port_); }
    std::string Captured();
    // What the clients sent, alone.
    std::string FromClients();
    // Later connections go to another server at the same address.
    void SetTarget(int target) { target_ = target; }
    // The next connection still goes to the current target, the ones after
    // it to target.
    void ThenTarget(int target) { then_ = target; }
    // hold(n) runs on the relay's thread before connection number n (0 for
    // the first one relayed) goes on to the target: the server waits as long
    // as it does.
    void HoldBefore(std::function<void(int)> hold)
    {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = std::move(hold);
    }
    // As an attacker on the path without a key would: in the first pre-login
    // of connection number `connection` (0 for the first one relayed from
    // now on), the client's (fromClient) or the server's encryption byte
    // becomes value.
    void FlipEncryption(int connection, bool fromClient, unsigned char value)
    {
        std::lock_guard<std::mutex> lock(mu_);
        flip_ = Flip{connections_ + connection, fromClient, value};
    }

private:
    void Loop();
    void Pump(int client, int server, int connection);
    void MaybeFlip(std::string& bytes, bool fromClient, int connection, bool& done);

    struct Flip {
        int connection = -1;
        bool fromClient = true;
        unsigned char value = 0;
    };
    Flip flip_;
    std::function<void(int)> hold_;
    int connections_ = 0;

    std::atomic<int> target_;
    std::atomic<int> then_{-1};
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string captured_;
    std::string fromClients_;
    std::thread thread_;
};

// Path of the built server binary.
std::string TdsTestServerPath();

// Runs a program (tsql, freebcp, openssl...) without a shell: its exit status
// (-1 when it did not exit normally) and its stdout and stderr together.
// The locale is C.UTF-8, so that the FreeTDS tools write UTF-8.
struct ProgramOutcome {
    int status = -1;
    std::string output;
};
ProgramOutcome RunProgram(std::vector<std::string> args, const std::string& input = "");
