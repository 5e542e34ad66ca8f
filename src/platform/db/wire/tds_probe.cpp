#include "platform/db/wire/tds_probe.h"

#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "platform/db/wire/connect_settings.h"
#include "platform/db/wire/tds_channel.h"
#include "platform/db/wire/tds_packets.h"
#include "platform/exceptions.h"

using namespace tdswire;

namespace {

struct AddrInfoFree {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

[[noreturn]] void Unreachable(std::string_view server, std::string_view why)
{
    throw EDBEngineError(Format("Cannot reach server '%s': %s", {server, why}));
}

[[noreturn]] void NoSession(std::string_view why = {})
{
    ERR_clear_error();
    throw EDBEngineError(NoEncryptedSessionText(why));
}

// Milliseconds left before deadline (0 once it passed).
int Left(SteadyClock::time_point deadline)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return ms > 0 ? static_cast<int>(std::min<long long>(ms, 1 << 30)) : 0;
}

// Waits for fd to become ready; false when the time ran out first.
bool Await(int fd, short events, SteadyClock::time_point deadline)
{
    for (;;) {
        const int left = Left(deadline);
        if (left == 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, left);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

std::unique_ptr<addrinfo, AddrInfoFree> Resolve(const std::string& host, const std::string& port, int type,
                                                std::string_view server)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) Unreachable(server, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    return std::unique_ptr<addrinfo, AddrInfoFree>(found);
}

UniqueFd ConnectTcp(const ChannelTarget& t)
{
    const auto addrs = Resolve(t.host, t.port, SOCK_STREAM, t.serverName);
    int lastError = ECONNREFUSED;
    for (const addrinfo* a = addrs.get(); a; a = a->ai_next) {
        UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (s.get() < 0) {
            lastError = errno;
            continue;
        }
        const ConnectCut::Hold hold(t.cut, [fd = s.get()] { ::shutdown(fd, SHUT_RDWR); });
        if (t.cut && t.cut->IsCut()) NoSession();
        if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastError = errno;
                continue;
            }
            if (!Await(s.get(), POLLOUT, t.deadline)) Unreachable(t.serverName, "Timeout expired");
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
    Unreachable(t.serverName, std::strerror(lastError));
}

// The set-up's socket: the deadline holds in every wait, and the whole
// exchange reads at most kPreloginLimit bytes, however fast they come.
class SetupWire {
public:
    SetupWire(int fd, const ChannelTarget& t) : fd_(fd), t_(t) {}

    void Send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!Await(fd_, POLLOUT, t_.deadline)) Unreachable(t_.serverName, "Timeout expired");
                continue;
            }
            NoSession();
        }
    }

    // Up to n bytes; 0 when the server ended (or reset) the connection.
    std::size_t Recv(char* buf, std::size_t n)
    {
        if (budget_ == 0) NoSession();
        for (;;) {
            if (!Await(fd_, POLLIN, t_.deadline)) Unreachable(t_.serverName, "Timeout expired");
            const ssize_t r = ::recv(fd_, buf, std::min(n, budget_), 0);
            if (r > 0) {
                budget_ -= static_cast<std::size_t>(r);
                return static_cast<std::size_t>(r);
            }
            if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return 0;
        }
    }

    // One whole message of packets; none when the server ended the
    // connection before its first byte.
    std::optional<Message> RecvMessage(std::string& first)
    {
        std::string buffer;
        for (;;) {
            bool bad = false;
            if (auto m = TakeMessage(buffer, kPreloginLimit, bad)) return m;
            if (bad) NoSession();
            char chunk[4096];
            // Byte by byte up to the first header: nothing beyond the
            // message may be taken from the socket.
            const std::size_t want = buffer.size() < kHeaderSize ? kHeaderSize - buffer.size() : PacketRest(buffer);
            const std::size_t got = Recv(chunk, std::min(want, sizeof chunk));
            if (got == 0) {
                if (buffer.empty()) return std::nullopt;
                NoSession();
            }
            buffer.append(chunk, got);
            if (first.empty()) first = buffer.substr(0, 1);
        }
    }

private:
    // What is missing of the last packet begun in buffer.
    static std::size_t PacketRest(const std::string& buffer)
    {
        std::size_t at = 0;
        for (;;) {
            const auto h = ReadHeader(std::string_view(buffer).substr(at));
            if (!h) return kHeaderSize - (buffer.size() - at);
            if (buffer.size() - at < h->length) return h->length - (buffer.size() - at);
            at += h->length;
            if (buffer.size() - at < kHeaderSize) return kHeaderSize - (buffer.size() - at);
        }
    }

    int fd_;
    const ChannelTarget& t_;
    std::size_t budget_ = kPreloginLimit;
};

// The server's ending, or TLS in answer to the 7.x pre-login: it speaks
// only TDS 8.0 strict.
struct SpeaksStrict {};

SslPtr NewSsl(const ChannelTarget& t, bool strict)
{
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) NoSession();
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_security_level(ctx.get(), 2);
    static const unsigned char kAlpn[] = "\x07tds/8.0";
    if (strict && SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn - 1) != 0) NoSession();
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl) NoSession();
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl.get());
    if (!t.sni.empty() && SSL_set_tlsext_host_name(ssl.get(), t.sni.c_str()) != 1) NoSession();
    return ssl;
}

// The bytes OpenSSL has queued for the peer.
std::string DrainTls(SSL* ssl)
{
    std::string out;
    char buf[16384];
    int n;
    while ((n = BIO_read(SSL_get_wbio(ssl), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// The handshake: in pre-login packets (wrapped, TDS 7.x) or straight.
void Handshake(SSL* ssl, SetupWire& wire, bool wrapped)
{
    for (;;) {
        const int rc = SSL_do_handshake(ssl);
        const std::string out = DrainTls(ssl);
        if (!out.empty()) wire.Send(wrapped ? Packets(kPrelogin, out) : out);
        if (rc == 1) return;
        if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) NoSession();
        std::string in;
        if (wrapped) {
            std::string first;
            std::optional<Message> m = wire.RecvMessage(first);
            if (!m || (m->type != kPrelogin && m->type != kReply)) NoSession();
            in = std::move(m->payload);
        } else {
            char buf[16384];
            const std::size_t n = wire.Recv(buf, sizeof buf);
            if (n == 0) NoSession();
            in.assign(buf, n);
        }
        BIO_write(SSL_get_rbio(ssl), in.data(), static_cast<int>(in.size()));
    }
}

// The pre-login inside TLS, and the server's answer.
std::string StrictPrelogin(SSL* ssl, SetupWire& wire)
{
    const std::string request = Packets(kPrelogin, PreloginRequest());
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) NoSession();
    wire.Send(DrainTls(ssl));
    std::string plain;
    for (;;) {
        bool bad = false;
        if (auto m = TakeMessage(plain, kPreloginLimit, bad)) {
            if (m->type != kReply) NoSession();
            return std::move(m->payload);
        }
        if (bad) NoSession();
        char buf[16384];
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
            plain.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) NoSession();
        wire.Send(DrainTls(ssl));
        const std::size_t got = wire.Recv(buf, sizeof buf);
        if (got == 0) NoSession();
        BIO_write(SSL_get_rbio(ssl), buf, static_cast<int>(got));
    }
}

std::vector<std::string> PeerChain(SSL* ssl)
{
    std::vector<std::string> chain;
    if (STACK_OF(X509)* certs = SSL_get_peer_cert_chain(ssl)) {
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            unsigned char* der = nullptr;
            const int n = i2d_X509(sk_X509_value(certs, i), &der);
            if (n > 0) chain.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
            OPENSSL_free(der);
        }
    }
    if (chain.empty()) NoSession();
    return chain;
}

ServerChannel OpenOnce(const ChannelTarget& t, bool strict)
{
    ServerChannel c;
    c.socket = ConnectTcp(t);
    const ConnectCut::Hold hold(t.cut, [fd = c.socket.get()] { ::shutdown(fd, SHUT_RDWR); });
    SetupWire wire(c.socket.get(), t);
    c.ssl = NewSsl(t, strict);
    c.strict = strict;
    if (strict) {
        Handshake(c.ssl.get(), wire, false);
        c.prelogin = StrictPrelogin(c.ssl.get(), wire);
    } else {
        wire.Send(Packets(kPrelogin, PreloginRequest()));
        std::string first;
        std::optional<Message> reply;
        try {
            reply = wire.RecvMessage(first);
        } catch (const EDBEngineError&) {
            if (first == "\x15" || first == "\x16") throw SpeaksStrict{};
            throw;
        }
        if (!reply) throw SpeaksStrict{};
        if (reply->type != kReply) NoSession();
        // On, or required by the server: anything else would leave the
        // session (or all of it but the login) in the clear.
        const int encryption = EncryptionOf(reply->payload);
        if (encryption != kEncryptOn && encryption != kEncryptReq) NoSession();
        c.prelogin = std::move(reply->payload);
        Handshake(c.ssl.get(), wire, true);
    }
    c.chain = PeerChain(c.ssl.get());
    return c;
}

} // namespace

void ConnectCut::Cut()
{
    std::lock_guard<std::mutex> lock(mu_);
    cut_ = true;
    for (auto& s : stops_) s.second();
}

bool ConnectCut::IsCut()
{
    std::lock_guard<std::mutex> lock(mu_);
    return cut_;
}

ConnectCut::Hold::Hold(ConnectCut* cut, std::function<void()> stop) : cut_(cut)
{
    if (!cut_) return;
    std::lock_guard<std::mutex> lock(cut_->mu_);
    if (cut_->cut_) stop();
    id_ = cut_->next_++;
    cut_->stops_.emplace_back(id_, std::move(stop));
}

ConnectCut::Hold::~Hold()
{
    if (!cut_) return;
    std::lock_guard<std::mutex> lock(cut_->mu_);
    std::erase_if(cut_->stops_, [this](const auto& s) { return s.first == id_; });
}

ServerChannel OpenServerChannel(const ChannelTarget& target, bool strict, bool mayTryStrict)
{
    try {
        return OpenOnce(target, strict);
    } catch (const SpeaksStrict&) {
        // A cut look ends as the server ending it would: never retried.
        if (!mayTryStrict || (target.cut && target.cut->IsCut())) NoSession();
    }
    return OpenOnce(target, true);
}

std::string NoEncryptedSessionText(std::string_view why)
{
    std::string text = "The server does not offer encryption, or no encrypted session could be set up with it";
    if (!why.empty()) text += " (" + std::string(why) + ")";
    return text + "; connections are made only encrypted";
}

namespace {

bool IsPortNumber(const std::string& s)
{
    return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The TCP port of a named instance, from the SQL Server Browser (UDP 1434).
std::string LookUpInstancePort(const std::string& host, const std::string& instance, int timeoutSeconds,
                               std::string_view serverName, ConnectCut* cut)
{
    const auto deadline = SteadyClock::now() + std::chrono::seconds(std::max(1, timeoutSeconds));
    const auto addrs = Resolve(host, "1434", SOCK_DGRAM, serverName);
    const std::string request = "\x04" + instance;
    for (const addrinfo* a = addrs.get(); a; a = a->ai_next) {
        const UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (s.get() < 0 || ::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) continue;
        const ConnectCut::Hold hold(cut, [fd = s.get()] { ::shutdown(fd, SHUT_RDWR); });
        if (::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) continue;
        if (!Await(s.get(), POLLIN, deadline)) break;
        char buf[4096];
        const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n <= 3 || static_cast<unsigned char>(buf[0]) != 0x05) continue;
        // "ServerName;H;InstanceName;I;...;tcp;PORT;;" per instance.
        const std::string text(buf + 3, static_cast<std::size_t>(n - 3));
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t semi; (semi = text.find(';', start)) != std::string::npos; start = semi + 1)
            fields.push_back(text.substr(start, semi - start));
        bool ours = false;
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            if (fields[i].empty()) {
                ours = false;
                --i; // the empty field that ends an instance stands alone
                continue;
            }
            if (strcasecmp(fields[i].c_str(), "InstanceName") == 0)
                ours = strcasecmp(fields[i + 1].c_str(), instance.c_str()) == 0;
            else if (ours && strcasecmp(fields[i].c_str(), "tcp") == 0 && IsPortNumber(fields[i + 1]))
                return fields[i + 1];
        }
    }
    Unreachable(serverName, "the SQL Server Browser names no TCP port for the instance");
}

std::string Lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

ServerLook LookAtServer(std::string_view serverName, const ServerAddress& address, int timeoutSeconds, ConnectCut* cut)
{
    const ServerEndpoint at = CheckedEndpoint(serverName, address);
    ServerLook look;
    // A numeric form is the address the resolver takes it for: the name
    // check and the pin see that address, however it was typed.
    look.host = NumericAddress(at.host).value_or(at.host);
    look.port = at.port.empty() ? LookUpInstancePort(look.host, at.instance, timeoutSeconds, serverName, cut) : at.port;
    // One line per server: the host with its port, or with its instance
    // when the instance names the port (which may change between starts).
    look.key = at.port.empty() ? Lower(look.host) + "\\" + Upper(at.instance) : Lower(look.host) + "," + look.port;
    const ChannelTarget target{look.host,
                               look.port,
                               IsAddress(look.host) ? std::string() : look.host,
                               serverName,
                               SteadyClock::now() + std::chrono::seconds(std::max(1, timeoutSeconds)),
                               cut};
    ServerChannel c = OpenServerChannel(target, false, true);
    // The socket closes here: nothing more is sent.
    look.chain = std::move(c.chain);
    look.strict = c.strict;
    return look;
}
