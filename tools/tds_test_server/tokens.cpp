/*
 * Appends TDS reply tokens to the end of a byte buffer, with the fields of each token in wire
 * order. Where a body varies in length, a zero 16-bit length goes in first and setU16 fills it in
 * once the body is written, less the two bytes of the field itself. The functions keep no state
 * between calls, so the order in which they are called is the order in which the client reads the
 * tokens.
 */
#include "tokens.h"

namespace tds {

void putDone(Bytes& b, uint8_t token, uint16_t status, uint16_t curCmd, uint64_t rows)
{
    putU8(b, token);
    putU16(b, status);
    putU16(b, curCmd);
    putU64(b, rows);
}

void putMessage(Bytes& b, bool error, int number, int state, int severity, std::string_view text, std::string_view proc,
                int line)
{
    putU8(b, error ? kError : kInfo);
    size_t lenAt = b.size();
    putU16(b, 0);
    putU32(b, static_cast<uint32_t>(number));
    putU8(b, static_cast<uint8_t>(state));
    putU8(b, static_cast<uint8_t>(severity));
    putUsVarchar(b, text);
    putBVarchar(b, kServerName);
    putBVarchar(b, proc);
    putU32(b, static_cast<uint32_t>(line));
    setU16(b, lenAt, static_cast<uint16_t>(b.size() - lenAt - 2));
}

void putEnvChange(Bytes& b, uint8_t type, std::string_view newValue, std::string_view oldValue)
{
    putU8(b, kEnvChange);
    size_t lenAt = b.size();
    putU16(b, 0);
    putU8(b, type);
    putBVarchar(b, newValue);
    putBVarchar(b, oldValue);
    setU16(b, lenAt, static_cast<uint16_t>(b.size() - lenAt - 2));
}

// Two lengths are nested here. The inner one is filled in before the empty old value is appended,
// so it counts just protocol, port and host; the outer one, filled in last, takes in the old value
// too.
void putEnvChangeRouting(Bytes& b, uint16_t port, std::string_view host)
{
    putU8(b, kEnvChange);
    size_t lenAt = b.size();
    putU16(b, 0);
    putU8(b, 20);
    size_t valueAt = b.size();
    putU16(b, 0);
    putU8(b, 0); // TCP
    putU16(b, port);
    putUsVarchar(b, host);
    setU16(b, valueAt, static_cast<uint16_t>(b.size() - valueAt - 2));
    putU16(b, 0); // no old value
    setU16(b, lenAt, static_cast<uint16_t>(b.size() - lenAt - 2));
}

void putEnvChangeCollation(Bytes& b, const Collation& c)
{
    putU8(b, kEnvChange);
    // The size is known beforehand: type, value length, five collation bytes and an empty old
    // value, 8 in total.
    putU16(b, 1 + 1 + 5 + 1);
    putU8(b, 7);
    putU8(b, 5);
    putU32(b, c.info);
    putU8(b, c.sortId);
    putU8(b, 0);
}

void putLoginAck(Bytes& b, uint32_t tdsVersion)
{
    putU8(b, kLoginAck);
    size_t lenAt = b.size();
    putU16(b, 0);
    putU8(b, 1); // SQL_TSQL
    putU32BE(b, tdsVersion);
    putBVarchar(b, "Microsoft SQL Server");
    putU8(b, 16); // 16.0.1000
    putU8(b, 0);
    putU8(b, 0x03);
    putU8(b, 0xE8);
    setU16(b, lenAt, static_cast<uint16_t>(b.size() - lenAt - 2));
}

void putReturnStatus(Bytes& b, int32_t status)
{
    putU8(b, kReturnStatus);
    putU32(b, static_cast<uint32_t>(status));
}

void putReturnValueInt(Bytes& b, uint16_t ordinal, std::string_view name, int32_t value)
{
    putU8(b, kReturnValue);
    putU16(b, ordinal);
    putBVarchar(b, name);
    putU8(b, 0x01); // output parameter
    putU32(b, 0);   // user type
    putU16(b, 0x0001);
    putU8(b, 0x26);
    putU8(b, 4);
    putU8(b, 4);
    putU32(b, static_cast<uint32_t>(value));
}

} // namespace tds
