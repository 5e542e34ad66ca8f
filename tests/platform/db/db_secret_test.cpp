// What is left of the password once the login is done (no copy in any
// form the login uses), and the tunnel's loopback endpoint under a flood
// of connections that are not the driver's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/db/db.h"
#include "platform/exceptions.h"
#include "support/memory_scan.h"
#include "support/tds_server.h"
#include "support/test_db_session.h"

namespace {

// "Kx9!Velmorá-Zq4#Wp": distinctive, longer than a string keeps inside
// itself, one character beyond ASCII. Only hex digits in the test.
constexpr const char* kPasswordHex = "4b78392156656c6d6f72c3a12d5a7134235770";

TdsTestServer::Options Account()
{
    TdsTestServer::Options o;
    o.users = {};
    o.extraArgs = {"--user-hex", "velmora:" + std::string(kPasswordHex), "--database", "test=:memory:"};
    return o;
}

// What the flood and the test tell each other across the fork.
struct Flood {
    std::atomic<int> port{0};       // the endpoint to flood, once it listens
    std::atomic<bool> stop{false};  // the connect is over
    std::atomic<long> connected{0}; // connections the endpoint's queue took
    std::atomic<long> refused{0};   // of them, those closed on the flood
    std::atomic<long> leaked{0};    // bytes the flood was sent
};

// In memory that the child shares.
struct SharedFlood {
    SharedFlood()
    {
        void* at = ::mmap(nullptr, sizeof(Flood), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::runtime_error("mmap failed");
        flood = new (at) Flood;
    }
    ~SharedFlood() { ::munmap(flood, sizeof(Flood)); }
    SharedFlood(const SharedFlood&) = delete;
    SharedFlood& operator=(const SharedFlood&) = delete;
    Flood* flood = nullptr;
};

// Runs in a child of the test (only calls that are safe after a fork), as
// another user when the test runs as root: up to 256 connections to the
// endpoint at a time, each held open after sending junk, a new one for
// each that is closed. Counts what it read.
[[noreturn]] void FloodAsAnotherUser(Flood& f)
{
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    while (f.port == 0 && !f.stop) ::usleep(100);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(f.port.load()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr int kHeld = 256;
    constexpr char kJunk[] = "\x12\x01\x00\x10junk-junk";
    pollfd p[kHeld];
    bool up[kHeld] = {};
    for (auto& one : p) one = {-1, 0, 0};
    while (!f.stop) {
        for (int i = 0; i < kHeld; ++i) {
            if (p[i].fd >= 0) continue;
            p[i].fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(p[i].fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            p[i].events = POLLOUT;
            up[i] = false;
        }
        ::poll(p, kHeld, 10);
        for (int i = 0; i < kHeld; ++i) {
            if (!p[i].revents) continue;
            int error = 0;
            socklen_t len = sizeof error;
            if (!up[i] && ::getsockopt(p[i].fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
                ++f.connected;
                up[i] = true;
                p[i].events = POLLIN;
                [[maybe_unused]] const ssize_t sent = ::send(p[i].fd, kJunk, sizeof kJunk - 1, MSG_NOSIGNAL);
                continue;
            }
            char buf[512];
            const ssize_t n = up[i] ? ::recv(p[i].fd, buf, sizeof buf, 0) : -1;
            if (n > 0) {
                f.leaked += n;
                continue;
            }
            if (up[i]) ++f.refused;
            ::close(p[i].fd);
            p[i].fd = -1;
        }
    }
    ::_exit(0);
}

// Whether one of this process's descriptors is the socket inode.
bool OurSocket(const std::string& inode)
{
    const std::string link = "socket:[" + inode + "]";
    bool ours = false;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        char target[64];
        while (const dirent* e = ::readdir(dir)) {
            const ssize_t n = ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target);
            ours = ours || (n > 0 && link == std::string(target, static_cast<std::size_t>(n)));
        }
        ::closedir(dir);
    }
    return ours;
}

// The port of a socket of this process listening on 127.0.0.1 other than
// the one at port other, from the socket table; 0 while there is none.
int OurListener(int other)
{
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        unsigned port = 0, state = 0;
        char inode[32] = {};
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*s 0100007F:%x %*s %x %*s %*s %*s %*s %*s %31s", &port, &state, inode) == 3 &&
            state == 0x0A && static_cast<int>(port) != other && OurSocket(inode))
            return static_cast<int>(port);
    }
    return 0;
}

} // namespace

TEST(DbSecret, NoCopyOfThePasswordIsLeftOnceTheLoginIsDone)
{
    const PasswordScan scan(kPasswordHex);
    TdsTestServer server(Account());
    TestDbSession e;
    // The server checks what the tunnel wrote into the login: a wrong
    // password is refused in its words, the right one is taken.
    EXPECT_EQ(FailureOf([&] { e.Connect(server.ServerName(), "test", As("velmora", "Kx9!Velmora-Zq4#Wp")); }),
              "EDBEngineError: Login failed for user 'velmora'.\nUnable to connect to data source");
    e.Connect(server.ServerName(), "test", As("velmora", scan.Password()));
    ASSERT_TRUE(e.db.Connected());
    e.Run("SELECT 7 AS n");
    EXPECT_EQ(e.Record(), "7");
    EXPECT_EQ(scan.Found(), "");
}

// Another local user who floods the loopback endpoint, before the tunnel
// takes connections (the data connection's handshake held until the flood
// fills the queue) and while it waits for the driver, neither stops the
// connect nor is sent a byte.
TEST(DbSecret, AFloodOfOtherConnectionsToTheEndpointNeitherStopsTheConnectNorLearnsAByte)
{
    SharedFlood shared;
    Flood& flood = *shared.flood;
    TdsTestServer::Options o;
    o.extraArgs = {"--database", "test=:memory:"};
    TdsTestServer server(o);
    TrafficRelay relay(server.Port());
    constexpr long kQueued = 200;
    // The data connection (the relay's second, after the look) waits until
    // the flood's connections fill the endpoint's queue.
    relay.HoldBefore([&flood](int connection) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (connection == 1 && flood.connected < kQueued && !flood.stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) FloodAsAnotherUser(flood);
    // The flood starts once the endpoint listens.
    std::thread watcher([&flood, &relay] {
        while (!flood.stop && flood.port == 0) {
            flood.port = OurListener(relay.Port());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    TestDbSession e;
    const std::string failure = FailureOf([&] { e.Connect(relay.ServerName(), "test", As("velmora", "Secret-1")); });
    const long queued = flood.connected;
    flood.stop = true;
    watcher.join();
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(failure, "no failure");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(queued, kQueued) << "the flood never filled the queue";
    EXPECT_GE(flood.refused.load(), kQueued) << "the flood's connections were not closed";
    EXPECT_EQ(flood.leaked.load(), 0);
    if (e.db.Connected()) {
        e.Run("SELECT 7 AS n");
        EXPECT_EQ(e.Record(), "7");
    }
}
