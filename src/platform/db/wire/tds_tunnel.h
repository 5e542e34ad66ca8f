#pragma once
// The driver's only way to the server: a loopback endpoint inside the
// process that takes one connection, from this process alone, and carries
// its TDS packets inside Velmora's own TLS session with the server. The
// driver speaks no TLS itself: the endpoint answers its pre-login with the
// server's, saying that encryption is not supported, so the driver sends
// everything in the clear to the endpoint and nothing in the clear beyond.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/db/wire/tds_channel.h"
#include "platform/db/wire/tds_packets.h"
#include "platform/secret.h"

// A listening socket on 127.0.0.1 and its port, made before the tunnel so
// that the connection string can name it. Throws EDBEngineError.
struct LoopbackEndpoint {
    UniqueFd listener;
    int port = 0;
};
LoopbackEndpoint OpenLoopbackEndpoint();

class TdsTunnel {
public:
    // channel: the session with the server, its certificate already
    // checked. loginServerName goes into the driver's LOGIN7 as the
    // server's name, and password (as tdswire::AppendLogin7Password
    // writes it) as its password; the tunnel wipes it once LOGIN7 went
    // out. No password: the driver's own stays. The driver must connect
    // before acceptDeadline.
    TdsTunnel(ServerChannel channel, LoopbackEndpoint endpoint, std::u16string loginServerName,
              std::shared_ptr<SecretBytes> password, SteadyClock::time_point acceptDeadline);
    ~TdsTunnel();
    TdsTunnel(const TdsTunnel&) = delete;
    TdsTunnel& operator=(const TdsTunnel&) = delete;

    // The loopback port the driver is to connect to (127.0.0.1).
    int Port() const { return port_; }
    // Where the server's answer to the login sent the client instead, once
    // the driver's leg has ended for it: the driver never sees that answer.
    // None when it did not route (or its routing cannot be followed).
    std::optional<tdswire::Route> RoutedTo();
    // Ends both legs at once (any thread, never blocks): the driver's
    // waits on the connection end.
    void Cut();

private:
    void Run();
    bool AcceptDriver();
    int TakeDriver();
    void Pump();
    void CloseDriver();
    void KeepRoute(const std::optional<tdswire::Route>& route);
    void EndDriverLeg(int driver);

    ServerChannel channel_;
    std::u16string loginServerName_;
    std::shared_ptr<SecretBytes> password_;
    SteadyClock::time_point acceptDeadline_;
    UniqueFd listener_;
    UniqueFd wake_; // an eventfd: the destructor's stop
    int port_ = 0;
    std::mutex mu_; // guards driver_ against Cut, route_ against RoutedTo
    int driver_ = -1;
    std::optional<tdswire::Route> route_;
    std::thread thread_;
};
