/*
 * Runs the server side of TLS for a TDS connection, with OpenSSL working on memory BIOs so that
 * this code decides how its bytes travel. startTls wraps the handshake in pre-login packets, while
 * startStrictTls sends it bare; both pass their send and receive steps to acceptTls. Once the
 * handshake succeeds, acceptTls gives the session to a TlsTransport and installs that in the
 * PacketStream, so later packets are encrypted without the stream knowing. stopTls puts a plain
 * socket transport back.
 */
#include "tls.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

namespace tds {

// Reports the oldest queued error and empties the rest, because SSL_get_error also looks at this
// thread's queue and a stale entry would distort the next call's result.
std::string opensslError(const std::string& what)
{
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return what + (e ? std::string(": ") + buf : std::string());
}

namespace {

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Moves what OpenSSL wrote into the outgoing memory BIO into out.
std::string drain(SSL* ssl)
{
    std::string out;
    BIO* w = SSL_get_wbio(ssl);
    char buf[16384];
    int n;
    while ((n = BIO_read(w, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// TLS records straight over the socket, through memory BIOs.
class TlsTransport : public Transport {
public:
    TlsTransport(SslPtr ssl, int fd) : ssl_(std::move(ssl)), sock_(fd) {}

    // Tries to decrypt first and reads the socket only when OpenSSL wants more, so records already
    // in the read BIO are used up before the call can block. Returns 0 both for a TLS close notice
    // and for a plain end of the socket.
    size_t readSome(char* buf, size_t n) override
    {
        for (;;) {
            int r = SSL_read(ssl_.get(), buf, static_cast<int>(n));
            // Reading can also produce output, such as an alert, which would stay in the memory
            // BIO unless sent here.
            flush();
            if (r > 0) return static_cast<size_t>(r);
            int err = SSL_get_error(ssl_.get(), r);
            if (err == SSL_ERROR_ZERO_RETURN) return 0;
            if (err != SSL_ERROR_WANT_READ) throw ConnectionClosed(opensslError("TLS read failed"));
            char raw[16384];
            size_t got = sock_.readSome(raw, sizeof raw);
            if (got == 0) return 0;
            BIO_write(SSL_get_rbio(ssl_.get()), raw, static_cast<int>(got));
        }
    }

    void writeAll(const char* buf, size_t n) override
    {
        while (n > 0) {
            // The cap keeps the length within int and limits how much ciphertext piles up before
            // each flush: 2,500,000 bytes go as 1,048,576 twice and then 402,848.
            int r = SSL_write(ssl_.get(), buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
            if (r <= 0) throw ConnectionClosed(opensslError("TLS write failed"));
            buf += r;
            n -= static_cast<size_t>(r);
            flush();
        }
    }

    bool inputReady() override
    {
        // Input may wait in three places: decrypted inside OpenSSL, still encrypted in the read
        // BIO, or in the socket. Asking the socket alone would miss bytes already taken from it.
        return SSL_pending(ssl_.get()) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl_.get())) > 0 || sock_.inputReady();
    }

private:
    void flush()
    {
        std::string out = drain(ssl_.get());
        if (!out.empty()) sock_.writeAll(out.data(), out.size());
    }

    SslPtr ssl_;
    SocketTransport sock_;
};

// The protocol, the cipher and the client's TLS server name, for the log.
std::string describe(SSL* ssl)
{
    std::string what = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) what += std::string(" sni=") + sni;
    return what;
}

// Sends handshake records wrapped in pre-login packets, as TDS 7.x does.
void sendWrapped(Transport& raw, const std::string& records, size_t packetSize)
{
    // Eight bytes of each packet are header, so packetSize must be larger than that. With 4096,
    // 5000 bytes of records become packets of 4096 and 920 bytes, the second holding 912 of
    // payload.
    const size_t payload = packetSize - 8;
    Bytes wire;
    size_t off = 0;
    uint8_t id = 1;
    do {
        size_t n = std::min(payload, records.size() - off);
        bool last = off + n == records.size();
        putU8(wire, kPrelogin);
        // Only the final packet carries the end-of-message bit.
        putU8(wire, last ? 0x01 : 0x00);
        // The length field counts the header too.
        putU16BE(wire, static_cast<uint16_t>(n + 8));
        putU16BE(wire, 0);
        putU8(wire, id++);
        putU8(wire, 0);
        wire.append(records.data() + off, n);
        off += n;
    } while (off < records.size());
    raw.writeAll(wire.data(), wire.size());
}

} // namespace

namespace {

int selectTds8(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
               void*)
{
    // ALPN lists prefix each name with its length, here 7; sizeof less 1 leaves out the
    // terminating zero. It is static because the chosen pointer must stay valid after the callback
    // returns.
    static const unsigned char kTds8[] = "\x07tds/8.0";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLen, kTds8, sizeof kTds8 - 1, in, inLen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

TlsContext::TlsContext(const std::string& certFile, const std::string& keyFile, const std::string& maxVersion,
                       bool strict)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw TlsError(opensslError("cannot make a TLS context"));
    ctx_ = ctx;
    // Any key and digest: weak ones are made on purpose, for clients to
    // refuse.
    SSL_CTX_set_security_level(ctx, 0);
    if (strict) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_alpn_select_cb(ctx, selectTds8, nullptr);
    } else {
        // TDS 7.x carries TLS 1.2 at most, as SQL Server does; an older one
        // only when asked for, alone. No session tickets, which would arrive
        // after the client left the pre-login wrapping.
        const int version = maxVersion == "1.0" ? TLS1_VERSION : maxVersion == "1.1" ? TLS1_1_VERSION : TLS1_2_VERSION;
        // Equal minimum and maximum pin one version: "1.1" accepts TLS 1.1 alone, and anything but
        // "1.0" or "1.1" gives 1.2.
        SSL_CTX_set_min_proto_version(ctx, version);
        SSL_CTX_set_max_proto_version(ctx, version);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
        throw TlsError(opensslError("cannot read the certificate " + certFile));
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw TlsError(opensslError("cannot read the key " + keyFile));
    if (SSL_CTX_check_private_key(ctx) != 1) throw TlsError(opensslError("the key does not match the certificate"));
}

// Each SSL holds its own reference to the context, so sessions still open are unaffected.
TlsContext::~TlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

namespace {

// The server side of a handshake over memory BIOs: send carries what OpenSSL
// wrote (the alert too), receive returns what the peer sent next. Then ps
// speaks TLS over the socket fd.
template <class Send, class Receive>
std::string acceptTls(PacketStream& ps, TlsContext& ctx, int fd, Send send, Receive receive)
{
    SslPtr ssl(SSL_new(static_cast<SSL_CTX*>(ctx.native())));
    if (!ssl) throw TlsError(opensslError("cannot start TLS"));
    // The SSL takes ownership of both BIOs, the first for reading and the second for writing. An
    // empty memory BIO signals retry, which is what makes the loop below see SSL_ERROR_WANT_READ.
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl.get());
    for (;;) {
        int rc = SSL_do_handshake(ssl.get());
        std::string out = drain(ssl.get());
        // Sending comes before looking at rc, so the last handshake flight and any failure alert
        // still reach the peer.
        if (!out.empty()) send(out);
        if (rc == 1) break;
        if (SSL_get_error(ssl.get(), rc) != SSL_ERROR_WANT_READ) throw TlsError(opensslError("TLS handshake failed"));
        const std::string in = receive();
        BIO_write(SSL_get_rbio(ssl.get()), in.data(), static_cast<int>(in.size()));
    }
    std::string what = describe(ssl.get());
    // Bytes received beyond the handshake stay in the read BIO and move along with the session, so
    // TlsTransport finds them on its first read. The description is taken beforehand, as ssl is
    // empty after the move.
    ps.setTransport(std::make_unique<TlsTransport>(std::move(ssl), fd));
    return what;
}

} // namespace

std::string startTls(PacketStream& ps, TlsContext& ctx, int fd)
{
    return acceptTls(
        ps, ctx, fd, [&](const std::string& out) { sendWrapped(ps.transport(), out, ps.packetSize()); },
        [&] {
            // Each packet's payload is fed in as it comes, and last is not consulted: OpenSSL
            // joins records that span packets and asks for more when one is incomplete.
            Message m;
            bool last = false;
            if (!ps.readPacket(m, last)) throw ConnectionClosed("peer closed during the TLS handshake");
            if (m.type != kPrelogin) throw TlsError("TLS handshake expected in pre-login packets");
            return std::string(m.payload.data(), m.payload.size());
        });
}

std::string startStrictTls(PacketStream& ps, TlsContext& ctx, int fd)
{
    return acceptTls(
        ps, ctx, fd, [&](const std::string& out) { ps.transport().writeAll(out.data(), out.size()); },
        [&] {
            char raw[16384];
            size_t got = ps.transport().readSome(raw, sizeof raw);
            if (got == 0) throw ConnectionClosed("peer closed during the TLS handshake");
            return std::string(raw, got);
        });
}

// Nothing buffered in the TLS session carries over to the new transport, so switch only where both
// sides go back to plain packets.
void stopTls(PacketStream& ps, int fd) { ps.setTransport(std::make_unique<SocketTransport>(fd)); }

} // namespace tds
