#pragma once
// Starts tools/tds_test_server on a free loopback port for one test (or one
// suite) and stops it again.
#include <string>
#include <vector>

class TdsTestServer {
public:
    struct Options {
        std::vector<std::string> users{"velmora:Secret-1"}; // NAME:PASSWORD
        bool demo = false;
        std::vector<std::string> extraArgs; // e.g. "--fail-after-rows", "10"
        bool tls = false; // a fresh self-signed certificate and --tls
    };
    TdsTestServer() : TdsTestServer(Options{}) {}
    explicit TdsTestServer(Options options);
    ~TdsTestServer();
    TdsTestServer(const TdsTestServer&) = delete;
    TdsTestServer& operator=(const TdsTestServer&) = delete;

    int Port() const { return port_; }
    std::string ServerName() const { return "127.0.0.1," + std::to_string(port_); }
    // Sends the signal and waits for the end; the exit status (-1 when it
    // did not end by itself in 10 s). The destructor stops a running server.
    int Stop(int signal = 15 /* SIGTERM */);
    // The server's --log file: one line per request.
    const std::string& LogPath() const { return logPath_; }
    std::string LogText() const;

private:
    int pid_ = -1;
    int port_ = 0;
    std::string dir_;
    std::string logPath_;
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
