#include "platform/db/wire/tds_packets.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/text.h"

namespace tdswire {

namespace {

std::size_t U16Be(std::string_view b, std::size_t at)
{
    return (std::size_t(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}

std::size_t U16Le(std::string_view b, std::size_t at)
{
    return static_cast<unsigned char>(b[at]) | (std::size_t(static_cast<unsigned char>(b[at + 1])) << 8);
}

std::uint32_t U32Le(std::string_view b, std::size_t at)
{
    return static_cast<std::uint32_t>(U16Le(b, at) | (U16Le(b, at + 2) << 16));
}

void PutU16Le(std::string& b, std::size_t at, std::size_t v)
{
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void PutU32Le(std::string& b, std::size_t at, std::uint32_t v)
{
    PutU16Le(b, at, v & 0xFFFF);
    PutU16Le(b, at + 2, v >> 16);
}

// Where the encryption option's byte is, the last one's as the driver
// reads it (none when the options are malformed: data outside the
// pre-login, or inside the table of options itself).
std::optional<std::size_t> EncryptionAt(std::string_view p)
{
    std::size_t end = 0;
    while (end < p.size() && static_cast<unsigned char>(p[end]) != 0xFF) end += 5;
    if (end >= p.size()) return std::nullopt;
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < end; i += 5) {
        if (i + 5 > p.size()) return std::nullopt;
        const std::size_t off = U16Be(p, i + 1), len = U16Be(p, i + 3);
        if (off + len > p.size() || (len > 0 && off <= end)) return std::nullopt;
        if (p[i] == 1 && len >= 1) at = off;
    }
    return at;
}

} // namespace

std::optional<Header> ReadHeader(std::string_view bytes)
{
    if (bytes.size() < kHeaderSize) return std::nullopt;
    Header h{static_cast<unsigned char>(bytes[0]), (static_cast<unsigned char>(bytes[1]) & 0x01) != 0, U16Be(bytes, 2)};
    if (h.length < kHeaderSize) return std::nullopt;
    return h;
}

std::string Packets(unsigned char type, std::string_view payload, std::size_t packetSize)
{
    std::string wire;
    wire.reserve(payload.size() + (payload.size() / (packetSize - kHeaderSize) + 1) * kHeaderSize);
    unsigned char id = 1;
    do {
        const std::size_t n = std::min(payload.size(), packetSize - kHeaderSize);
        const std::size_t length = n + kHeaderSize;
        const char header[kHeaderSize] = {static_cast<char>(type),
                                          static_cast<char>(n == payload.size() ? 0x01 : 0x00),
                                          static_cast<char>(length >> 8),
                                          static_cast<char>(length & 0xFF),
                                          0,
                                          0,
                                          static_cast<char>(id++),
                                          0};
        wire.append(header, kHeaderSize);
        wire.append(payload.substr(0, n));
        payload.remove_prefix(n);
    } while (!payload.empty());
    return wire;
}

std::optional<Message> TakeMessage(std::string& buffer, std::size_t limit, bool& bad)
{
    bad = false;
    Message m;
    std::size_t at = 0;
    for (;;) {
        const std::optional<Header> h = ReadHeader(std::string_view(buffer).substr(at));
        if (!h) {
            // A header that cannot be one, or bytes past the limit that
            // still make no message.
            bad = buffer.size() - at >= kHeaderSize || buffer.size() > limit;
            return std::nullopt;
        }
        if ((at > 0 && h->type != m.type) || at + h->length > limit) {
            bad = true;
            return std::nullopt;
        }
        m.type = h->type;
        if (buffer.size() - at < h->length) return std::nullopt;
        m.payload.append(buffer, at + kHeaderSize, h->length - kHeaderSize);
        at += h->length;
        if (h->last) break;
    }
    buffer.erase(0, at);
    return m;
}

std::string PreloginRequest()
{
    const std::array<std::string, 5> options = {std::string("\x0C\x00\x00\x00\x00\x00", 6), std::string(1, '\x01'),
                                                std::string(1, '\0'), std::string(4, '\0'), std::string(1, '\0')};
    std::string header, data;
    std::size_t offset = options.size() * 5 + 1;
    for (std::size_t i = 0; i < options.size(); ++i) {
        header += static_cast<char>(i);
        header += static_cast<char>(offset >> 8);
        header += static_cast<char>(offset & 0xFF);
        header += static_cast<char>(options[i].size() >> 8);
        header += static_cast<char>(options[i].size() & 0xFF);
        offset += options[i].size();
        data += options[i];
    }
    return header + '\xFF' + data;
}

int EncryptionOf(std::string_view prelogin)
{
    const auto at = EncryptionAt(prelogin);
    return at ? static_cast<unsigned char>(prelogin[*at]) : -1;
}

std::optional<std::string> WithEncryption(std::string_view prelogin, unsigned char value)
{
    const auto at = EncryptionAt(prelogin);
    if (!at) return std::nullopt;
    std::string out(prelogin);
    out[*at] = static_cast<char>(value);
    return out;
}

namespace {

// The fixed part of LOGIN7 in TDS 7.2 and later: offsets and lengths of
// the variable fields, little-endian; two of them count bytes, the rest
// UTF-16 characters.
constexpr std::size_t kFixed = 94, kPassword = 44, kServerName = 52, kExtension = 56, kSspi = 78;
constexpr std::array<std::size_t, 12> kFields = {36, 40, 44, 48, 52, 56, 60, 64, 68, 78, 82, 86};

std::size_t FieldBytes(std::string_view login7, std::size_t field)
{
    const std::size_t n = U16Le(login7, field + 2);
    return field == kExtension || field == kSspi ? n : n * 2;
}

// Whether every field lies in the record and none overlaps the one to
// be replaced.
bool FieldsInPlace(std::string_view login7, std::size_t field)
{
    if (login7.size() < kFixed || U32Le(login7, 0) != login7.size()) return false;
    const std::size_t from = U16Le(login7, field), oldBytes = FieldBytes(login7, field);
    if (from < kFixed || from + oldBytes > login7.size()) return false;
    for (const std::size_t f : kFields) {
        const std::size_t off = U16Le(login7, f), n = FieldBytes(login7, f);
        if (f == field || n == 0) continue;
        const bool before = off + n <= from, after = off >= from + oldBytes;
        if (off < kFixed || off + n > login7.size() || !(before || after)) return false;
    }
    return true;
}

// The record with the text of one of its UTF-16 fields replaced by units
// (UTF-16LE bytes); every later field moves along. Written once into a
// buffer of its final size, so that a password in it leaves no partial
// copy behind.
std::optional<std::string> WithField(std::string_view login7, std::size_t field, std::string_view units)
{
    if (units.size() % 2 != 0 || units.size() > 256 || !FieldsInPlace(login7, field)) return std::nullopt;
    const std::size_t from = U16Le(login7, field), oldBytes = FieldBytes(login7, field);
    const std::size_t size = login7.size() - oldBytes + units.size();
    if (size > 0xFFFF) return std::nullopt;
    std::string out;
    out.reserve(size);
    out.append(login7.substr(0, from));
    out.append(units);
    out.append(login7.substr(from + oldBytes));
    const auto moved = [&](std::size_t off) { return off >= from + oldBytes ? off + units.size() - oldBytes : off; };
    for (const std::size_t f : kFields)
        if (f != field) PutU16Le(out, f, moved(U16Le(login7, f)));
    PutU16Le(out, field + 2, units.size() / 2);
    // The feature extension's own offset, when there is one, points into
    // the data too.
    const bool hasExtension =
        (static_cast<unsigned char>(login7[27]) & 0x10) != 0 && FieldBytes(login7, kExtension) >= 4;
    if (hasExtension) {
        const std::size_t at = moved(U16Le(login7, kExtension));
        PutU32Le(out, at, static_cast<std::uint32_t>(moved(U32Le(login7, U16Le(login7, kExtension)))));
    }
    PutU32Le(out, 0, static_cast<std::uint32_t>(size));
    return out;
}

} // namespace

std::optional<std::string> WithServerName(std::string_view login7, std::u16string_view name)
{
    std::string units;
    units.reserve(name.size() * 2);
    for (const char16_t c : name) {
        units += static_cast<char>(c & 0xFF);
        units += static_cast<char>(c >> 8);
    }
    return WithField(login7, kServerName, units);
}

std::optional<std::string> WithPassword(std::string_view login7, std::string_view scrambled)
{
    return WithField(login7, kPassword, scrambled);
}

bool AppendLogin7Password(std::string& out, std::string_view utf8)
{
    const auto put = [&out](char16_t unit) {
        for (const unsigned char b : {static_cast<unsigned char>(unit & 0xFF), static_cast<unsigned char>(unit >> 8)})
            out += static_cast<char>(((b << 4) | (b >> 4)) ^ 0xA5);
    };
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        const std::size_t len = Utf8SequenceLength(utf8, i, cp);
        if (len == 0) return false;
        if (cp >= 0x10000) {
            put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return true;
}

std::optional<std::string_view> RoutingOf(std::string_view p)
{
    constexpr unsigned char kEnvChange = 0xE3, kError = 0xAA, kInfo = 0xAB, kLoginAck = 0xAD, kFeatureExtAck = 0xAE,
                            kSessionState = 0xE4, kFedAuthInfo = 0xEE, kRouting = 20;
    std::size_t i = 0;
    while (i < p.size()) {
        const unsigned char token = static_cast<unsigned char>(p[i++]);
        if (token == kEnvChange || token == kError || token == kInfo || token == kLoginAck) {
            if (i + 2 > p.size()) return std::nullopt;
            const std::size_t length = U16Le(p, i);
            if (token == kEnvChange && length > 0 && i + 2 < p.size() &&
                static_cast<unsigned char>(p[i + 2]) == kRouting)
                return p.substr(i + 3, length - 1); // cut short when the answer is
            i += 2 + length;
        } else if (token == kSessionState || token == kFedAuthInfo) {
            if (i + 4 > p.size()) return std::nullopt;
            i += 4 + std::size_t{U32Le(p, i)};
        } else if (token == kFeatureExtAck) {
            while (i < p.size() && static_cast<unsigned char>(p[i]) != 0xFF) {
                if (i + 5 > p.size()) return std::nullopt;
                i += 5 + std::size_t{U32Le(p, i + 1)};
            }
            ++i;
        } else if (token >= 0xFD) {
            i += 12; // DONE, DONEPROC, DONEINPROC
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<Route> ReadRoute(std::string_view routing)
{
    // The new value: its length, the protocol (0: TCP), the port and the
    // server as a US_VARCHAR; then the old value, which is empty.
    constexpr unsigned char kTcp = 0;
    if (routing.size() < 7) return std::nullopt;
    const std::size_t valueLength = U16Le(routing, 0), chars = U16Le(routing, 5);
    if (static_cast<unsigned char>(routing[2]) != kTcp || valueLength != 5 + 2 * chars ||
        routing.size() != 2 + valueLength + 2 || U16Le(routing, 2 + valueLength) != 0 || chars == 0)
        return std::nullopt;
    Route r{{}, static_cast<unsigned>(U16Le(routing, 3))};
    for (std::size_t c = 0; c < chars; ++c) r.server += static_cast<char16_t>(U16Le(routing, 7 + 2 * c));
    if (r.port == 0) return std::nullopt;
    return r;
}

} // namespace tdswire
