// What crosses the network: the driver's session goes only through the
// TLS that Velmora itself set up and checked, a relay that downgrades the
// pre-login gets nothing, strict (TDS 8.0) servers are reached, and a
// server that never ends its pre-login can neither exhaust memory nor
// hold the connect past its time or a cancel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/db/db.h"
#include "platform/db/wire/tds_channel.h"
#include "platform/db/wire/tds_packets.h"
#include "platform/db/wire/tds_tunnel.h"
#include "platform/exceptions.h"
#include "support/test_db_session.h"
#include "support/tds_server.h"

namespace {

using Kind = ScriptedDialogs::Shown::Kind;
using Clock = std::chrono::steady_clock;

const std::string kNoEncryption = "EDBEngineError: The server does not offer encryption, or no encrypted session "
                                  "could be set up with it; connections are made only encrypted";

TdsTestServer::Options TestDatabase(std::vector<std::string> more = {})
{
    TdsTestServer::Options o;
    o.extraArgs = {"--database", "test=:memory:"};
    o.extraArgs.insert(o.extraArgs.end(), more.begin(), more.end());
    return o;
}

std::string Shown(const ScriptedDialogs& d)
{
    std::string out;
    // A progress window comes up only when the work outlasts its delay (on a busy machine).
    for (const auto& s : d.shown)
        if (s.kind != Kind::Progress) out += s.kind == Kind::Trust ? 'T' : s.kind == Kind::Login ? 'L' : 'M';
    return out;
}

std::size_t Count(const std::string& hay, const std::string& needle)
{
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// A peer that answers every pre-login with pre-login answer packets that
// never end: as fast as it can, or one byte every 10 ms.
class EndlessPrelogin {
public:
    explicit EndlessPrelogin(bool dribble) : dribble_(dribble)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(listen_, 8);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Loop(); });
    }
    ~EndlessPrelogin()
    {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    std::string ServerName() const { return "127.0.0.1," + std::to_string(port_); }
    // Bytes sent so far, to every client.
    long long Sent() const { return sent_; }

private:
    void Loop()
    {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char request[512];
            ::recv(c, request, sizeof request, 0);
            std::string packet(4096, '\x11');
            packet.replace(0, 8, std::string("\x04\x00\x10\x00\x00\x00\x01\x00", 8)); // not the last
            while (!stop_) {
                const std::size_t n = dribble_ ? 1 : packet.size();
                if (::send(c, packet.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
                sent_ += static_cast<long long>(n);
                if (dribble_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::close(c);
        }
    }
    bool dribble_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::thread thread_;
};

// kB of a line of /proc/self/status ("VmHWM:", "VmRSS:").
long StatusKb(const std::string& key)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// Connects to the loopback port, sends a pre-login and reads the answer
// (within a second); "" when the connection ended without one.
std::string PreloginAnswer(int port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = tdswire::Packets(tdswire::kPrelogin, tdswire::PreloginRequest());
        ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
        pollfd p{s, POLLIN, 0};
        char buf[4096];
        ssize_t n = 0;
        if (::poll(&p, 1, 1000) > 0 && (n = ::recv(s, buf, sizeof buf, 0)) > 0)
            answer.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    return answer;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

} // namespace

TEST(DbWire, AFlippedEncryptionByteIsRefusedBeforeAnythingOfTheUsersGoesOut)
{
    TdsTestServer server(TestDatabase());
    // clang-format off
    struct Case {
        const char* what;
        int connection; // 0: the look before the login prompt, 1: the data connection
        bool fromClient;
        unsigned char value;
        const char* shown;
    } cases[] = {
        {"the look's request says off",        0, true,  0, ""},
        {"the look's answer says off",         0, false, 0, ""},
        {"the look's answer says unsupported", 0, false, 2, ""},
        {"the data connection's request says off", 1, true,  0, "L"},
        {"the data connection's answer says off",  1, false, 0, "L"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrafficRelay relay(server.Port());
        relay.FlipEncryption(c.connection, c.fromClient, c.value);
        TestDbSession e;
        EXPECT_EQ(FailureOf([&] { e.Connect(relay.ServerName(), "test", As("velmora", "Secret-1")); }), kNoEncryption);
        EXPECT_EQ(Shown(*e.dialogs), c.shown);
        const std::string captured = relay.Captured();
        EXPECT_FALSE(Contains(captured, Login7Password("Secret-1")));
        EXPECT_FALSE(Contains(captured, Utf16("velmora")));
    }
    const std::string log = server.LogText();
    EXPECT_FALSE(Contains(log, " LOGIN ")) << log;
    EXPECT_FALSE(Contains(log, " SQL ")) << log;
}

TEST(DbWire, TheLoginNamesTheProgramAndTheServerAsTyped)
{
    TdsTestServer::Options o = TestDatabase();
    o.selfSignedSubject = "/CN=typed";
    TdsTestServer server(o);
    const std::string port = std::to_string(server.Port());
    struct Case {
        std::string typed, login, sni;
    } cases[] = {{"localhost," + port, "server=localhost", "sni=localhost"},
                 {"tcp:127.0.0.1," + port, "server=127.0.0.1", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::size_t before = server.LogText().size();
        TestDbSession e;
        e.dialogs->AnswerTrust(true);
        e.Connect(c.typed, "test", As("velmora", "Secret-1"));
        e.Run("SELECT 'ok' AS v");
        EXPECT_EQ(e.Record(), "ok");
        const std::string log = server.LogText().substr(before);
        EXPECT_TRUE(Contains(log, "user=velmora database=test app=Velmora host=")) << log;
        EXPECT_TRUE(Contains(log, c.login)) << log;
        if (!c.sni.empty())
            EXPECT_EQ(Count(log, c.sni), 2u) << "the look and the data connection: " << log;
        else
            EXPECT_FALSE(Contains(log, "sni=")) << "no address as a TLS server name: " << log;
    }
}

TEST(DbWire, AServerThatSpeaksOnlyStrictIsReachedWithTlsFirst)
{
    TdsTestServer server(TestDatabase({"--strict"}));
    TrafficRelay relay(server.Port());
    TestDbSession e;
    e.Connect(relay.ServerName(), "test", As("velmora", "Secret-1"));
    EXPECT_EQ(Shown(*e.dialogs), "L");
    e.Run("SELECT 'Strict' + 'Rows' AS v");
    EXPECT_EQ(e.Record(), "StrictRows");
    const std::string log = server.LogText();
    // The look's 7.x pre-login meets TLS and is retried strict; the data
    // connection starts strict.
    EXPECT_EQ(Count(log, ", strict"), 2u) << log;
    EXPECT_TRUE(Contains(log, "TLSv1.3")) << log;
    EXPECT_TRUE(Contains(log, "LOGIN user=velmora")) << log;
    const std::string captured = relay.Captured();
    for (const std::string& clear : {Utf16("SELECT 'Strict'"), std::string("StrictRows"), Login7Password("Secret-1")})
        EXPECT_FALSE(Contains(captured, clear)) << "in the clear: " << clear;
}

namespace {

// A connect to server with Cancel pressed once dribble has sent ten more
// bytes (the connect is under way): it ends within a second of the press.
void ExpectCancelledWhileDribbling(TestDbSession& e, const EndlessPrelogin& dribble, const std::string& server)
{
    e.dialogs->cancelWorkWhen = [&dribble, before = dribble.Sent()](const TWork&) {
        return dribble.Sent() >= before + 10;
    };
    EXPECT_EQ(FailureOf([&] { e.Connect(server, "test", As("velmora", "Secret-1")); }),
              "EOperationCancelled: The operation was cancelled");
    ASSERT_TRUE(e.dialogs->cancelledAt.has_value());
    EXPECT_LT(Seconds(*e.dialogs->cancelledAt), 1.3) << "Cancel ends it within a second";
}

} // namespace

TEST(DbWire, AnEndlessPreloginEndsAtItsLimitItsTimeOrACancel)
{
    const long idleKb = StatusKb("VmRSS:");
    {
        // As fast as loopback goes: refused at the limit, memory flat.
        EndlessPrelogin flood(false);
        TestDbSession e;
        e.db.LoginTimeoutSeconds = 5;
        const auto start = Clock::now();
        EXPECT_EQ(FailureOf([&] { e.Connect(flood.ServerName(), "test", As("velmora", "Secret-1")); }), kNoEncryption);
        EXPECT_LT(Seconds(start), 5.5);
        EXPECT_LT(StatusKb("VmHWM:") - idleKb, 100 * 1024) << "kB above idle";
    }
    EndlessPrelogin dribble(true);
    {
        // Bytes that keep coming, too slowly to reach the limit: the time ends it.
        TestDbSession e;
        e.db.LoginTimeoutSeconds = 2;
        const auto start = Clock::now();
        EXPECT_EQ(FailureOf([&] { e.Connect(dribble.ServerName(), "test", As("velmora", "Secret-1")); }),
                  "EDBEngineError: Cannot reach server '" + dribble.ServerName() + "': Timeout expired");
        EXPECT_GE(Seconds(start), 1.9);
        EXPECT_LT(Seconds(start), 2.0 + 4.0); // generous: a loaded machine is slow, never stuck
    }
    TdsTestServer server(TestDatabase());
    TestDbSession e;
    ExpectCancelledWhileDribbling(e, dribble, dribble.ServerName());
    // The next connect, on the same engine and worker, is not held up.
    e.dialogs->cancelWorkWhen = nullptr;
    e.dialogs->Clear();
    const auto next = Clock::now();
    e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
    EXPECT_TRUE(e.db.Connected());
    EXPECT_LT(Seconds(next), 5.0); // far below the 15 s login timeout of the one cancelled
}

// The look at a server a redirect names is cut by Cancel as any look is:
// the gateway's login is done, the routed server is still answering.
TEST(DbWire, CancelEndsTheLookAtARoutedServerAtOnce)
{
    EndlessPrelogin dribble(true);
    TdsTestServer gateway(TestDatabase({"--route-to", dribble.ServerName()}));
    TestDbSession e;
    ExpectCancelledWhileDribbling(e, dribble, gateway.ServerName());
    EXPECT_TRUE(Contains(gateway.LogText(), " LOGIN ")) << gateway.LogText();
    EXPECT_FALSE(e.db.Connected());
}

TEST(DbWire, TheTunnelServesOneConnectionOfThisProcessAndNoOther)
{
    TdsTestServer server(TestDatabase());
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    ServerChannel channel = OpenServerChannel(
        {"127.0.0.1", std::to_string(server.Port()), "", server.ServerName(), deadline, nullptr}, false, false);
    LoopbackEndpoint endpoint = OpenLoopbackEndpoint();
    const int port = endpoint.port;
    TdsTunnel tunnel(std::move(channel), std::move(endpoint), u"127.0.0.1", nullptr, deadline);

    // Another program on this machine is closed on without an answer.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(PreloginAnswer(port).empty() ? 0 : 1);
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process was served";

    // This process is answered, from the server's own answer, with
    // encryption "not supported" for the loopback leg.
    const std::string answer = PreloginAnswer(port);
    ASSERT_GT(answer.size(), tdswire::kHeaderSize);
    EXPECT_EQ(answer[0], tdswire::kReply);
    EXPECT_EQ(tdswire::EncryptionOf(answer.substr(tdswire::kHeaderSize)), tdswire::kEncryptNotSup);
    // And then nobody any more: the endpoint is gone.
    EXPECT_EQ(PreloginAnswer(port), "");
}

namespace {

// A login answer as a gateway sends it: LOGINACK, then an ENVCHANGE of
// type 20 whose new value holds protocol, port and server, then DONE.
std::string RoutingAnswer(unsigned char protocol, unsigned port, const std::string& server, int valueSlack = 0)
{
    const auto u16 = [](std::string& b, std::size_t v) {
        b += static_cast<char>(v & 0xFF);
        b += static_cast<char>(v >> 8);
    };
    std::string value(1, static_cast<char>(protocol));
    u16(value, port);
    u16(value, server.size());
    value += Utf16(server);
    std::string routing(1, '\x14');
    u16(routing, value.size() + valueSlack);
    routing += value;
    u16(routing, 0); // no old value
    std::string answer = "\xAD";
    u16(answer, 4);
    answer += std::string("\x01\x74\x00\x00", 4);
    answer += '\xE3';
    u16(answer, routing.size());
    answer += routing;
    return answer + std::string("\xFD\x00\x00", 3) + std::string(9, '\0');
}

} // namespace

// Only a routing to a TCP server with a name and a port is followed; one
// the reader cannot take whole ends the session like any bad answer.
TEST(DbWire, ARoutingIsReadOnlyWhenItNamesATcpServer)
{
    struct Case {
        const char* what;
        std::string answer;
        bool routes;   // a routing token was found
        bool followed; // and read as a route
    };
    const Case cases[] = {
        {"TCP", RoutingAnswer(0, 11000, "db1.worker.example"), true, true},
        {"another protocol", RoutingAnswer(1, 11000, "db1.worker.example"), true, false},
        {"port 0", RoutingAnswer(0, 0, "db1.worker.example"), true, false},
        {"no server", RoutingAnswer(0, 11000, ""), true, false},
        {"value longer than its server", RoutingAnswer(0, 11000, "db1", 2), true, false},
        {"no routing", RoutingAnswer(0, 11000, "db1").substr(0, 7) + std::string("\xFD", 1) + std::string(12, '\0'),
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto routing = tdswire::RoutingOf(c.answer);
        ASSERT_EQ(routing.has_value(), c.routes);
        if (!routing) continue;
        const auto route = tdswire::ReadRoute(*routing);
        ASSERT_EQ(route.has_value(), c.followed);
        if (!route) continue;
        EXPECT_EQ(FromUtf16(route->server), "db1.worker.example");
        EXPECT_EQ(route->port, 11000u);
    }
}
