#include "tls.h"

namespace tds {

TlsContext::TlsContext(const std::string&, const std::string&) { throw TlsError("TLS is not built in yet"); }
TlsContext::~TlsContext() = default;
void startTls(PacketStream&, TlsContext&) { throw TlsError("TLS is not built in yet"); }
void stopTls(PacketStream& ps, int fd) { ps.setTransport(std::make_unique<SocketTransport>(fd)); }

} // namespace tds
