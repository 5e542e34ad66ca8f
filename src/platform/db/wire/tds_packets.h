#pragma once
// TDS packets as the look and the tunnel read and write them: headers, the
// pre-login's options, and the two fields of LOGIN7 the tunnel fills in.
// Plain byte work with no socket, so that every reader can be fuzzed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tdswire {

constexpr unsigned char kPrelogin = 0x12;
constexpr unsigned char kReply = 0x04;
constexpr unsigned char kLogin7 = 0x10;
constexpr std::size_t kHeaderSize = 8;
// What one pre-login exchange may read from a server or the driver, TLS
// handshake included: a real one is under a few kilobytes.
constexpr std::size_t kPreloginLimit = 64 * 1024;
// The encryption option's values.
constexpr unsigned char kEncryptOff = 0, kEncryptOn = 1, kEncryptNotSup = 2, kEncryptReq = 3;

struct Header {
    unsigned char type = 0;
    bool last = false;
    std::size_t length = 0; // the whole packet, header included
};
// The header at the start of bytes (at least kHeaderSize of them); none when
// its length cannot be a packet's.
std::optional<Header> ReadHeader(std::string_view bytes);

// payload as packets of type, numbered from 1, none over packetSize.
std::string Packets(unsigned char type, std::string_view payload, std::size_t packetSize = 4096);

// One whole message (packets up to the last) taken from the front of buffer;
// none while it is incomplete. bad is set when the packets cannot be one
// message, or its packets, headers included, would pass limit bytes.
struct Message {
    unsigned char type = 0;
    std::string payload;
};
std::optional<Message> TakeMessage(std::string& buffer, std::size_t limit, bool& bad);

// Version, encryption on, no instance check, thread id, MARS off.
std::string PreloginRequest();

// The encryption byte of a pre-login (-1 when it has none, or the options
// are malformed).
int EncryptionOf(std::string_view prelogin);

// The pre-login with its encryption byte set to value; none when it has no
// well-formed encryption option.
std::optional<std::string> WithEncryption(std::string_view prelogin, unsigned char value);

// A LOGIN7 record with its server name replaced by name (UTF-16LE, at
// most 128 characters); every later field moves along. None when the
// record is malformed.
std::optional<std::string> WithServerName(std::string_view login7, std::u16string_view name);

// The same with the password replaced by scrambled, as AppendLogin7Password
// writes it (at most 128 characters). The result holds the password: its
// buffer is the final one, for the caller to wipe.
std::optional<std::string> WithPassword(std::string_view login7, std::string_view scrambled);

// Appends the UTF-8 password as LOGIN7 carries it: UTF-16LE, each byte's
// nibbles swapped and XORed with 0xA5; false when it is not valid UTF-8.
// Reserve 2 * utf8.size() more bytes first and nothing is moved.
bool AppendLogin7Password(std::string& out, std::string_view utf8);

// The routing of the server's answer to the login (an ENVCHANGE of type
// 20, as Azure SQL's gateways send): its bytes after the type, the new and
// the old value; none when the answer routes nowhere. Reads the tokens of
// a login answer; stops, answering none, at any other token.
std::optional<std::string_view> RoutingOf(std::string_view loginAnswer);

// Where a routing sends the client: a TCP server and its port. None when
// it names another protocol or its value is malformed.
struct Route {
    std::u16string server;
    unsigned port = 0;
};
std::optional<Route> ReadRoute(std::string_view routing);

} // namespace tdswire
