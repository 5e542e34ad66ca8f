#pragma once
// Writers for the reply tokens.
#include <string_view>

#include "bytes.h"
#include "types.h"

namespace tds {

enum TokenType : uint8_t {
    kReturnStatus = 0x79,
    kColMetadata = 0x81,
    kError = 0xAA,
    kInfo = 0xAB,
    kReturnValue = 0xAC,
    kLoginAck = 0xAD,
    kRow = 0xD1,
    kNbcRow = 0xD2,
    kEnvChange = 0xE3,
    kDone = 0xFD,
    kDoneProc = 0xFE,
    kDoneInProc = 0xFF,
};

enum DoneStatus : uint16_t {
    kDoneFinal = 0x00,
    kDoneMore = 0x01,
    kDoneError = 0x02,
    kDoneInxact = 0x04,
    kDoneCount = 0x10,
    kDoneAttn = 0x20,
    kDoneSrvError = 0x100,
};

// Server name in ERROR and INFO tokens.
inline constexpr std::string_view kServerName = "VELMORA";

void putDone(Bytes& b, uint8_t token, uint16_t status, uint16_t curCmd, uint64_t rows);
void putMessage(Bytes& b, bool error, int number, int state, int severity, std::string_view text, std::string_view proc,
                int line);
void putEnvChange(Bytes& b, uint8_t type, std::string_view newValue, std::string_view oldValue);
void putEnvChangeCollation(Bytes& b, const Collation& c);
// ENVCHANGE routing (type 20): the client is to log in at host:port instead.
void putEnvChangeRouting(Bytes& b, uint16_t port, std::string_view host);
void putLoginAck(Bytes& b, uint32_t tdsVersion);
void putReturnStatus(Bytes& b, int32_t status);
void putReturnValueInt(Bytes& b, uint16_t ordinal, std::string_view name, int32_t value);

} // namespace tds
