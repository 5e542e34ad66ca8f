#pragma once
// TLS for TDS: the handshake travels inside pre-login packets, then records
// go straight over the socket.
#include <memory>
#include <stdexcept>
#include <string>

#include "wire.h"

namespace tds {

struct TlsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// what, followed by OpenSSL's oldest queued error if there is one; clears the queue.
std::string opensslError(const std::string& what);

// The server's certificate and key, loaded once. strict: for TDS 8.0, where
// TLS comes first: TLS 1.2 and 1.3, ALPN "tds/8.0" required.
class TlsContext {
public:
    // maxVersion: "1.0", "1.1" or "1.2", the newest TLS it speaks (TDS 7.x).
    TlsContext(const std::string& certFile, const std::string& keyFile, const std::string& maxVersion = "1.2",
               bool strict = false);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    void* native() const { return ctx_; }

private:
    void* ctx_ = nullptr;
};

// Runs the server side of the handshake over ps, then switches ps to TLS
// over the socket fd. Returns the protocol and cipher, for the log.
std::string startTls(PacketStream& ps, TlsContext& ctx, int fd);
// TDS 8.0: the handshake straight over the socket fd before any TDS packet,
// then ps speaks TLS. A client that does not start with TLS gets the alert
// and TlsError.
std::string startStrictTls(PacketStream& ps, TlsContext& ctx, int fd);
// Back to the plain socket (after a login-only encryption).
void stopTls(PacketStream& ps, int fd);

} // namespace tds
