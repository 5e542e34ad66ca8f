#include "platform/db/wire/tds_tunnel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/db/wire/tds_packets.h"
#include "platform/exceptions.h"
#include "platform/secret.h"

using namespace tdswire;

namespace {

// Bytes waiting for one side, moved in large pieces. The room is taken
// once (untouched pages cost nothing) and the waiting bytes move to its
// front only when the end is reached, so each byte is moved at most once.
class ByteQueue {
public:
    bool Empty() const { return begin_ == end_; }
    std::size_t Size() const { return end_ - begin_; }
    // Room for n more bytes at the end; Commit says how many were written.
    char* Space(std::size_t n)
    {
        if (begin_ == end_) begin_ = end_ = 0;
        if (capacity_ - end_ < n) {
            if (capacity_ - Size() < n) Grow(std::max(2 * capacity_, Size() + n));
            std::memmove(data_.get(), data_.get() + begin_, Size());
            end_ -= begin_;
            begin_ = 0;
        }
        return data_.get() + end_;
    }
    void Commit(std::size_t n) { end_ += n; }
    void Append(std::string_view bytes)
    {
        std::memcpy(Space(bytes.size()), bytes.data(), bytes.size());
        Commit(bytes.size());
    }
    // Sends what the socket takes now; false when the peer is gone.
    bool SendTo(int fd)
    {
        while (!Empty()) {
            const ssize_t n = ::send(fd, data_.get() + begin_, Size(), MSG_NOSIGNAL);
            if (n > 0) {
                begin_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        return true;
    }

private:
    void Grow(std::size_t capacity)
    {
        capacity = std::max<std::size_t>(capacity, 3 << 20);
        std::unique_ptr<char[]> bigger(new char[capacity]);
        if (Size() > 0) std::memcpy(bigger.get(), data_.get() + begin_, Size());
        end_ -= begin_;
        begin_ = 0;
        data_ = std::move(bigger);
        capacity_ = capacity;
    }

    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

// The other end of a loopback connection, as the kernel's socket table
// has it: its owner and its inode.
struct PeerSocket {
    uid_t uid = 0;
    ino_t inode = 0;
};

// One question to the kernel's socket table (sock_diag) for the TCP socket
// whose own address is self and whose peer is other: a lookup by the four
// addresses, as cheap for the thousandth connection of a flood as for the
// first. None when there is no such socket.
std::optional<PeerSocket> LookUpSocket(const sockaddr_in& self, const sockaddr_in& other)
{
    const UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = self.sin_port;
    ask.request.id.idiag_dport = other.sin_port;
    ask.request.id.idiag_src[0] = self.sin_addr.s_addr;
    ask.request.id.idiag_dst[0] = other.sin_addr.s_addr;
    ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = ::recv(nl.get(), answer, sizeof answer, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
        return std::nullopt;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    return PeerSocket{m->idiag_uid, m->idiag_inode};
}

// Whether one of this process's descriptors is the socket inode.
bool HeldHere(ino_t inode)
{
    const std::string link = "socket:[" + std::to_string(inode) + "]";
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return false;
    bool ours = false;
    char target[64];
    while (!ours) {
        const dirent* e = ::readdir(dir);
        if (!e) break;
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        ours = n == static_cast<ssize_t>(link.size()) && link.compare(0, link.size(), target, n) == 0;
    }
    ::closedir(dir);
    return ours;
}

// Whether the other end of accepted is a socket of this process: the
// socket with exactly its two addresses the other way round (no other
// socket on the machine can have them at the same time) belongs to this
// user and is one of our descriptors. Another user's is told by its owner
// alone. Only names are read: another thread's descriptor may be closed
// and its number reused while we look.
bool FromThisProcess(int accepted)
{
    sockaddr_storage here{}, there{};
    socklen_t len = sizeof here;
    if (::getsockname(accepted, reinterpret_cast<sockaddr*>(&here), &len) != 0 || here.ss_family != AF_INET)
        return false;
    len = sizeof there;
    if (::getpeername(accepted, reinterpret_cast<sockaddr*>(&there), &len) != 0 || there.ss_family != AF_INET)
        return false;
    const std::optional<PeerSocket> peer =
        LookUpSocket(reinterpret_cast<const sockaddr_in&>(there), reinterpret_cast<const sockaddr_in&>(here));
    return peer && peer->uid == ::geteuid() && HeldHere(peer->inode);
}

// Closes a connection that is not the driver's with a reset: it is gone at
// once, on our side and on its own, and it was never sent a byte.
void Refuse(int fd)
{
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

void NoDelay(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The driver did not speak as it must on the loopback leg.
struct DriverRefused {};

// The server's answer to the login sent the client on to another server.
struct Routed {
    std::optional<Route> route; // none when it cannot be followed
};

// A login answer that routes elsewhere never reaches the driver: it would
// follow it on its own, past the tunnel. The engine follows it instead.
void RefuseRouting(const Message& answer)
{
    if (const auto routing = RoutingOf(answer.payload)) throw Routed{ReadRoute(*routing)};
}

// The two legs of one connection and what waits for each.
struct Legs {
    Legs(SSL* s, const std::string& prelogin, const std::u16string& name, SecretBytes* secret)
        : ssl(s), serverPrelogin(prelogin), loginServerName(name), password(secret)
    {}
    SSL* ssl;
    const std::string& serverPrelogin;
    const std::u16string& loginServerName;
    SecretBytes* password; // none when the driver was given it itself
    ByteQueue toDriver, toServer;
    std::string driverIn; // the driver's first messages, until the login went
    std::string serverIn; // the server's answer to the login, until it is read
    enum { kAwaitPrelogin, kAwaitLogin, kThrough } stage = kAwaitPrelogin;
    bool loginAnswered = false;
    bool driverDone = false, serverDone = false;

    void Encrypt(std::string_view plain)
    {
        while (!plain.empty()) {
            const int n = SSL_write(ssl, plain.data(), static_cast<int>(std::min<std::size_t>(plain.size(), 1 << 20)));
            if (n <= 0) throw DriverRefused{};
            plain.remove_prefix(static_cast<std::size_t>(n));
        }
        QueueRecords();
    }

    // Moves the records OpenSSL wrote into what waits for the server.
    void QueueRecords()
    {
        for (int got; (got = BIO_read(SSL_get_wbio(ssl), toServer.Space(65536), 65536)) > 0;)
            toServer.Commit(static_cast<std::size_t>(got));
    }

    // The pre-login is answered here, from the server's own answer; the
    // login goes on with the name the user typed as the server's.
    void FromDriver(std::string_view bytes)
    {
        if (stage == kThrough) return Encrypt(bytes);
        driverIn.append(bytes);
        bool bad = false;
        std::optional<Message> m = TakeMessage(driverIn, kPreloginLimit, bad);
        if (bad) throw DriverRefused{};
        if (!m) return;
        if (stage == kAwaitPrelogin) {
            const auto answer = WithEncryption(serverPrelogin, kEncryptNotSup);
            if (m->type != kPrelogin || !answer || answer->size() > 4096 - kHeaderSize) throw DriverRefused{};
            toDriver.Append(Packets(kReply, *answer));
            stage = kAwaitLogin;
            if (!driverIn.empty()) throw DriverRefused{}; // nothing comes before the answer
            return;
        }
        const auto login = m->type == kLogin7 ? WithServerName(m->payload, loginServerName) : std::nullopt;
        if (!login) throw DriverRefused{};
        stage = kThrough;
        SendLogin(*login);
        Encrypt(std::exchange(driverIn, {}));
    }

    // The password goes into the login here, the driver having been given
    // a placeholder. Each buffer that held it is wiped once its records
    // are written, the tunnel's own copy first.
    void SendLogin(std::string_view login)
    {
        if (!password) return Encrypt(Packets(kLogin7, login));
        std::optional<std::string> filled = WithPassword(login, password->View());
        password->Wipe();
        if (!filled) throw DriverRefused{};
        const WipeOnExit wipeFilled{*filled};
        std::string wire = Packets(kLogin7, *filled);
        const WipeOnExit wipeWire{wire};
        Encrypt(wire);
    }

    // The login's answer is held back until it is whole: one that sends
    // the driver on to another server ends the session.
    void HoldLoginAnswer(const char* plain, std::size_t n)
    {
        serverIn.append(plain, n);
        std::string rest = serverIn;
        bool bad = false;
        const std::optional<Message> m = TakeMessage(rest, 16 * kPreloginLimit, bad);
        if (bad) throw DriverRefused{};
        if (!m) return;
        RefuseRouting(*m);
        loginAnswered = true;
        toDriver.Append(std::exchange(serverIn, {}));
    }

    // OpenSSL reads the server's socket itself, once the records the
    // connect left in the memory BIO are read: a record goes from the
    // kernel into OpenSSL's buffer and, decrypted, into what waits for the
    // driver, without two more copies through the memory BIO.
    void ReadServerSocket(int fd)
    {
        FromServer(SIZE_MAX);
        BIO* socket = BIO_new_socket(fd, BIO_NOCLOSE);
        if (!socket) throw DriverRefused{};
        SSL_set0_rbio(ssl, socket);
        // Many records a read, not a header and a body each.
        SSL_set_default_read_buffer_len(ssl, 256 << 10);
        SSL_set_read_ahead(ssl, 1);
    }

    // Decrypts what the server sent, while what waits for the driver is
    // under limit bytes (the rest waits in the socket).
    void FromServer(std::size_t limit)
    {
        while (toDriver.Size() < limit) {
            char* into = toDriver.Space(65536);
            const int got = SSL_read(ssl, into, 65536);
            if (got > 0 && !loginAnswered) {
                HoldLoginAnswer(into, static_cast<std::size_t>(got));
                continue;
            }
            if (got > 0) {
                toDriver.Commit(static_cast<std::size_t>(got));
                continue;
            }
            const int err = SSL_get_error(ssl, got);
            if (err == SSL_ERROR_WANT_READ) break;
            ERR_clear_error();
            serverDone = true; // its close_notify, its end or reset, or records that fail
            break;
        }
        // A renegotiation or key update may want to answer.
        QueueRecords();
    }
};

// What one side's recv gave: bytes, its end (a reset ends it too), or -1
// when nothing is there yet.
ssize_t RecvFrom(int fd, char* buf, std::size_t n)
{
    for (;;) {
        const ssize_t r = ::recv(fd, buf, n, 0);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        return 0;
    }
}

} // namespace

LoopbackEndpoint OpenLoopbackEndpoint()
{
    LoopbackEndpoint e{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (e.listener.get() < 0 || ::bind(e.listener.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(e.listener.get(), SOMAXCONN) != 0 ||
        ::getsockname(e.listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw EDBEngineError(Format("Cannot reach server '%s': %s", {"127.0.0.1", std::strerror(errno)}));
    e.port = ntohs(a.sin_port);
    return e;
}

TdsTunnel::TdsTunnel(ServerChannel channel, LoopbackEndpoint endpoint, std::u16string loginServerName,
                     std::shared_ptr<SecretBytes> password, SteadyClock::time_point acceptDeadline)
    : channel_(std::move(channel)), loginServerName_(std::move(loginServerName)), password_(std::move(password)),
      acceptDeadline_(acceptDeadline), listener_(std::move(endpoint.listener)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), port_(endpoint.port)
{
    if (wake_.get() < 0)
        throw EDBEngineError(Format("Cannot reach server '%s': %s", {"127.0.0.1", std::strerror(errno)}));
    NoDelay(channel_.socket.get());
    thread_ = std::thread([this] { Run(); });
}

TdsTunnel::~TdsTunnel()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

void TdsTunnel::Cut()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (driver_ >= 0) ::shutdown(driver_, SHUT_RDWR);
    ::shutdown(channel_.socket.get(), SHUT_RDWR);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void TdsTunnel::Run()
{
    if (AcceptDriver()) {
        try {
            Pump();
        } catch (const DriverRefused&) {
            ERR_clear_error();
        } catch (const Routed& r) {
            KeepRoute(r.route);
        }
    }
    ::shutdown(channel_.socket.get(), SHUT_RDWR);
    CloseDriver();
}

bool TdsTunnel::AcceptDriver()
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(acceptDeadline_ - SteadyClock::now());
        if (left.count() <= 0) return false;
        pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) < 0 && errno != EINTR)
            return false;
        if (p[1].revents) return false;
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = TakeDriver();
        if (fd < 0) continue;
        NoDelay(fd);
        {
            std::lock_guard<std::mutex> lock(mu_);
            driver_ = fd;
        }
        listener_ = UniqueFd(); // exactly one connection
        return true;
    }
}

void TdsTunnel::KeepRoute(const std::optional<Route>& route)
{
    std::lock_guard<std::mutex> lock(mu_);
    route_ = route; // before the driver's end, which its failure waits for
}

std::optional<Route> TdsTunnel::RoutedTo()
{
    std::lock_guard<std::mutex> lock(mu_);
    return route_;
}

int TdsTunnel::TakeDriver()
{
    // The connections waiting are taken at once, so that a flood of them
    // never fills the queue that the driver's must find room in; a queue
    // at a time, so that a stop is still seen.
    for (int n = 0; n < SOMAXCONN; ++n) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0) return -1;
        if (FromThisProcess(fd)) return fd;
        Refuse(fd); // another program's: never served
    }
    return -1;
}

void TdsTunnel::CloseDriver()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (driver_ < 0) return;
    ::close(driver_);
    driver_ = -1;
}

// The server's end reaches the driver as an end to read, its own leg left
// open: a driver that was idle then meets it where it reads the answer to
// its next request, and names it ("Unexpected EOF from the server"), where
// a leg closed both ways made it fail that request without a word. What it
// still sends goes nowhere.
void TdsTunnel::EndDriverLeg(int driver)
{
    ::shutdown(driver, SHUT_WR);
    std::vector<char> sink(64 << 10);
    for (;;) {
        pollfd p[2] = {{driver, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents) break;
        if (p[0].revents && RecvFrom(driver, sink.data(), sink.size()) == 0) break;
    }
    CloseDriver();
}

void TdsTunnel::Pump()
{
    constexpr std::size_t kHigh = 1 << 20, kChunk = 256 << 10;
    const int driver = driver_, server = channel_.socket.get();
    Legs legs(channel_.ssl.get(), channel_.prelogin, loginServerName_, password_.get());
    legs.ReadServerSocket(server);
    std::vector<char> buf(kChunk);
    for (;;) {
        if (!legs.toDriver.SendTo(driver)) return;
        if (!legs.toServer.SendTo(server)) legs.serverDone = true;
        // A server's reset is passed on as an end, not a reset: a reset
        // would throw away, in the driver, rows it has not read yet.
        if (legs.serverDone && legs.toDriver.Empty()) return EndDriverLeg(driver);
        if (legs.driverDone && legs.toServer.Empty()) return;
        const short fromDriver = !legs.driverDone && legs.toServer.Size() < kHigh ? POLLIN : 0;
        const short fromServer = !legs.serverDone && legs.toDriver.Size() < kHigh ? POLLIN : 0;
        // Records OpenSSL read ahead wait in it, not in the socket.
        const bool pending = fromServer && SSL_has_pending(legs.ssl);
        // A side that ended is left out, or its hang-up would wake the poll
        // at once again and again.
        pollfd p[3] = {
            {legs.driverDone ? -1 : driver, static_cast<short>(fromDriver | (legs.toDriver.Empty() ? 0 : POLLOUT)), 0},
            {legs.serverDone ? -1 : server, static_cast<short>(fromServer | (legs.toServer.Empty() ? 0 : POLLOUT)), 0},
            {wake_.get(), POLLIN, 0}};
        if (::poll(p, 3, pending ? 0 : -1) < 0 && errno != EINTR) return;
        if (p[2].revents) return;
        if (fromDriver && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = RecvFrom(driver, buf.data(), buf.size());
            if (n > 0) legs.FromDriver(std::string_view(buf.data(), static_cast<std::size_t>(n)));
            if (n == 0) legs.driverDone = true;
        }
        if (fromServer && (pending || (p[1].revents & (POLLIN | POLLHUP | POLLERR)))) legs.FromServer(kHigh);
    }
}
