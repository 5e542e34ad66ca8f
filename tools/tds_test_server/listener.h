#pragma once
// The listening socket on 127.0.0.1 and one thread per connection.
#include "server.h"

namespace tds {

// Prints "listening on 127.0.0.1:PORT" once connections are taken (port 0:
// any free one) and serves until SIGTERM or SIGINT; the exit status.
int serve(ServerConfig& cfg, int port);

} // namespace tds
