// Encrypted connections: FreeTDS's Encryption settings against --tls, with a
// loopback relay that records every byte between driver and server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "odbc_client.h"
#include "support/tds_server.h"

using namespace odbc_test;

namespace {

// Forwards connections from its own port to the server's and keeps a copy
// of the traffic in both directions.
class Relay {
public:
    // Port 0 is bound, so the system picks a free one and getsockname reads it back. The thread
    // starts last, once the socket and the port are set.
    explicit Relay(int target) : target_(target)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 8);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~Relay()
    {
        // The loops check stop_ at least every 50 ms while idle. The join must come before the
        // close, as the thread still polls listen_.
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int Port() const { return port_; }
    std::string Captured()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return captured_;
    }

private:
    void loop()
    {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int client = ::accept(listen_, nullptr, nullptr);
            int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(target_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // pump returns only when the connection is over, so a second client waits in the
            // listen queue until then.
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                pump(client, server);
            ::close(client);
            ::close(server);
        }
    }
    // One connection at a time is all the tests need.
    void pump(int client, int server)
    {
        // Copies whatever is ready on either side to the other. The end of one side ends both,
        // because the caller closes the two sockets after the return.
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                // Hang-ups and errors count as ready, so that recv can report the end of the
                // connection.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[16384];
                ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                {
                    // The test's thread may read captured_ while traffic still flows. Bytes are
                    // recorded before they are sent on, so what a peer has received is already in
                    // the capture.
                    std::lock_guard<std::mutex> lock(mu_);
                    captured_.append(buf, static_cast<size_t>(n));
                }
                if (::send(i == 0 ? server : client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    return;
            }
        }
    }

    int target_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string captured_;
    std::thread thread_;
};

std::string utf16(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) {
        // Low byte first with a zero high byte, which holds for ASCII only.
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// The password as LOGIN7 carries it: UTF-16, nibbles swapped, XOR 0xA5.
std::string obfuscated(const std::string& ascii)
{
    std::string out;
    for (char c : utf16(ascii)) {
        auto b = static_cast<unsigned char>(c);
        // '1' is 0x31: swapped 0x13, after the XOR 0xB6. Its zero high byte becomes 0xA5.
        out.push_back(static_cast<char>((((b << 4) | (b >> 4)) & 0xFF) ^ 0xA5));
    }
    return out;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

} // namespace

TEST(TlsTest, EncryptionSettingsAgainstACertificate)
{
    // One server with TLS serves all three settings; only the client's setting differs between the
    // cases.
    TdsTestServer server(TdsTestServer::Options{{"velmora:Secret-1"}, true, {}, true});
    // With "request" only the login packet is encrypted, so the password is hidden but the SQL
    // that follows is readable. With "off" both are readable and the log must hold no TLS line,
    // which the null pointer stands for.
    struct Case {
        const char* setting;
        const char* logged;  // the server's report of the negotiated state
        bool sqlInClear;
        bool passwordInClear;
    } cases[] = {
        {"Encryption=require", "whole session", false, false},
        {"Encryption=request", "login packet only", true, false},
        {"Encryption=off", nullptr, true, true},
    };
    const std::string query = "select name, notes from customers where id = 3";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.setting);
        // A fresh relay for each case, so that its capture holds nothing from the setting before.
        Relay relay(server.Port());
        // The log is shared by all cases, so its length now marks where this case's lines begin.
        size_t logBefore = server.LogText().size();
        {
            // The inner scope ends the connection before the capture and the log are looked at.
            Connection c(connectionString(relay.Port(), "demo", "velmora", "Secret-1", k.setting));
            ASSERT_TRUE(c.ok()) << c.error();
            Result r = c.query(query);
            ASSERT_EQ(r.rows.size(), 1u);
            EXPECT_EQ(r.rows[0][0], "Smith; Jones & Co");
            // A cancel travels the same way as the rest of the session.
            Cursor cur(c);
            cur.exec("select * from numbers");
            // One row is fetched first, so the cancel meets a result that has been started and not
            // read to its end.
            ASSERT_TRUE(cur.fetch());
            ASSERT_TRUE(SQL_SUCCEEDED(SQLCancel(cur.handle())));
            SQLFreeStmt(cur.handle(), SQL_CLOSE);
            // Shows that the cancel left the connection in step: the next query gets its own
            // answer and no leftover rows.
            EXPECT_EQ(c.query("select 7").rows.at(0)[0], "7");
        }
        std::string captured = relay.Captured();
        std::string log = server.LogText().substr(logBefore);
        // Searched for as UTF-16 because that is how the SQL travels; the plain ASCII text would
        // never be found, and the encrypted case would pass for the wrong reason.
        EXPECT_EQ(contains(captured, utf16(query)), k.sqlInClear);
        // The query covers the client's direction, this text from the returned row the server's.
        EXPECT_EQ(contains(captured, utf16("Smith; Jones")), k.sqlInClear);
        // The form searched for is the one the login packet carries. It is a fixed transformation
        // without a key, so finding it means the password went unencrypted.
        EXPECT_EQ(contains(captured, obfuscated("Secret-1")), k.passwordInClear);
        if (k.logged)
            EXPECT_TRUE(contains(log, std::string("TLS TLSv1.2 ")) && contains(log, k.logged)) << log;
        else
            EXPECT_FALSE(contains(log, "TLS ")) << log;
    }
}

TEST(TlsTest, RequiredEncryptionFailsAgainstAServerWithoutIt)
{
    TdsTestServer server;
    Connection c(connectionString(server.Port(), "master", "velmora", "Secret-1", "Encryption=require"));
    EXPECT_FALSE(c.ok());
    EXPECT_TRUE(contains(c.error(), "Adaptive Server connection failed")) << c.error();
    // The server saw the client ask for encryption and answered "not supported".
    EXPECT_TRUE(contains(server.LogText(), "PRELOGIN encryption client=1 server=2")) << server.LogText();
    EXPECT_FALSE(contains(server.LogText(), "LOGIN user="));
}
