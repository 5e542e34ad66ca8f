// The test server's packet reader: any bytes from a client go to one
// session over a socket pair, as a real client's would: packets, pre-login,
// login, SQL batches, RPC requests with their parameters, attention and
// transaction requests. The session must end on its own, without a crash or
// a leak; what it answers is drained and not looked at. The seeds are the
// client halves of real FreeTDS sessions (tsql and the ODBC driver).
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "demo.h"
#include "fuzz_support.h"
#include "server.h"
#include "session.h"

namespace {

tds::ServerConfig* g_config = nullptr;
std::string g_pristine, g_working;

// Every run starts from the same demo database, whatever the last one did.
void FreshDatabase()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove(g_working + "-wal", ec);
    fs::remove(g_working + "-shm", ec);
    fs::copy_file(g_pristine, g_working, fs::copy_options::overwrite_existing, ec);
    if (ec) fuzz::Fail("cannot copy the demo database", ec.message());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::signal(SIGPIPE, SIG_IGN);
    static tds::ServerConfig config;
    config.users["velmora"] = "Secret-1";
    g_pristine = fuzz::ScratchDir() + "/demo-pristine.sqlite";
    g_working = fuzz::ScratchDir() + "/demo.sqlite";
    tds::createDemo(g_pristine);
    config.databases.push_back({"master", "file:fuzz-master?mode=memory"});
    config.databases.push_back({"demo", g_working});
    g_config = &config;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FreshDatabase();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::Fail("socketpair failed");
    const int client = fds[0], server = fds[1];

    // The client: sends everything, says it is done, and reads what comes.
    std::thread peer([client, data, size] {
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::write(client, data + sent, size - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(client, SHUT_WR);
        char sink[64 * 1024];
        while (::read(client, sink, sizeof sink) > 0) {}
    });
    {
        tds::Session session(*g_config, server);
        session.run();
    }
    ::shutdown(server, SHUT_RDWR);
    peer.join();
    ::close(client);
    ::close(server);
    return 0;
}
