// What the look and the tunnel read from a server or the driver: TDS
// packets gathered into messages under their limit, the pre-login's
// encryption option, the LOGIN7 record whose server name the tunnel
// replaces, TLS handshake records arriving in pre-login packets, and the
// tokens of the login's answer that the tunnel reads for a routing.
// The first byte picks the reader; the rest is its input.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "platform/db/wire/tds_packets.h"

using namespace tdswire;

namespace {

void Messages(std::string stream)
{
    constexpr std::size_t kLimit = 16 * 1024;
    for (;;) {
        const std::size_t before = stream.size();
        bool bad = false;
        std::optional<Message> m = TakeMessage(stream, kLimit, bad);
        if (!m) {
            if (!bad && stream.size() > kLimit) fuzz::Fail("more than the limit waits as incomplete");
            return;
        }
        if (m->payload.size() > kLimit) fuzz::Fail("a message past the limit");
        if (stream.size() >= before) fuzz::Fail("a message taken without consuming bytes");
        // What is written again reads back the same.
        std::string again = Packets(m->type, m->payload);
        bool bad2 = false;
        const std::optional<Message> back = TakeMessage(again, 2 * kLimit, bad2);
        if (!back || back->payload != m->payload || back->type != m->type || !again.empty())
            fuzz::Fail("packets do not read back", m->payload);
    }
}

void Prelogin(const std::string& options)
{
    const int encryption = EncryptionOf(options);
    const std::optional<std::string> answer = WithEncryption(options, kEncryptNotSup);
    if ((encryption >= 0) != answer.has_value()) fuzz::Fail("the option is found by one reader only", options);
    if (answer && (answer->size() != options.size() || EncryptionOf(*answer) != kEncryptNotSup))
        fuzz::Fail("the encryption byte is not the only change", options);
}

void Login(const std::string& record)
{
    const std::u16string name = u"db1.example.com";
    const std::optional<std::string> renamed = WithServerName(record, name);
    if (!renamed) return;
    const std::size_t length = static_cast<unsigned char>((*renamed)[0]) |
                               (static_cast<unsigned char>((*renamed)[1]) << 8) |
                               (static_cast<std::size_t>(static_cast<unsigned char>((*renamed)[2])) << 16);
    if (length != renamed->size()) fuzz::Fail("the record's length is not its size", record);
    const std::optional<std::string> twice = WithServerName(*renamed, name);
    if (!twice || *twice != *renamed) fuzz::Fail("renaming to the same name changes the record", record);
    std::string scrambled;
    if (!AppendLogin7Password(scrambled, "pw\xc3\xa1")) fuzz::Fail("a valid password is refused", record);
    const std::optional<std::string> filled = WithPassword(*renamed, scrambled);
    if (filled && static_cast<std::size_t>(static_cast<unsigned char>((*filled)[0]) |
                                           (static_cast<unsigned char>((*filled)[1]) << 8)) != filled->size())
        fuzz::Fail("the record's length is not its size after the password", record);
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// A client handshake, as the look runs it, fed the server's side from the
// input's pre-login messages.
void Handshake(std::string stream)
{
    static std::unique_ptr<SSL_CTX, SslCtxFree> ctx = [] {
        std::unique_ptr<SSL_CTX, SslCtxFree> c(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
        SSL_CTX_set_security_level(c.get(), 2);
        return c;
    }();
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl.get());
    for (int round = 0; round < 64; ++round) {
        if (SSL_do_handshake(ssl.get()) == 1) break;
        bool bad = false;
        std::optional<Message> m = TakeMessage(stream, kPreloginLimit, bad);
        if (!m) break;
        BIO_write(SSL_get_rbio(ssl.get()), m->payload.data(), static_cast<int>(m->payload.size()));
    }
    ERR_clear_error();
}

// A routing found in a login answer is read within its bytes, and a route
// read names a server.
void Routing(const std::string& answer)
{
    const std::optional<std::string_view> routing = RoutingOf(answer);
    if (!routing) return;
    if (routing->data() < answer.data() || routing->data() + routing->size() > answer.data() + answer.size())
        std::abort();
    if (const std::optional<Route> r = ReadRoute(*routing); r && (r->server.empty() || r->port == 0)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0: Messages(input); break;
    case 1: Prelogin(input); break;
    case 2: Login(input); break;
    case 3: Handshake(input); break;
    default: Routing(input); break; // the login answer's tokens
    }
    return 0;
}
