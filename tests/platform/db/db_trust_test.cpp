// Whom the engine logs in to: certificates from the trusted (test)
// authority pass silently, others are trusted once by the user and pinned,
// changed ones are refused before any login packet, and the driver itself
// is held to the certificate that was checked.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <cctype>

#include "platform/db/wire/cert_verdict.h"
#include "platform/db/wire/known_servers.h"
#include "platform/db/db.h"
#include "platform/exceptions.h"
#include "support/freetds_conf.h"
#include "support/test_db_session.h"
#include "support/tds_server.h"

namespace {

using Kind = ScriptedDialogs::Shown::Kind;

// A file that is missing or cannot be opened reads as an empty string. The cases below rely on
// this when they compare the pins before and after a connect that should not create the file.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What was shown, one letter each: Trust, Login, Message.
std::string Shown(const ScriptedDialogs& d)
{
    std::string out;
    // A progress window comes up only when the work outlasts its delay (on a busy machine).
    for (const auto& s : d.shown)
        if (s.kind != Kind::Progress) out += s.kind == Kind::Trust ? 'T' : s.kind == Kind::Login ? 'L' : 'M';
    return out;
}

// The SHA-256 fingerprint as openssl prints it.
std::string Fingerprint(const std::string& certPath)
{
    // openssl prints one line with a label, '=' and the fingerprint; the part between '=' and the
    // line end is kept. Without a '=' the whole output is returned, so that a failing openssl
    // shows its own message in the assertion that follows.
    const std::string out =
        RunProgram({"openssl", "x509", "-in", certPath, "-noout", "-fingerprint", "-sha256"}).output;
    const auto eq = out.find('=');
    return eq == std::string::npos ? out : out.substr(eq + 1, out.find('\n') - eq - 1);
}

// True when bytes are whole TDS pre-login packets and nothing else: the
// pre-login and the TLS handshake inside it, no login packet in TLS records.
bool OnlyPrelogin(const std::string& bytes)
{
    // Walks from packet to packet by the length in each header. The header is 8 bytes; bytes 2 and
    // 3 give the length of the whole packet, high byte first, so 0x01 0x10 means 272 bytes. Type
    // 0x12 is pre-login. Empty input counts as true, so a caller that expects traffic must check
    // for it separately.
    std::size_t i = 0;
    while (i + 8 <= bytes.size()) {
        // The casts matter where char is signed: a length byte of 0x80 or more would otherwise
        // turn negative and spoil the sum.
        const std::size_t length =
            (std::size_t(static_cast<unsigned char>(bytes[i + 2])) << 8) | static_cast<unsigned char>(bytes[i + 3]);
        // A length below the header's own 8 bytes is malformed, and a length of 0 would keep the
        // loop in place for ever.
        if (bytes[i] != 0x12 || length < 8) return false;
        i += length;
    }
    // A last packet cut short puts i past the end, and a rest of fewer than 8 bytes leaves it
    // before the end; both give false.
    return i == bytes.size();
}

// The subject is also the issuer of such a certificate, so no authority vouches for it and the
// user has to be asked.
TdsTestServer::Options SelfSigned(const std::string& subject)
{
    TdsTestServer::Options o;
    o.extraArgs = {"--database", "test=:memory:"};
    o.selfSignedSubject = subject;
    return o;
}

// Leaves the subject unset, which makes the server show a certificate signed by the test
// authority.
TdsTestServer::Options ByAuthority()
{
    TdsTestServer::Options o;
    o.extraArgs = {"--database", "test=:memory:"};
    return o;
}

// The blank in front matters: without it the word PRELOGIN, which the server logs for a client
// that never gets to log in, would match too.
bool LoggedIn(const TdsTestServer& s) { return Contains(s.LogText(), " LOGIN "); }

// Each case starts with a configuration folder of its own, so no case sees
// the pins another one wrote.
class ServerTrust : public ::testing::Test {
protected:
    // known_servers is looked up below XDG_CONFIG_HOME, so pointing that at a new folder also
    // keeps the tests away from the pins of the user who runs them.
    void SetUp() override
    {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        oldConfig_ = old ? old : "";
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose over
        // the X's.
        char tmpl[] = "/tmp/velmora-config-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        config_ = tmpl;
        ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    }
    void TearDown() override
    {
        ::setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail a case that has passed.
        std::error_code ec;
        std::filesystem::remove_all(config_, ec);
    }

private:
    // The value found before the case. A variable that was not set is put back as an empty one,
    // which the XDG rules treat alike.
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
    // Trust through the authority leaves no trace: a pin is written for a certificate the user
    // accepted, not for one that is vouched for.
    EXPECT_FALSE(std::filesystem::exists(KnownServersPath()));

    // The same certificate for another name of the host is not checked:
    // the user is asked, and No ends the connect before the login prompt.
    addrinfo* found = nullptr;
    // Looks the name up beforehand, so that a machine that cannot resolve localhost skips the rest
    // and does not report a failed lookup as a trust failure.
    if (::getaddrinfo("localhost", nullptr, nullptr, &found) != 0)
        GTEST_SKIP() << "\"localhost\" names no address here (a minimal system without /etc/hosts)";
    ::freeaddrinfo(found);
    // No answer to the trust question is scripted, and an unanswered question counts as No.
    TestDbSession e;
    const std::string name = "localhost," + std::to_string(server.Port());
    EXPECT_EQ(FailureOf([&] { e.Connect(name, "test", std::nullopt); }),
              "EDatabaseError: Cannot connect to database 'test': the certificate of server '" + name +
                  "' was not trusted");
    // An assertion that ends the test, because the lines below read shown[0], which exists only if
    // the question was asked.
    ASSERT_EQ(Shown(*e.dialogs), "T");
    EXPECT_EQ(e.dialogs->shown[0].certificate.reason, "hostname mismatch");
    EXPECT_EQ(e.dialogs->shown[0].certificate.issuer, "CN=Velmora Test Authority");
}

TEST_F(ServerTrust, ASelfSignedCertificateIsAskedOnceBeforeTheLoginPromptAndPinned)
{
    TdsTestServer server(SelfSigned("/CN=evil.example"));
    const std::string fingerprint = Fingerprint(server.CertificatePath());
    // A SHA-256 digest is 32 bytes, printed as 64 hexadecimal digits with 31 colons between them:
    // 95 characters.
    ASSERT_EQ(fingerprint.size(), 95u) << fingerprint;
    {
        TestDbSession e;
        // The answer has to be scripted before Connect, since the question comes up inside that
        // call.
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
            // In the shape a 'd' stands for any digit, and every other character for itself.
            const std::string shape = "dddd-dd-dd dd:dd:dd UTC";
            if (t.size() != shape.size()) return false;
            for (std::size_t i = 0; i < t.size(); ++i)
                if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
            return true;
        };
        EXPECT_TRUE(when(c.validFrom)) << c.validFrom;
        EXPECT_TRUE(when(c.validUntil)) << c.validUntil;
        // Comparing the texts compares the times, because the fields have a fixed width and run
        // from the year down to the second.
        EXPECT_LT(c.validFrom, c.validUntil);
        // What to do comes with it.
        EXPECT_EQ(e.dialogs->shown[0].text,
                  "No trusted authority vouches for the certificate of server '" + server.ServerName() +
                      "' (self-signed certificate).\nSubject: CN=evil.example\nIssuer: CN=evil.example\nValid from: " +
                      c.validFrom + "\nValid until: " + c.validUntil + "\nSHA-256 fingerprint: " + fingerprint +
                      "\n\nCompare this fingerprint with the one the server's administrator gives you, by a way "
                      "other than this connection. Only if they are the same, choose Yes: the certificate is then "
                      "trusted for this server, and a later change of it is refused. No ends the connect before the "
                      "login prompt.");
    }
    const std::string path = KnownServersPath();
    // The pin is kept under the numeric address and port. The whole file is compared, so a second
    // line or a stray entry would show as well.
    EXPECT_EQ(ReadAll(path), "127.0.0.1," + std::to_string(server.Port()) + " SHA256:" + fingerprint + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask takes in the set-user-id, set-group-id and sticky bits, so none of those may be set
    // either. The folder is held to the same exactness below.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(Contains(ReadAll(path), "velmora")) << "no user name in the pins";

    // A later run asks nothing, also for the same server written another way.
    for (const std::string& name : {server.ServerName(), "tcp:" + server.ServerName()}) {
        // No trust answer is scripted here: if the pin were not found, the question would go
        // unanswered and the connect would fail. The "tcp:" form must therefore lead to the same
        // entry in the file.
        TestDbSession e;
        e.Connect(name, "test", As("velmora", "Secret-1"));
        e.Run("SELECT 'pinned' AS v");
        EXPECT_EQ(e.Record(), "pinned");
        EXPECT_EQ(Shown(*e.dialogs), "L") << name;
    }
}

TEST_F(ServerTrust, AnotherCertificateAtAPinnedAddressIsRefusedBeforeAnyLoginPacket)
{
    TdsTestServer first(SelfSigned("/CN=first"));
    TdsTestServer second(SelfSigned("/CN=second"));
    // The pin belongs to the relay's address. Switching the target behind it later changes the
    // certificate while the address stays the same, just as a replaced server would look to the
    // client.
    TrafficRelay relay(first.Port());
    {
        TestDbSession e;
        e.dialogs->AnswerTrust(true);
        e.Connect(relay.ServerName(), "test", As("velmora", "Secret-1"));
        ASSERT_TRUE(e.db.Connected());
    }
    const std::string pins = ReadAll(KnownServersPath());
    relay.SetTarget(second.Port());
    // FromClients keeps growing over the life of the relay. Its length now marks where the traffic
    // of the first, permitted session ends.
    const std::size_t before = relay.FromClients().size();

    TestDbSession e;
    const std::string pinned = Fingerprint(first.CertificatePath()), shown = Fingerprint(second.CertificatePath());
    // The message must quote the line exactly as it stands in the file, or the user could not find
    // what to remove.
    const std::string line = "127.0.0.1," + std::to_string(relay.Port()) + " SHA256:" + pinned;
    EXPECT_EQ(FailureOf([&] { e.Connect(relay.ServerName(), "test", As("velmora", "Secret-1")); }),
              "EDBEngineError: The certificate of server '" + relay.ServerName() +
                  "' has changed: the one trusted before has the SHA-256 fingerprint " + pinned +
                  ", the server now shows one with " + shown +
                  ". Nothing was sent to it. If the change is expected, remove the line \"" + line + "\" from " +
                  KnownServersPath() + " and connect again");
    EXPECT_EQ(Shown(*e.dialogs), "") << "neither asked nor prompted";
    EXPECT_FALSE(LoggedIn(second)) << second.LogText();
    // The server logs its handshake once it has sent the last of it, which
    // may come after the look has gone.
    for (int i = 0; i < 500 && !Contains(second.LogText(), "TLS "); ++i) ::usleep(10000);
    // Shows that the handshake with the second server did take place, so the refusal comes from
    // its certificate and not from a connection that failed earlier.
    EXPECT_TRUE(Contains(second.LogText(), "TLS ")) << second.LogText();
    const std::string sent = relay.FromClients().substr(before);
    // Needed beside the next check, because OnlyPrelogin is also true for no bytes at all.
    EXPECT_FALSE(sent.empty());
    EXPECT_TRUE(OnlyPrelogin(sent));
    // A refusal leaves the old pin in force; replacing it is left to the user.
    EXPECT_EQ(ReadAll(KnownServersPath()), pins);
}

TEST_F(ServerTrust, TheDataConnectionIsHeldToTheCertificateCheckedBeforeTheLogin)
{
    // The look before the login prompt meets the right server, the data
    // connection then another one: its handshake refuses it before the
    // driver's login goes anywhere.
    TdsTestServer pinned(SelfSigned("/CN=pinned"));
    // Trusted through the authority and so without a pin. The data connection must be tied to the
    // certificate just looked at in this case too, not merely to the list of pins.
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
        // Lets the look through to the right server and sends the connection after it to the
        // impostor, the switch that a check made once beforehand would miss.
        relay->ThenTarget(impostor.Port());
        TestDbSession e;
        EXPECT_EQ(FailureOf([&] { e.Connect(relay->ServerName(), "test", As("velmora", "Secret-1")); }),
                  "EDBEngineError: The server does not offer encryption, or no encrypted session could be set up "
                  "with it (it shows another certificate than the one checked before the login); connections are "
                  "made only encrypted");
        // The login prompt without a trust question shows that the look passed, so the failure
        // belongs to the second connection.
        EXPECT_EQ(Shown(*e.dialogs), "L");
    }
    // The impostor was in fact reached; without this the missing login in its log would prove
    // nothing.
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
                  "EDatabaseError: Cannot connect to database 'test': the certificate of server '" +
                      relay.ServerName() + "' was not trusted");
        EXPECT_EQ(Shown(*e.dialogs), "T");
        // The question was shown once and found no scripted answer, which is how No comes about
        // here.
        EXPECT_EQ(e.dialogs->unanswered, 1);
        EXPECT_FALSE(std::filesystem::exists(KnownServersPath()));
    }
    {
        TestDbSession e; // Yes, then Cancel at the login prompt
        e.dialogs->AnswerTrust(true);
        // Passing no credentials makes the scripted login prompt answer Cancel. The message gives
        // no reason then, since the user ended the connect.
        EXPECT_EQ(FailureOf([&] { e.Connect(relay.ServerName(), "test", std::nullopt); }),
                  "EDatabaseError: Cannot connect to database 'test'");
        EXPECT_EQ(Shown(*e.dialogs), "TL");
    }
    EXPECT_FALSE(LoggedIn(server)) << server.LogText();
    // Covers both sessions at once, as the relay has kept everything either of them sent.
    EXPECT_TRUE(OnlyPrelogin(relay.FromClients()));
}

// A pin that cannot be written: the report says so, the old file keeps its
// bytes, and the certificate holds for the rest of the run.
TEST_F(ServerTrust, APinThatCannotBeWrittenLeavesTheOldFileAndHoldsForTheRun)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    TdsTestServer server(SelfSigned("/CN=evil.example"));
    // A pin for some other server. It is what a write that empties the file before it fails would
    // lose.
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
        // A small file system of its own for each case can be filled or made read-only without
        // touching the machine's disk.
        ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
        std::filesystem::create_directory(dir + "/velmora");
        std::ofstream(dir + "/velmora/known_servers") << old;
        if (c.readOnly) {
            // Remounted only after the old file is in place, as nothing could be created there
            // afterwards.
            ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        } else {
            std::ofstream fill(dir + "/filler", std::ios::binary);
            const std::string block(4096, 'x');
            // The flush makes each block reach the file system, so the loop ends when the space is
            // gone and not while data still waits in the stream's buffer.
            while (fill.write(block.data(), block.size()) && fill.flush()) {}
        }
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        {
            TestDbSession e;
            e.dialogs->AnswerTrust(true);
            e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
            EXPECT_TRUE(e.db.Connected()) << c.what;
            // The message about the pin comes between the trust question and the login prompt, and
            // the connect goes on after it.
            EXPECT_EQ(Shown(*e.dialogs), "TML") << c.what;
            EXPECT_EQ(e.dialogs->MessageTexts(),
                      std::vector<std::string>{"EDatabaseError: The certificate of server '" + server.ServerName() +
                                               "' is trusted for this run only: " + dir +
                                               "/velmora/known_servers could not be written (" + c.error + ")."})
                << c.what;
            e.db.SetConnected(false);
            // Forgets the dialogs of the first connect, so the check below sees those of the
            // second alone. No further trust answer is scripted, so the certificate must be
            // remembered in memory.
            e.dialogs->Clear();
            e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
            EXPECT_EQ(Shown(*e.dialogs), "L") << c.what;
        }
        EXPECT_EQ(ReadAll(dir + "/velmora/known_servers"), old) << c.what;
        // Lists the folder to show that a failed write leaves no half-written or temporary file
        // beside the old one.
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
    // The first run asks and writes the pin, the second must find it. The answer scripted in the
    // second run stays unused, as its "L" shows.
    for (int run = 0; run < 2; ++run) {
        TestDbSession e;
        e.dialogs->AnswerTrust(true);
        e.Connect("velmora-plain", "test", As("velmora", "Secret-1"));
        EXPECT_TRUE(e.db.Connected());
        EXPECT_EQ(Shown(*e.dialogs), run == 0 ? "TL" : "L");
        if (run == 0) {
            // The question names the server as the user typed it, here the entry and not the
            // address behind it.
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
    // Switching the relay gives the entry's address another certificate. The pin made through the
    // entry must catch that, and the message again uses the name that was typed.
    EXPECT_TRUE(Contains(FailureOf([&] { e.Connect("velmora-plain", "test", As("velmora", "Secret-1")); }),
                         "The certificate of server 'velmora-plain' has changed"));
    EXPECT_EQ(Shown(*e.dialogs), "");
    EXPECT_FALSE(LoggedIn(second));
    EXPECT_TRUE(Contains(first.LogText(), "whole session")) << "the entry's encryption = off does not weaken it";
}

namespace {

// The line that pins certPath's certificate for 127.0.0.1 at port, written
// as Yes would have written it.
void Pin(int port, const std::string& certPath)
{
    const std::string path = KnownServersPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Folders are created with the rights the umask leaves, and a known_servers whose folder
    // others may write is refused. Setting 0700 keeps that refusal out of cases about something
    // else.
    std::filesystem::permissions(std::filesystem::path(path).parent_path(), std::filesystem::perms::owner_all);
    // Opened to append, so a pin already in the file stays. The stream is a temporary that closes
    // at the end of the statement, which puts the line on disk before anyone reads it.
    std::ofstream(path, std::ios::app) << "127.0.0.1," << port << " SHA256:" << Fingerprint(certPath) << "\n";
    ::chmod(path.c_str(), 0600);
}

struct VerdictCase {
    const char* what;
    std::vector<std::string> args; // the test server's
    const char* selfSigned;        // subject, or null: signed by the test authority
    const char* pinnedFrom;        // "self": its own certificate pinned; "other": another's
    const char* host;              // as typed, before ",PORT"
    const char* refused;           // the failure holds this; null: connected silently
};
const VerdictCase kVerdictCases[] = {
    {"vouched", {}, nullptr, nullptr, "127.0.0.1", nullptr},
    {"short IPv4 form", {}, nullptr, nullptr, "127.1", nullptr},
    {"IPv4 as one number", {}, nullptr, nullptr, "2130706433", nullptr},
    {"hexadecimal IPv4", {}, nullptr, nullptr, "0x7f.1", nullptr},
    {"pinned self-signed", {}, "/CN=pinned", "self", "127.0.0.1", nullptr},
    {"pinned, typed short", {}, "/CN=pinned", "self", "127.1", nullptr},
    {"a pin wins over the authority", {}, nullptr, "other", "127.0.0.1", "has changed: the one trusted before"},
    {"TLS 1.0 only",
     {"--tls-max-version", "1.0"},
     nullptr,
     nullptr,
     "127.0.0.1",
     "The server does not offer encryption, or no encrypted session could be set up with it"},
    {"TLS 1.1 only",
     {"--tls-max-version", "1.1"},
     nullptr,
     nullptr,
     "127.0.0.1",
     "The server does not offer encryption, or no encrypted session could be set up with it"},
    {"RSA-1024",
     {"--tls-rsa", "1024"},
     nullptr,
     nullptr,
     "127.0.0.1",
     "is refused: its key is too weak (RSA, 1024 bits). Nothing was sent to it"},
    {"pinned RSA-1024",
     {"--tls-rsa", "1024"},
     nullptr,
     "self",
     "127.0.0.1",
     "is refused: its key is too weak (RSA, 1024 bits). Nothing was sent to it"},
    {"SHA-1",
     {"--tls-digest", "sha1"},
     nullptr,
     nullptr,
     "127.0.0.1",
     "is refused: it is signed with a weak digest (SHA1). Nothing was sent to it"},
    {"pinned SHA-1",
     {"--tls-digest", "sha1"},
     nullptr,
     "self",
     "127.0.0.1",
     "is refused: it is signed with a weak digest (SHA1)"},
    {"RSA-1024 and SHA-1",
     {"--tls-rsa", "1024", "--tls-digest", "sha1"},
     nullptr,
     nullptr,
     "127.0.0.1",
     "is refused: its key is too weak (RSA, 1024 bits). Nothing was sent to it"},
    {"CA:TRUE leaf",
     {"--tls-ca-leaf"},
     nullptr,
     nullptr,
     "127.0.0.1",
     "is refused: it is an authority's certificate (CA:TRUE), not a server's"},
    {"expired",
     {"--tls-valid-days", "-10,-1"},
     nullptr,
     nullptr,
     "127.0.0.1",
     "is refused: it has expired (valid from "},
    {"expired self-signed", {"--tls-valid-days", "-10,-1"}, "/CN=old", nullptr, "127.0.0.1", "it has expired"},
    {"expired pinned", {"--tls-valid-days", "-10,-1"}, "/CN=old", "self", "127.0.0.1", "it has expired"},
    {"not yet valid pinned",
     {"--tls-valid-days", "1,3"},
     "/CN=new",
     "self",
     "127.0.0.1",
     "is refused: it is not valid yet (valid from "},
};

} // namespace

// One verdict on each certificate, whoever vouches for it and however the
// host is written: taken without a word, or refused before the question
// and the login prompt, with no login packet.
TEST_F(ServerTrust, OneVerdictForEachCertificate)
{
    // Made once for all cases; just its certificate is used, as the pin that does not fit the
    // server under test.
    TdsTestServer other(SelfSigned("/CN=other"));
    for (const auto& c : kVerdictCases) {
        TdsTestServer::Options o = c.selfSigned ? SelfSigned(c.selfSigned) : ByAuthority();
        // Added to the arguments already there and not put in their place, or the server would
        // start without the test database.
        o.extraArgs.insert(o.extraArgs.end(), c.args.begin(), c.args.end());
        TdsTestServer server(o);
        // Ports can be handed out again, so a pin left from an earlier case might apply to this
        // server.
        std::filesystem::remove(KnownServersPath());
        if (c.pinnedFrom)
            Pin(server.Port(),
                std::string(c.pinnedFrom) == "self" ? server.CertificatePath() : other.CertificatePath());
        const std::string pins = ReadAll(KnownServersPath());
        const std::string name = std::string(c.host) + "," + std::to_string(server.Port());
        TestDbSession e;
        // Yes is scripted in every case although no question is expected. A certificate that was
        // wrongly put to the user would then be accepted, and show up as a 'T' and a new pin.
        e.dialogs->AnswerTrust(true);
        const std::string failure = FailureOf([&] { e.Connect(name, "test", As("velmora", "Secret-1")); });
        if (!c.refused) {
            EXPECT_EQ(failure, "no failure") << c.what;
            EXPECT_EQ(Shown(*e.dialogs), "L") << c.what;
            EXPECT_TRUE(LoggedIn(server)) << c.what;
        } else {
            // The class name has to come first and the expected words anywhere after it, since the
            // full text also holds ports and dates that change with each run.
            EXPECT_TRUE(failure.starts_with("EDBEngineError: ") && Contains(failure, c.refused))
                << c.what << ": " << failure;
            EXPECT_EQ(Shown(*e.dialogs), "") << c.what << ": neither asked nor prompted";
            EXPECT_FALSE(LoggedIn(server)) << c.what;
        }
        EXPECT_EQ(ReadAll(KnownServersPath()), pins) << c.what;
    }
}

// SQL Server without a certificate of its own makes a self-signed one at
// start: RSA-1024 and SHA-1 in older releases, SHA-1 up to 2016, SHA-256
// since; openssl req -x509 makes CA:TRUE ones. Each is asked about, with
// its weakness named and what to do, and after Yes the pin holds as for
// any other certificate.
TEST_F(ServerTrust, ASelfSignedCertificateIsTakenByItsPinWhateverItsSignatureAndCaFlag)
{
    const std::string advice =
        "Ask the server's administrator for a proper certificate (an RSA key of at least 2048 bits or an EC key, "
        "signed with SHA-256 or better). Until then the connection is only as safe as this certificate.\n\n";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string weakness; // as the question names it; "": none
    } cases[] = {
        {"RSA-1024, SHA-1",
         {"--tls-rsa", "1024", "--tls-digest", "sha1"},
         "its key is too weak (RSA, 1024 bits) and it is signed with a weak digest (SHA1)"},
        {"RSA-2048, SHA-1", {"--tls-rsa", "2048", "--tls-digest", "sha1"}, "it is signed with a weak digest (SHA1)"},
        {"RSA-2048, SHA-256", {"--tls-rsa", "2048"}, ""},
        {"CA:TRUE", {"--tls-rsa", "2048", "--tls-ca-leaf"}, ""},
    };
    for (const auto& c : cases) {
        TdsTestServer::Options o = SelfSigned("/CN=SSL_Self_Signed_Fallback");
        o.extraArgs.insert(o.extraArgs.end(), c.args.begin(), c.args.end());
        TdsTestServer server(o);
        std::filesystem::remove(KnownServersPath());
        {
            TestDbSession e;
            e.dialogs->AnswerTrust(true);
            e.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
            EXPECT_TRUE(e.db.Connected()) << c.what;
            ASSERT_EQ(Shown(*e.dialogs), "TL") << c.what;
            const ServerCertificate& shown = e.dialogs->shown[0].certificate;
            EXPECT_EQ(shown.reason, "self-signed certificate") << c.what;
            EXPECT_EQ(shown.weakness, c.weakness) << c.what;
            const std::string& text = e.dialogs->shown[0].text;
            EXPECT_TRUE(text.starts_with("No trusted authority vouches for the certificate of server '" +
                                         server.ServerName() + "' (self-signed certificate)." +
                                         (c.weakness.empty() ? "" : " Beware: " + c.weakness + ".") + "\n"))
                << c.what << ": " << text;
            EXPECT_EQ(Contains(text, "\n\n" + advice + "Compare this fingerprint"), !c.weakness.empty())
                << c.what << ": " << text;
        }
        EXPECT_EQ(ReadAll(KnownServersPath()), "127.0.0.1," + std::to_string(server.Port()) +
                                                   " SHA256:" + Fingerprint(server.CertificatePath()) + "\n")
            << c.what;
        TestDbSession again;
        again.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
        again.Run("SELECT 'pinned' AS v");
        EXPECT_EQ(again.Record(), "pinned") << c.what;
        EXPECT_EQ(Shown(*again.dialogs), "L") << c.what << ": the pin holds, nothing is asked";
    }
}

// A freetds.conf entry's "ca file" vouches for what it holds, a self-signed
// certificate too: then the authorities' rules hold, and a weak one is
// refused, named, with nothing asked.
TEST_F(ServerTrust, AWeakSelfSignedCertificateThatAnEntryVouchesForIsRefused)
{
    TdsTestServer::Options o = SelfSigned("/CN=SSL_Self_Signed_Fallback");
    o.extraArgs.insert(o.extraArgs.end(), {"--tls-rsa", "1024", "--tls-digest", "sha1"});
    TdsTestServer server(o);
    const ScopedFreeTdsConf conf("[weak-entry]\n\thost = 127.0.0.1\n\tport = " + std::to_string(server.Port()) +
                                 "\n\tca file = " + server.CertificatePath() + "\n");
    TestDbSession e;
    e.dialogs->AnswerTrust(true);
    EXPECT_EQ(FailureOf([&] { e.Connect("weak-entry", "test", As("velmora", "Secret-1")); }),
              "EDBEngineError: The server does not offer encryption, or no encrypted session could be set up with "
              "it (its certificate failed the check that its freetds.conf entry sets: its key is too weak (RSA, 1024 "
              "bits)); connections are made only encrypted");
    EXPECT_EQ(Shown(*e.dialogs), "");
    EXPECT_FALSE(LoggedIn(server));
}

namespace {

struct UnsafeCase {
    const char* what;
    std::function<void()> make; // turns a safe file (known_servers, freetds.conf) into this
    std::string why;
};

std::vector<UnsafeCase> UnsafeFiles(const std::string& path, const std::string& dir, const std::string& target)
{
    return {
        {"a file others may write", [&] { ::chmod(path.c_str(), 0666); },
         "it is writable by others than its owner (mode 0666)"},
        {"a file its group may write", [&] { ::chmod(path.c_str(), 0620); },
         "it is writable by others than its owner (mode 0620)"},
        {"a folder others may write", [&] { ::chmod(dir.c_str(), 0777); },
         "its folder " + dir + " is writable by others than its owner (mode 0777)"},
        {"a symbolic link",
         [&] {
             std::filesystem::rename(path, target);
             std::filesystem::create_symlink(target, path);
         },
         "it is a symbolic link"},
        {"a FIFO",
         [&] {
             std::filesystem::remove(path);
             ::mkfifo(path.c_str(), 0600);
         },
         "it is not a regular file"},
        {"a folder",
         [&] {
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         },
         "it is not a regular file"},
        {"a device",
         [&] {
             std::filesystem::remove(path);
             ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
         },
         "it is not a regular file"},
        {"a file of another user", [&] { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); },
         "it is owned by another user (user id 65534)"},
        {"a folder of another user", [&] { ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0); },
         "its folder " + dir + " is owned by another user (user id 65534)"},
    };
}

} // namespace

// known_servers as ssh treats known_hosts: a file or folder that others may
// change, a link, or no regular file is refused, naming the file, before any
// question or login; no pin in it is honoured, and nothing is written to it
// or through it.
TEST_F(ServerTrust, AKnownServersOthersMayChangeIsRefused)
{
    TdsTestServer server(SelfSigned("/CN=pinned"));
    const std::string path = KnownServersPath(), dir = std::filesystem::path(path).parent_path();
    const std::string target = dir + "/elsewhere";
    for (const auto& c : UnsafeFiles(path, dir, target)) {
        if ((Contains(c.why, "another user") || std::string(c.what) == "a device") && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.what << ": giving a file away or making a device needs root\n";
            continue;
        }
        std::filesystem::remove_all(dir);
        Pin(server.Port(), server.CertificatePath());
        const std::string pins = ReadAll(path);
        c.make();
        TestDbSession e;
        e.dialogs->AnswerTrust(true);
        EXPECT_EQ(FailureOf([&] { e.Connect(server.ServerName(), "test", As("velmora", "Secret-1")); }),
                  "EDatabaseError: The list of trusted certificates " + path + " is refused: " + c.why)
            << c.what;
        EXPECT_EQ(Shown(*e.dialogs), "") << c.what;
        EXPECT_FALSE(LoggedIn(server)) << c.what;
        struct stat st {};
        if (std::string(c.what) == "a symbolic link") {
            EXPECT_EQ(ReadAll(target), pins);
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << "the link's target keeps its mode";
        } else if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(ReadAll(path), pins) << c.what;
        }
        ::chmod(dir.c_str(), 0700);
    }

    // Also where an authority vouches: a pin someone else wrote could let
    // an impostor in.
    TdsTestServer vouched(ByAuthority());
    std::filesystem::remove_all(dir);
    Pin(vouched.Port(), vouched.CertificatePath());
    ::chmod(path.c_str(), 0666);
    TestDbSession e;
    EXPECT_EQ(FailureOf([&] { e.Connect(vouched.ServerName(), "test", As("velmora", "Secret-1")); }),
              "EDatabaseError: The list of trusted certificates " + path +
                  " is refused: it is writable by others than its owner (mode 0666)");
    EXPECT_FALSE(LoggedIn(vouched));
}

namespace {

bool NeedsRoot(const UnsafeCase& c) { return Contains(c.why, "another user") || std::string(c.what) == "a device"; }

// freetds.conf is held to known_servers' rule: an entry decides where the
// password goes. Each case starts from a safe file with an entry for the
// server; made unsafe, the connect is refused before the look, naming it.
void ExpectUnsafeFreeTdsConfRefused(bool rootCases)
{
    TdsTestServer server(ByAuthority());
    const std::string text = "[velmora-entry]\n\thost = 127.0.0.1\n\tport = " + std::to_string(server.Port()) + "\n";
    const ScopedFreeTdsConf conf(text);
    const std::string path = conf.Path(), dir = conf.Dir(), target = dir + "/elsewhere";
    const auto reset = [&](mode_t fileMode, mode_t dirMode) {
        ::chmod(dir.c_str(), 0700);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        std::ofstream(path) << text;
        ::chmod(path.c_str(), fileMode);
        ::chmod(dir.c_str(), dirMode);
    };
    for (const auto& c : UnsafeFiles(path, dir, target)) {
        if (NeedsRoot(c) != rootCases) continue;
        reset(0600, 0700);
        c.make();
        TestDbSession e;
        EXPECT_EQ(FailureOf([&] { e.Connect("velmora-entry", "test", As("velmora", "Secret-1")); }),
                  "EDatabaseError: The FreeTDS configuration file " + path + " is refused: " + c.why)
            << c.what;
        // Also for a server typed with its port: the driver reads [global] itself.
        EXPECT_TRUE(Contains(FailureOf([&] { e.Connect(server.ServerName(), "test", As("velmora", "Secret-1")); }),
                             "is refused: " + c.why))
            << c.what;
        EXPECT_EQ(Shown(*e.dialogs), "") << c.what;
        EXPECT_FALSE(Contains(server.LogText(), "PRELOGIN")) << c.what;
    }
    // Readable by all, changeable by its owner alone: taken.
    reset(0644, 0755);
    TestDbSession e;
    e.Connect("velmora-entry", "test", As("velmora", "Secret-1"));
    EXPECT_TRUE(e.db.Connected());
    // A file that is not there refuses nothing, whatever its folder.
    std::filesystem::remove(path);
    ::chmod(dir.c_str(), 0777);
    TestDbSession byAddress;
    byAddress.Connect(server.ServerName(), "test", As("velmora", "Secret-1"));
    EXPECT_TRUE(byAddress.db.Connected());
}

} // namespace

TEST_F(ServerTrust, AFreeTdsConfOthersMayChangeIsRefused) { ExpectUnsafeFreeTdsConfRefused(false); }

TEST_F(ServerTrust, AFreeTdsConfOfAnotherUserIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away or making a device needs root";
    ExpectUnsafeFreeTdsConfRefused(true);
}

// The verdict a TLS session's chain gets wherever it is made (the look, the
// connection that carries the data): a pin decides before the authorities,
// and a name check that cannot be set up refuses rather than passing.
TEST_F(ServerTrust, TheVerdictOnAChainAsAnyConnectionAsksForIt)
{
    TdsTestServer server(ByAuthority());
    // In DER, the binary form in which a certificate arrives during the handshake; the anchors
    // below are PEM text.
    const std::string der = RunProgram({"openssl", "x509", "-in", server.CertificatePath(), "-outform", "DER"}).output;
    const std::string anchors = ReadAll(TestAuthorityCertificate());
    const std::string fingerprint = Fingerprint(server.CertificatePath());
    const struct {
        std::string host;
        std::optional<std::string> pinned;
        Verdict verdict;
        std::string reason;
    } cases[] = {
        {"127.0.0.1", std::nullopt, Verdict::Vouched, ""},
        {"0177.0.0.1", std::nullopt, Verdict::Vouched, ""},
        {"127.0.0.2", std::nullopt, Verdict::Unvouched, "IP address mismatch"},
        {"db.example", std::nullopt, Verdict::Unvouched, "hostname mismatch"},
        {"127.0.0.2", fingerprint, Verdict::Pinned, ""},
        {"127.0.0.1", "00:" + fingerprint.substr(3), Verdict::Changed, ""},
        {"", std::nullopt, Verdict::Refused, "the check of its name cannot be set up"},
        {std::string("127.0.0.1\0x", 11), std::nullopt, Verdict::Refused, "the check of its name cannot be set up"},
    };
    for (const auto& c : cases) {
        const CertificateVerdict v = JudgeCertificate({der}, anchors, c.host, c.pinned);
        EXPECT_EQ(v.verdict, c.verdict) << c.host;
        EXPECT_EQ(v.reason, c.reason) << c.host;
        // The fingerprint comes with each of these verdicts, the refused ones too, so that a
        // message can quote it and a pin can be compared.
        EXPECT_EQ(v.fingerprint, fingerprint) << c.host;
    }
    // The first 100 bytes are a certificate cut short, which must end in a verdict with a reason.
    EXPECT_EQ(JudgeCertificate({der.substr(0, 100)}, anchors, "127.0.0.1", std::nullopt).reason, "it cannot be read");
    // As a freetds.conf entry's "ca file" asks: the server's own certificate
    // as the anchor, the name left out.
    const std::string own = RunProgram({"openssl", "x509", "-in", server.CertificatePath()}).output;
    // A server's certificate that it did not sign itself is no root, so listing it as an anchor
    // does not complete the chain. With anyAnchor, whatever stands in the list may end the chain.
    EXPECT_EQ(JudgeCertificate({der}, own, "127.0.0.1", std::nullopt).verdict, Verdict::Unvouched);
    EXPECT_EQ(JudgeCertificate({der}, own, "127.0.0.1", std::nullopt, {.anyAnchor = true}).verdict, Verdict::Vouched);
    EXPECT_EQ(JudgeCertificate({der}, anchors, "db.example", std::nullopt, {.checkName = false}).verdict,
              Verdict::Vouched);

    // A certificate for clients only is no server's, even pinned.
    const std::string dir = std::filesystem::path(server.CertificatePath()).parent_path();
    // The name fits and CA:FALSE rules out the authority check, which leaves the extended key
    // usage as the ground for refusing it.
    const ProgramOutcome made = RunProgram({"openssl",
                                            "req",
                                            "-x509",
                                            "-newkey",
                                            "ec",
                                            "-pkeyopt",
                                            "ec_paramgen_curve:P-256",
                                            "-nodes",
                                            "-keyout",
                                            dir + "/client.key",
                                            "-subj",
                                            "/CN=127.0.0.1",
                                            "-addext",
                                            "basicConstraints=critical,CA:FALSE",
                                            "-addext",
                                            "extendedKeyUsage=clientAuth",
                                            "-days",
                                            "2",
                                            "-outform",
                                            "DER",
                                            "-out",
                                            dir + "/client.der"});
    // Ends the test if openssl failed, since the lines below would otherwise judge a file that is
    // not there.
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string client = ReadAll(dir + "/client.der");
    const CertificateVerdict first = JudgeCertificate({client}, anchors, "127.0.0.1", std::nullopt);
    EXPECT_EQ(first.verdict, Verdict::Refused);
    EXPECT_EQ(first.reason, "it is not for a TLS server (its key usage or extended key usage excludes serverAuth)");
    // Uses the fingerprint from the refused verdict as the pin, so the pin matches exactly and the
    // certificate is still refused.
    EXPECT_EQ(JudgeCertificate({client}, anchors, "127.0.0.1", first.fingerprint).verdict, Verdict::Refused);
}

namespace {

// A server that sends every login it accepts on to routeTo ("HOST,PORT"),
// as Azure SQL's gateways do.
TdsTestServer::Options Routing(TdsTestServer::Options o, const std::string& routeTo)
{
    o.extraArgs.insert(o.extraArgs.end(), {"--route-to", routeTo});
    return o;
}

std::string LocalhostSkip()
{
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, nullptr, &found) != 0)
        return "\"localhost\" names no address here (a minimal system without /etc/hosts)";
    ::freeaddrinfo(found);
    return {};
}

} // namespace

// The gateway is left for the server it names, through Velmora's own TLS
// (TDS 8.0 strict or not, whatever the other one speaks): the login and
// the statement reach that server, encrypted, and nothing but the login
// reaches the gateway.
TEST_F(ServerTrust, ARoutingIsFollowedToTheServerItNames)
{
    const auto speaking = [](bool strict) {
        TdsTestServer::Options o = ByAuthority();
        if (strict) o.extraArgs.push_back("--strict");
        return o;
    };
    // clang-format off
    const struct { const char* what; bool gatewayStrict, databaseStrict; } cases[] = {
        {"both TDS 7.4",            false, false},
        {"to a strict server",      false, true},
        {"from a strict gateway",   true,  false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TdsTestServer database(speaking(c.databaseStrict));
        TrafficRelay relay(database.Port());
        TdsTestServer gateway(Routing(speaking(c.gatewayStrict), relay.ServerName()));
        TestDbSession e;
        e.Connect(gateway.ServerName(), "test", As("velmora", "Secret-1"));
        e.Run("SELECT 'routed' AS v");
        EXPECT_EQ(e.Record(), "routed");
        EXPECT_EQ(Shown(*e.dialogs), "L");

        const std::string log = database.LogText();
        EXPECT_TRUE(Contains(log, " LOGIN user=velmora database=test app=Velmora")) << log;
        EXPECT_TRUE(Contains(log, " SQL SELECT 'routed' AS v")) << log;
        EXPECT_TRUE(Contains(gateway.LogText(), " LOGIN user=velmora")) << gateway.LogText();
        EXPECT_FALSE(Contains(gateway.LogText(), " SQL ")) << gateway.LogText();
        const std::string captured = relay.Captured();
        for (const std::string& clear : {Utf16("SELECT 'routed'"), Utf16("velmora"), Login7Password("Secret-1")})
            EXPECT_FALSE(Contains(captured, clear));
    }
    EXPECT_FALSE(std::filesystem::exists(KnownServersPath())) << "all vouched for, nothing pinned";
}

// The routed server's certificate is judged against the name the routing
// gives, and one no authority vouches for is asked about and pinned under
// that name, as for a server the user typed.
TEST_F(ServerTrust, ARoutedServerIsCheckedAndPinnedUnderItsOwnName)
{
    if (const std::string why = LocalhostSkip(); !why.empty()) GTEST_SKIP() << why;
    TdsTestServer database(SelfSigned("/CN=routed.example"));
    const std::string routed = "localhost," + std::to_string(database.Port());
    TdsTestServer gateway(Routing(ByAuthority(), routed));
    {
        TestDbSession e;
        EXPECT_EQ(FailureOf([&] { e.Connect(gateway.ServerName(), "test", As("velmora", "Secret-1")); }),
                  "EDatabaseError: Cannot connect to database 'test': the certificate of server '" + routed +
                      "' was not trusted");
        ASSERT_EQ(Shown(*e.dialogs), "LT");
        EXPECT_EQ(e.dialogs->shown.back().certificate.server, routed);
        // The login prompt is behind: the question says where No stops.
        const std::string& text = e.dialogs->shown.back().text;
        EXPECT_TRUE(Contains(text, "(self-signed certificate). Server '" + gateway.ServerName() +
                                       "' redirected the connection to it.\n"))
            << text;
        EXPECT_TRUE(text.ends_with("No ends the connect before the login goes to this server.")) << text;
        EXPECT_FALSE(LoggedIn(database)) << database.LogText();
    }
    {
        TestDbSession e;
        e.dialogs->AnswerTrust(true);
        e.Connect(gateway.ServerName(), "test", As("velmora", "Secret-1"));
        EXPECT_EQ(Shown(*e.dialogs), "LT");
    }
    EXPECT_EQ(ReadAll(KnownServersPath()), routed + " SHA256:" + Fingerprint(database.CertificatePath()) + "\n");
    const std::string log = database.LogText();
    EXPECT_TRUE(Contains(log, " sni=localhost")) << log;
    EXPECT_TRUE(Contains(log, " server=localhost")) << log;

    // Pinned now: asked no more.
    TestDbSession e;
    e.Connect(gateway.ServerName(), "test", As("velmora", "Secret-1"));
    e.Run("SELECT 'pinned' AS v");
    EXPECT_EQ(e.Record(), "pinned");
    EXPECT_EQ(Shown(*e.dialogs), "L");
}

// A routed server is held to every rule a typed one is: a certificate that
// fails gets its own report, a server without encryption is never reached
// in the clear, and one that routes again is refused. Nothing of the
// login reaches it in any case.
TEST_F(ServerTrust, ARoutedServerThatFailsAnyRuleIsRefused)
{
    TdsTestServer third(ByAuthority());
    TdsTestServer::Options plain = ByAuthority();
    plain.tls = false;
    TdsTestServer::Options expired = ByAuthority();
    expired.extraArgs.insert(expired.extraArgs.end(), {"--tls-valid-days", "-10,-1"});
    struct Case {
        const char* what;
        TdsTestServer::Options options;
        std::string failure; // it starts so
        bool loggedIn;       // the routed server saw the login
    };
    const std::vector<Case> cases = {
        {"expired certificate", expired, "EDBEngineError: The certificate of server '%s' is refused: it has expired",
         false},
        {"no encryption", plain,
         "EDBEngineError: The server does not offer encryption, or no encrypted session could be set up with it",
         false},
        {"routes again", Routing(ByAuthority(), third.ServerName()),
         "EDatabaseError: Cannot connect to database 'test': server '%s', to which the connection was redirected, "
         "redirects it again, to '" +
             third.ServerName() + "'; only one redirect is followed",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TdsTestServer database(c.options);
        TdsTestServer gateway(Routing(ByAuthority(), database.ServerName()));
        TestDbSession e;
        const std::string failure =
            FailureOf([&] { e.Connect(gateway.ServerName(), "test", As("velmora", "Secret-1")); });
        EXPECT_TRUE(failure.starts_with(Format(c.failure, {database.ServerName()}))) << failure;
        EXPECT_FALSE(e.db.Connected());
        EXPECT_EQ(LoggedIn(database), c.loggedIn) << database.LogText();
        EXPECT_FALSE(Contains(database.LogText(), " SQL ")) << database.LogText();
    }
    EXPECT_EQ(third.LogText(), "");
}
