/*
 * Reads a SQL Server's certificates without logging in, and finds the TCP port of a named
 * instance. A probe opens a non-blocking socket, sends a pre-login request and goes on only if the
 * answer turns encryption on. It then runs a TLS handshake in memory, carrying its bytes in the
 * same packet framing, and copies out the certificates shown. One deadline, set at the start of
 * each public call, bounds its socket waits together, not each one. A failed lookup, connect or
 * wait is reported as "Cannot reach server"; a peer that breaks off or answers unexpectedly is
 * reported with NoEncryptedSessionText.
 */
#include "platform/db/tds_probe.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/db/connect_settings.h"
#include "platform/exceptions.h"
#include "platform/files/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Packet types, the first byte of a header. Handshake bytes travel as kPrelogin too, since the TLS
// session is set up inside the pre-login exchange.
constexpr unsigned char kPrelogin = 0x12;
constexpr unsigned char kReply = 0x04;
// Counts the 8-byte header, so a packet carries at most 4088 bytes of payload.
constexpr std::size_t kPacketSize = 4096;

// These deleters let unique_ptr release the C objects on the many paths that leave by an
// exception.
struct AddrInfoFree {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

[[noreturn]] void Unreachable(std::string_view server, std::string_view why)
{
    throw EDBEngineError(Format("Cannot reach server '%s': %s", {server, why}));
}

// Milliseconds left before deadline (0 once it passed).
int Left(Clock::time_point deadline)
{
    // Capped at 1 << 30 ms (about 12 days) so that the value fits the int poll takes. It must
    // never be negative, which poll would take as "wait for ever".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > 0 ? static_cast<int>(std::min<long long>(ms, 1 << 30)) : 0;
}

// Waits for fd to become ready for events; false when the time ran out.
bool Await(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        // The time left is worked out anew on each turn, so a signal that interrupts poll does not
        // lengthen the wait. Once the deadline has passed the timeout is 0, and poll still reports
        // a descriptor that is ready at that moment.
        const int r = ::poll(&p, 1, Left(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Gives the addresses in the resolver's order, IPv4 and IPv6 alike; type keeps the list to one
// entry per address and not one per socket type. The names of the server in errors come from
// server, not from host.
std::unique_ptr<addrinfo, AddrInfoFree> Resolve(const std::string& host, const std::string& port, int type,
                                                std::string_view server)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    // EAI_SYSTEM means that the reason is in errno, so gai_strerror would have nothing useful to
    // say.
    if (rc != 0) Unreachable(server, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    return std::unique_ptr<addrinfo, AddrInfoFree>(found);
}

// Tries the addresses in turn and returns the first socket that connects, still non-blocking,
// which is why SendAll and ReadExactly handle EAGAIN. If none connects, the error of the last one
// tried is reported.
UniqueFd ConnectTcp(const std::string& host, const std::string& port, Clock::time_point deadline,
                    std::string_view server)
{
    const auto addrs = Resolve(host, port, SOCK_STREAM, server);
    int lastError = ECONNREFUSED;
    for (const addrinfo* a = addrs.get(); a; a = a->ai_next) {
        UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (s.get() < 0) {
            lastError = errno;
            continue;
        }
        if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastError = errno;
                continue;
            }
            // The deadline is shared by all addresses, so when it runs out on one there is no time
            // left for the next.
            if (!Await(s.get(), POLLOUT, deadline)) Unreachable(server, "Timeout expired");
            // A socket becomes writable when the connect fails as well as when it succeeds;
            // SO_ERROR tells the two apart.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                lastError = err;
                continue;
            }
        }
        return s;
    }
    Unreachable(server, std::strerror(lastError));
}

void SendAll(int fd, std::string_view bytes, Clock::time_point deadline, std::string_view server)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the server into an error here instead of a
        // SIGPIPE that would end the process. A partial send is normal: the loop drops what was
        // taken and goes on with the rest.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!Await(fd, POLLOUT, deadline)) Unreachable(server, "Timeout expired");
            continue;
        }
        throw EDBEngineError(NoEncryptedSessionText());
    }
}

// Exactly n bytes; the server ending the connection early means no session.
std::string ReadExactly(int fd, std::size_t n, Clock::time_point deadline, std::string_view server)
{
    std::string out;
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!Await(fd, POLLIN, deadline)) Unreachable(server, "Timeout expired");
            continue;
        }
        throw EDBEngineError(NoEncryptedSessionText());
    }
    return out;
}

struct Packet {
    unsigned char type = 0;
    bool last = false;
    std::string payload;
};

Packet ReadPacket(int fd, Clock::time_point deadline, std::string_view server)
{
    const std::string header = ReadExactly(fd, 8, deadline, server);
    Packet p;
    p.type = static_cast<unsigned char>(header[0]);
    p.last = (static_cast<unsigned char>(header[1]) & 0x01) != 0;
    // The length is big-endian and includes the header: bytes 01 2C mean 300, so 292 bytes of
    // payload follow. A value below 8 is refused first, because length - 8 would wrap round to a
    // huge size.
    const std::size_t length =
        (std::size_t(static_cast<unsigned char>(header[2])) << 8) | static_cast<unsigned char>(header[3]);
    if (length < 8) throw EDBEngineError(NoEncryptedSessionText());
    p.payload = ReadExactly(fd, length - 8, deadline, server);
    return p;
}

// payload in packets of the given type, numbered from 1.
std::string Packets(unsigned char type, std::string_view payload)
{
    std::string wire;
    unsigned char id = 1;
    do {
        // A payload of 5000 bytes makes two packets, of 4088 and 912 bytes; only the second, where
        // n equals what is left, gets the last-packet flag 0x01. The loop tests at its end, so an
        // empty payload still gives one packet.
        const std::size_t n = std::min(payload.size(), kPacketSize - 8);
        const std::size_t length = n + 8;
        wire += static_cast<char>(type);
        wire += static_cast<char>(n == payload.size() ? 0x01 : 0x00);
        wire += static_cast<char>(length >> 8);
        wire += static_cast<char>(length & 0xFF);
        wire.append("\0\0", 2);
        wire += static_cast<char>(id++);
        wire += '\0';
        wire.append(payload.substr(0, n));
        payload.remove_prefix(n);
    } while (!payload.empty());
    return wire;
}

// Version, encryption on, no instance check, thread id, MARS off.
std::string PreloginRequest()
{
    const std::string options[] = {std::string("\x0C\x00\x00\x00\x00\x00", 6), std::string(1, '\x01'),
                                   std::string(1, '\0'), std::string(4, '\0'), std::string(1, '\0')};
    std::string header, data;
    // Each option has a 5-byte entry (number, 2-byte offset, 2-byte length) and one 0xFF byte ends
    // the table. With five options the data starts at 5 * 5 + 1 = 26, and the offsets are 26, 32,
    // 33, 34 and 38, counted from the start of the payload. The option number is its place in the
    // array, so the order there matters.
    std::size_t offset = std::size(options) * 5 + 1;
    for (std::size_t i = 0; i < std::size(options); ++i) {
        header += static_cast<char>(i);
        header += static_cast<char>(offset >> 8);
        header += static_cast<char>(offset & 0xFF);
        header += static_cast<char>(options[i].size() >> 8);
        header += static_cast<char>(options[i].size() & 0xFF);
        offset += options[i].size();
        data += options[i];
    }
    return header + '\xFF' + data;
}

// The encryption byte of a pre-login answer (-1 when it has none).
int EncryptionOf(std::string_view reply)
{
    // Walks the same 5-byte entries that PreloginRequest writes and stops at 0xFF or where no
    // whole entry is left. The offset comes from the server, so it is checked against the reply
    // before it is used.
    for (std::size_t i = 0; i + 5 <= reply.size() && static_cast<unsigned char>(reply[i]) != 0xFF; i += 5) {
        const std::size_t off =
            (std::size_t(static_cast<unsigned char>(reply[i + 1])) << 8) | static_cast<unsigned char>(reply[i + 2]);
        const std::size_t len =
            (std::size_t(static_cast<unsigned char>(reply[i + 3])) << 8) | static_cast<unsigned char>(reply[i + 4]);
        if (reply[i] == 1 && len >= 1 && off < reply.size()) return static_cast<unsigned char>(reply[off]);
    }
    return -1;
}

// Takes the bytes OpenSSL wants sent out of its memory buffer; an empty result means it has
// nothing to send.
std::string Drain(SSL* ssl)
{
    std::string out;
    char buf[16384];
    int n;
    while ((n = BIO_read(SSL_get_wbio(ssl), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

} // namespace

std::string NoEncryptedSessionText(std::string_view why)
{
    std::string text = "The server does not offer encryption, or no encrypted session could be set up with it";
    if (!why.empty()) text += " (" + std::string(why) + ")";
    return text + "; connections are made only encrypted";
}

std::vector<std::string> ProbeServerCertificates(const std::string& host, const std::string& port, int timeoutSeconds,
                                                 std::string_view serverName)
{
    // A timeout of zero or less counts as one second.
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(1, timeoutSeconds));
    const UniqueFd sock = ConnectTcp(host, port, deadline, serverName);
    SendAll(sock.get(), Packets(kPrelogin, PreloginRequest()), deadline, serverName);
    std::string reply;
    for (;;) {
        Packet p = ReadPacket(sock.get(), deadline, serverName);
        if (p.type != kReply) throw EDBEngineError(NoEncryptedSessionText());
        reply += p.payload;
        if (p.last) break;
    }
    // On, or required by the server: anything else would leave the session
    // (or all of it but the login) in the clear.
    const int encryption = EncryptionOf(reply);
    // The -1 of an answer without the option is refused here too.
    if (encryption != 1 && encryption != 3) throw EDBEngineError(NoEncryptedSessionText());

    // The certificate's own rules are the verdict's (cert_verdict.h), so the
    // look takes any cipher; but never a protocol older than TLS 1.2.
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) throw EDBEngineError(NoEncryptedSessionText());
    // Level 0 lifts OpenSSL's own limits on key sizes and algorithms, so that a weak certificate
    // can still be read and judged. No verify mode is set, and a client then completes the
    // handshake whatever the certificate.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) throw EDBEngineError(NoEncryptedSessionText());
    // OpenSSL never touches the socket: it reads from the first buffer and writes to the second,
    // and the loop below moves the bytes between them and the packets. The SSL object owns both
    // buffers from here on.
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl.get());
    // The server name extension carries host names only, so a numeric address is not sent.
    if (!IsAddress(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    for (;;) {
        const int rc = SSL_do_handshake(ssl.get());
        const std::string out = Drain(ssl.get());
        // Sent before rc is looked at: the step that completes the handshake may leave a last
        // message to send, and a failed one may leave an alert.
        if (!out.empty()) SendAll(sock.get(), Packets(kPrelogin, out), deadline, serverName);
        if (rc == 1) break;
        // WANT_READ is the one outcome that more data from the server can resolve. The error queue
        // is cleared because it belongs to the thread and would otherwise show up in later OpenSSL
        // calls.
        if (SSL_get_error(ssl.get(), rc) != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            throw EDBEngineError(NoEncryptedSessionText());
        }
        const Packet p = ReadPacket(sock.get(), deadline, serverName);
        if (p.type != kPrelogin && p.type != kReply) throw EDBEngineError(NoEncryptedSessionText());
        BIO_write(SSL_get_rbio(ssl.get()), p.payload.data(), static_cast<int>(p.payload.size()));
    }
    std::vector<std::string> chain;
    // On the client side this list starts with the server's own certificate, and it still belongs
    // to the SSL object, so it is not freed here. i2d_X509 allocates each DER copy, which is.
    if (STACK_OF(X509)* certs = SSL_get_peer_cert_chain(ssl.get())) {
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            unsigned char* der = nullptr;
            const int n = i2d_X509(sk_X509_value(certs, i), &der);
            if (n > 0) chain.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
            OPENSSL_free(der);
        }
    }
    if (chain.empty()) throw EDBEngineError(NoEncryptedSessionText());
    // The socket closes here: nothing more is sent.
    return chain;
}

namespace {

// One to five digits and nothing else, so the text taken from a reply cannot bring other
// characters into the entry.
bool IsPortNumber(const std::string& s)
{
    return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::string LookUpInstancePort(const std::string& host, const std::string& instance, int timeoutSeconds,
                               std::string_view serverName)
{
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(1, timeoutSeconds));
    const auto addrs = Resolve(host, "1434", SOCK_DGRAM, serverName);
    const std::string request = "\x04" + instance;
    for (const addrinfo* a = addrs.get(); a; a = a->ai_next) {
        const UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        // Connecting a UDP socket sends nothing; it limits what recv accepts to this one address.
        if (s.get() < 0 || ::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) continue;
        if (::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) continue;
        // No answer in time uses up the deadline for the remaining addresses as well, so the
        // search ends.
        if (!Await(s.get(), POLLIN, deadline)) break;
        char buf[4096];
        const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n <= 3 || static_cast<unsigned char>(buf[0]) != 0x05) continue;
        // "ServerName;H;InstanceName;I;...;tcp;PORT;;" per instance.
        const std::string text(buf + 3, static_cast<std::size_t>(n - 3));
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Splits at each semicolon and keeps empty fields, since an empty one marks the end of an
        // instance.
        for (std::size_t semi; (semi = text.find(';', start)) != std::string::npos; start = semi + 1)
            fields.push_back(text.substr(start, semi - start));
        bool ours = false;
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            if (fields[i].empty()) {
                ours = false;
                // The fields are read as name and value pairs. With the empty field at 6, i goes
                // to 5 and the loop's step of 2 brings it to 7, the first name of the next
                // instance.
                --i; // the empty field that ends an instance stands alone
                continue;
            }
            // A port counts only after the matching InstanceName of the same instance, so another
            // instance's port is passed over.
            if (strcasecmp(fields[i].c_str(), "InstanceName") == 0)
                ours = strcasecmp(fields[i + 1].c_str(), instance.c_str()) == 0;
            else if (ours && strcasecmp(fields[i].c_str(), "tcp") == 0 && IsPortNumber(fields[i + 1]))
                return fields[i + 1]; // it goes into the private freetds.conf entry
        }
    }
    Unreachable(serverName, "the SQL Server Browser names no TCP port for the instance");
}
