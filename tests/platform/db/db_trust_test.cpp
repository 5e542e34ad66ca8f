// Whom the engine logs in to: certificates from the trusted (test)
// authority pass silently, others are trusted once by the user and pinned,
// changed ones are refused before any login packet, and the driver itself
// is held to the certificate that was checked.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cctype>

#include "platform/db/known_servers.h"
#include "platform/db/db.h"
#include "platform/exceptions.h"
#include "support/freetds_conf.h"
#include "support/test_db_session.h"
#include "support/tds_server.h"

namespace {

using Kind = ScriptedDialogs::Shown::Kind;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What was shown, one letter each: Trust, Login, Message.
std::string Shown(const ScriptedDialogs& d)
{
    std::string out;
    for (const auto& s : d.shown) out += s.kind == Kind::Trust ? 'T' : s.kind == Kind::Login ? 'L' : 'M';
    return out;
}

// The SHA-256 fingerprint as openssl prints it.
std::string Fingerprint(const std::string& certPath)
{
    const std::string out =
        RunProgram({"openssl", "x509", "-in", certPath, "-noout", "-fingerprint", "-sha256"}).output;
    const auto eq = out.find('=');
    return eq == std::string::npos ? out : out.substr(eq + 1, out.find('\n') - eq - 1);
}

// True when bytes are whole TDS pre-login packets and nothing else: the
// pre-login and the TLS handshake inside it, no login packet in TLS records.
bool OnlyPrelogin(const std::string& bytes)
{
    std::size_t i = 0;
    while (i + 8 <= bytes.size()) {
        const std::size_t length =
            (std::size_t(static_cast<unsigned char>(bytes[i + 2])) << 8) | static_cast<unsigned char>(bytes[i + 3]);
        if (bytes[i] != 0x12 || length < 8) return false;
        i += length;
    }
    return i == bytes.size();
}

TdsTestServer::Options SelfSigned(const std::string& subject)
{
    TdsTestServer::Options o;
    o.extraArgs = {"--database", "test=:memory:"};
    o.selfSignedSubject = subject;
    return o;
}

TdsTestServer::Options ByAuthority()
{
    TdsTestServer::Options o;
    o.extraArgs = {"--database", "test=:memory:"};
    return o;
}

bool LoggedIn(const TdsTestServer& s) { return Contains(s.LogText(), " LOGIN "); }

// Each case starts with a configuration folder of its own, so no case sees
// the pins another one wrote.
class ServerTrust : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        oldConfig_ = old ? old : "";
        char tmpl[] = "/tmp/velmora-config-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        config_ = tmpl;
        ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    }
    void TearDown() override
    {
        ::setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(config_, ec);
    }

private:
    std::string oldConfig_;
    std::string config_;
};

} // namespace

TEST_F(ServerTrust, AnAuthoritySignedCertificateForTheHostIsTakenSilently)
{
    TdsTestServer server(ByAuthority());
    {
        TestDbSession e;
        e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
        EXPECT_TRUE(e.db.Connected());
        EXPECT_EQ(Shown(*e.dialogs), "L");
    }
    EXPECT_FALSE(std::filesystem::exists(KnownServersPath()));

    // The same certificate for another name of the host is not checked:
    // the user is asked, and No ends the connect before the login prompt.
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, nullptr, &found) != 0)
        GTEST_SKIP() << "\"localhost\" names no address here (a minimal system without /etc/hosts)";
    ::freeaddrinfo(found);
    TestDbSession e;
    EXPECT_EQ(FailureOf([&] { e.Connect("localhost," + std::to_string(server.Port()), "test", std::nullopt); }),
              "EDatabaseError: Cannot connect to database 'test'");
    ASSERT_EQ(Shown(*e.dialogs), "T");
    EXPECT_EQ(e.dialogs->shown[0].certificate.reason, "hostname mismatch");
    EXPECT_EQ(e.dialogs->shown[0].certificate.issuer, "CN=Velmora Test Authority");
}

TEST_F(ServerTrust, ASelfSignedCertificateIsAskedOnceBeforeTheLoginPromptAndPinned)
{
    TdsTestServer server(SelfSigned("/CN=evil.example"));
    const std::string fingerprint = Fingerprint(server.CertificatePath());
    ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
    {
        TestDbSession e;
        e.dialogs->AnswerTrust(true);
        e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
        EXPECT_TRUE(e.db.Connected());
        ASSERT_EQ(Shown(*e.dialogs), "TL");
        const ServerCertificate& c = e.dialogs->shown[0].certificate;
        EXPECT_EQ(c.server, server.ServerName());
        EXPECT_EQ(c.subject, "CN=evil.example");
        EXPECT_EQ(c.issuer, "CN=evil.example");
        EXPECT_EQ(c.sha256, fingerprint);
        EXPECT_EQ(c.reason, "self-signed certificate");
        // "YYYY-MM-DD HH:MM:SS UTC"
        const auto when = [](const std::string& t) {
            const std::string shape = "dddd-dd-dd dd:dd:dd UTC";
            if (t.size() != shape.size()) return false;
            for (std::size_t i = 0; i < t.size(); ++i)
                if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
            return true;
        };
        EXPECT_TRUE(when(c.validFrom)) << c.validFrom;
        EXPECT_TRUE(when(c.validUntil)) << c.validUntil;
        EXPECT_LT(c.validFrom, c.validUntil);
    }
    const std::string path = KnownServersPath();
    EXPECT_EQ(ReadAll(path), "127.0.0.1," + std::to_string(server.Port()) + " SHA256:" + fingerprint + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(Contains(ReadAll(path), "velmora")) << "no user name in the pins";

    // A later run asks nothing, also for the same server written another way.
    for (const std::string& name : {server.ServerName(), "tcp:" + server.ServerName()}) {
        TestDbSession e;
        e.Connect(name, "test", As("velmora", "Secret-1"));
        e.Run("SELECT 'pinned' AS v");
        EXPECT_EQ(e.Record(), "pinned");
        EXPECT_EQ(Shown(*e.dialogs), "L") << name;
    }
}

// A known_servers that is no regular file is refused at once, as an
// unreadable one is: no hang on a FIFO, no question, no login.
TEST_F(ServerTrust, AKnownServersFifoIsRefusedWithoutWaiting)
{
    TdsTestServer server(SelfSigned("/CN=fifo"));
    const std::string path = KnownServersPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    TestDbSession e;
    e.dialogs->AnswerTrust(true);
    EXPECT_EQ(FailureOf([&] { e.Connect(server.ServerName(), "test", As("velmora", "Secret-1")); }),
              "EInOutError: File access denied");
    EXPECT_EQ(Shown(*e.dialogs), "");
    EXPECT_FALSE(LoggedIn(server));
}

TEST_F(ServerTrust, AnotherCertificateAtAPinnedAddressIsRefusedBeforeAnyLoginPacket)
{
    TdsTestServer first(SelfSigned("/CN=first"));
    TdsTestServer second(SelfSigned("/CN=second"));
    TrafficRelay relay(first.Port());
    {
        TestDbSession e;
        e.dialogs->AnswerTrust(true);
        e.Connect(relay.ServerName(), "test", As("velmora", "Secret-1"));
        ASSERT_TRUE(e.db.Connected());
    }
    const std::string pins = ReadAll(KnownServersPath());
    relay.SetTarget(second.Port());
    const std::size_t before = relay.FromClients().size();

    TestDbSession e;
    const std::string pinned = Fingerprint(first.CertificatePath()), shown = Fingerprint(second.CertificatePath());
    const std::string line = "127.0.0.1," + std::to_string(relay.Port()) + " SHA256:" + pinned;
    EXPECT_EQ(FailureOf([&] { e.Connect(relay.ServerName(), "test", As("velmora", "Secret-1")); }),
              "EDBEngineError: The certificate of server '" + relay.ServerName() +
                  "' has changed: the one trusted before has the SHA-256 fingerprint " + pinned +
                  ", the server now shows one with " + shown +
                  ". Nothing was sent to it. If the change is expected, remove the line \"" + line + "\" from " +
                  KnownServersPath() + " and connect again");
    EXPECT_EQ(Shown(*e.dialogs), "") << "neither asked nor prompted";
    EXPECT_FALSE(LoggedIn(second)) << second.LogText();
    EXPECT_TRUE(Contains(second.LogText(), "TLS ")) << second.LogText();
    const std::string sent = relay.FromClients().substr(before);
    EXPECT_FALSE(sent.empty());
    EXPECT_TRUE(OnlyPrelogin(sent));
    EXPECT_EQ(ReadAll(KnownServersPath()), pins);
}

TEST_F(ServerTrust, TheDataConnectionIsHeldToTheCertificateCheckedBeforeTheLogin)
{
    // The look before the login prompt meets the right server, the data
    // connection then another one: its handshake refuses it before the
    // driver's login goes anywhere.
    TdsTestServer pinned(SelfSigned("/CN=pinned"));
    TdsTestServer vouched(ByAuthority());
    TdsTestServer impostor(SelfSigned("/CN=impostor"));
    TrafficRelay toPinned(pinned.Port()), toVouched(vouched.Port());
    {
        TestDbSession e;
        e.dialogs->AnswerTrust(true);
        e.Connect(toPinned.ServerName(), "test", As("velmora", "Secret-1"));
        ASSERT_TRUE(e.db.Connected());
    }
    for (TrafficRelay* relay : {&toPinned, &toVouched}) {
        relay->ThenTarget(impostor.Port());
        TestDbSession e;
        EXPECT_EQ(FailureOf([&] { e.Connect(relay->ServerName(), "test", As("velmora", "Secret-1")); }),
                  "EDBEngineError: The server does not offer encryption, or no encrypted session could be set up "
                  "with it (it shows another certificate than the one checked before the login); connections are "
                  "made only encrypted");
        EXPECT_EQ(Shown(*e.dialogs), "L");
    }
    EXPECT_TRUE(Contains(impostor.LogText(), "PRELOGIN")) << impostor.LogText();
    EXPECT_FALSE(LoggedIn(impostor)) << impostor.LogText();
}

TEST_F(ServerTrust, NoAndCancelSendNothing)
{
    TdsTestServer server(SelfSigned("/CN=evil.example"));
    TrafficRelay relay(server.Port());
    {
        TestDbSession e; // No, the default: no login prompt, no pin
        EXPECT_EQ(FailureOf([&] { e.Connect(relay.ServerName(), "test", As("velmora", "Secret-1")); }),
                  "EDatabaseError: Cannot connect to database 'test'");
        EXPECT_EQ(Shown(*e.dialogs), "T");
        EXPECT_EQ(e.dialogs->unanswered, 1);
        EXPECT_FALSE(std::filesystem::exists(KnownServersPath()));
    }
    {
        TestDbSession e; // Yes, then Cancel at the login prompt
        e.dialogs->AnswerTrust(true);
        EXPECT_EQ(FailureOf([&] { e.Connect(relay.ServerName(), "test", std::nullopt); }),
                  "EDatabaseError: Cannot connect to database 'test'");
        EXPECT_EQ(Shown(*e.dialogs), "TL");
    }
    EXPECT_FALSE(LoggedIn(server)) << server.LogText();
    EXPECT_TRUE(OnlyPrelogin(relay.FromClients()));
}

// A pin that cannot be written: the report says so, the old file keeps its
// bytes, and the certificate holds for the rest of the run.
TEST_F(ServerTrust, APinThatCannotBeWrittenLeavesTheOldFileAndHoldsForTheRun)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    TdsTestServer server(SelfSigned("/CN=evil.example"));
    const std::string old = "db1,1433 SHA256:00:11\n";
    struct Case {
        const char* what;
        bool readOnly;
        const char* error;
    } cases[] = {{"full disk", false, "Disk full"}, {"read-only folder", true, "File access denied"}};
    for (const auto& c : cases) {
        char tmpl[] = "/tmp/velmora-pins-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        const std::string dir = tmpl;
        ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
        std::filesystem::create_directory(dir + "/velmora");
        std::ofstream(dir + "/velmora/known_servers") << old;
        if (c.readOnly) {
            ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        } else {
            std::ofstream fill(dir + "/filler", std::ios::binary);
            const std::string block(4096, 'x');
            while (fill.write(block.data(), block.size()) && fill.flush()) {}
        }
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        {
            TestDbSession e;
            e.dialogs->AnswerTrust(true);
            e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
            EXPECT_TRUE(e.db.Connected()) << c.what;
            EXPECT_EQ(Shown(*e.dialogs), "TML") << c.what;
            EXPECT_EQ(e.dialogs->MessageTexts(),
                      std::vector<std::string>{"EDatabaseError: The certificate of server '" + server.ServerName() +
                                               "' is trusted for this run only: " + dir +
                                               "/velmora/known_servers could not be written (" + c.error + ")."})
                << c.what;
            e.db.SetConnected(false);
            e.dialogs->Clear();
            e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
            EXPECT_EQ(Shown(*e.dialogs), "L") << c.what;
        }
        EXPECT_EQ(ReadAll(dir + "/velmora/known_servers"), old) << c.what;
        std::vector<std::string> left;
        for (const auto& f : std::filesystem::directory_iterator(dir + "/velmora")) left.push_back(f.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"known_servers"}) << c.what;
        ::umount2(dir.c_str(), MNT_DETACH);
        ::rmdir(dir.c_str());
    }
}

TEST_F(ServerTrust, AFreeTdsEntryWithoutACaFileIsCheckedAsItsHostIs)
{
    TdsTestServer first(SelfSigned("/CN=first"));
    TdsTestServer second(SelfSigned("/CN=second"));
    TrafficRelay relay(first.Port());
    const ScopedFreeTdsConf conf("[global]\n\ttext size = 64512\n[velmora-plain]\n\thost = 127.0.0.1\n\tport = " +
                                 std::to_string(relay.Port()) + "\n\tencryption = off\n");
    for (int run = 0; run < 2; ++run) {
        TestDbSession e;
        e.dialogs->AnswerTrust(true);
        e.Connect("velmora-plain", "test", As("velmora", "Secret-1"));
        EXPECT_TRUE(e.db.Connected());
        EXPECT_EQ(Shown(*e.dialogs), run == 0 ? "TL" : "L");
        if (run == 0) {
            EXPECT_EQ(e.dialogs->shown[0].certificate.server, "velmora-plain");
        }
    }
    // The pin is the host's: the same server typed as an address asks nothing.
    {
        TestDbSession e;
        e.Connect(relay.ServerName(), "test", As("velmora", "Secret-1"));
        EXPECT_EQ(Shown(*e.dialogs), "L");
    }
    relay.SetTarget(second.Port());
    TestDbSession e;
    EXPECT_TRUE(Contains(FailureOf([&] { e.Connect("velmora-plain", "test", As("velmora", "Secret-1")); }),
                         "The certificate of server 'velmora-plain' has changed"));
    EXPECT_EQ(Shown(*e.dialogs), "");
    EXPECT_FALSE(LoggedIn(second));
    EXPECT_TRUE(Contains(first.LogText(), "whole session")) << "the entry's encryption = off does not weaken it";
}
