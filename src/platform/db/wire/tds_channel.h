#pragma once
// A connect reaches its server in four stages, each with its header:
//   1. the look (tds_probe.h): LookAtServer reads the server's certificates
//      over a session that carries nothing of the user's, a ServerLook;
//   2. the verdict and the pin (server_trust.h, over cert_verdict.h and
//      known_servers.h): DecideTrust judges the chain, asks the user where
//      no authority vouches for it, and gives the AcceptedServer;
//   3. the channel (this header; made in tds_probe.cpp, as the look's is):
//      the data connection's own TLS session, held to the accepted server
//      by SameAsAccepted;
//   4. the tunnel (tds_tunnel.h): the driver's TDS packets, from a loopback
//      endpoint into the channel (tds_packets.h reads and writes them).
// What the driver is told is worked out in connect_settings.h and connstr.h.
//
// A TLS session with a SQL Server, set up the way the server speaks it:
// TDS 7.x (a pre-login asking for encryption, then the handshake inside
// pre-login packets, then TLS records straight over the socket) or TDS 8.0
// strict (TLS first, ALPN "tds/8.0", then the pre-login inside TLS). Every
// read of the set-up waits at most until its deadline and the whole
// exchange reads at most tdswire::kPreloginLimit bytes.
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/unique_fd.h"

using SteadyClock = std::chrono::steady_clock;

// Stops a connect in progress from another thread: what it holds is told
// at once (a socket shut down), now or when it comes, and never blocks.
class ConnectCut {
public:
    void Cut();
    bool IsCut();

    // Runs stop on a cut for as long as it lives.
    class Hold {
    public:
        Hold(ConnectCut* cut, std::function<void()> stop);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        ConnectCut* cut_;
        std::size_t id_ = 0;
    };

private:
    std::mutex mu_;
    bool cut_ = false;
    std::size_t next_ = 1;
    std::vector<std::pair<std::size_t, std::function<void()>>> stops_;
};

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

struct ServerChannel {
    UniqueFd socket;                // non-blocking
    SslPtr ssl;                     // memory BIOs: the caller moves the records
    std::string prelogin;           // the server's pre-login answer
    std::vector<std::string> chain; // DER, the server's own first
    bool strict = false;
};

// Where and how: sni is the host name for the TLS server name ("" for an
// address); serverName is the name as typed, for the failures' texts.
struct ChannelTarget {
    std::string host;
    std::string port;
    std::string sni;
    std::string_view serverName;
    SteadyClock::time_point deadline;
    ConnectCut* cut = nullptr;
};

// The session, with the server's certificates read but not judged. Throws
// EDBEngineError: "Cannot reach server ..." (no connection, or the time ran
// out), the text of NoEncryptedSessionText (no encryption, a failed
// handshake, too much to read). A 7.x attempt that the server ends at once
// or answers with TLS is retried strict when mayTryStrict.
ServerChannel OpenServerChannel(const ChannelTarget& target, bool strict, bool mayTryStrict);
