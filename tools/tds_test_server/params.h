#pragma once
// Reading typed values (RPC parameters) from a request.
#include "bytes.h"
#include "session.h"

namespace tds {

// Reads one RPC parameter: name, status, TYPE_INFO, value.
ParamValue readParam(Reader& r);

// Code page of a collation sent by the client.
const char* collationCharset(uint32_t info, uint8_t sortId);

} // namespace tds
