#pragma once
// TDS packets over a byte transport (the socket, or TLS over it).
#include <memory>
#include <string>
#include <string_view>

#include "bytes.h"

namespace tds {

// The peer went away (EOF or a socket error).
struct ConnectionClosed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Reads up to n bytes; 0 means the peer closed.
    virtual size_t readSome(char* buf, size_t n) = 0;
    virtual void writeAll(const char* buf, size_t n) = 0;
    // Whether input is waiting (buffered, or readable on the socket).
    virtual bool inputReady() = 0;
};

class SocketTransport : public Transport {
public:
    explicit SocketTransport(int fd) : fd_(fd) {}
    size_t readSome(char* buf, size_t n) override;
    void writeAll(const char* buf, size_t n) override;
    bool inputReady() override;
    int fd() const { return fd_; }

private:
    int fd_;
};

enum PacketType : uint8_t {
    kSqlBatch = 1,
    kRpc = 3,
    kReply = 4,
    kAttention = 6,
    kBulkLoad = 7,
    kTransactionManager = 14,
    kLogin7 = 16,
    kSspi = 17,
    kPrelogin = 18,
};

struct Message {
    uint8_t type = 0;
    uint8_t status = 0;
    Bytes payload;
};

class PacketStream {
public:
    explicit PacketStream(std::unique_ptr<Transport> transport) : t_(std::move(transport)) {}

    Transport& transport() { return *t_; }
    void setTransport(std::unique_ptr<Transport> t) { t_ = std::move(t); }

    // Reads one whole message; false when the peer closed between messages.
    bool readMessage(Message& m);
    // Reads exactly one packet (used during the TLS handshake).
    bool readPacket(Message& m, bool& last);

    void setPacketSize(size_t n) { packetSize_ = n; }
    size_t packetSize() const { return packetSize_; }
    void setSpid(uint16_t spid) { spid_ = spid; }

    // Reply under construction: tokens are appended to out().
    Bytes& out() { return out_; }
    // Sends every full packet of out() when enough has gathered, so that
    // rows go out in packet-sized writes rather than one write per row.
    void flushIfLarge()
    {
        if (out_.size() >= flushThreshold()) sendFull();
    }
    // The first packet of a reply goes out alone, so that the client has its
    // first rows at once; each write after it doubles, up to 16 packets.
    size_t flushThreshold() const { return (packetSize_ - 8) << batchShift_; }
    // Sends everything gathered, the last packet without EOM (before a drop).
    void sendAll();
    // Sends the rest of out() as the last packet of the message.
    void endMessage(uint8_t type = kReply);
    // Checks, without blocking, whether the client sent an attention.
    // Any other packet mid-reply is a protocol error.
    bool attentionArrived();
    void clearAttention() { attention_ = false; }
    // Bytes of payload the socket took for the current message.
    uint64_t sentPayload() const { return sent_; }
    // Every byte sent from now on is also appended to *tap (none: stop).
    void setTap(std::string* tap) { tap_ = tap; }
    // Sends bytes that are already whole packets.
    void sendRaw(std::string_view packets);

private:
    void sendFull();
    void packetize(uint8_t type, bool all);
    void emitPacket(uint8_t type, uint8_t status, const char* data, size_t n, Bytes& wire);
    void readExact(char* buf, size_t n);

    std::unique_ptr<Transport> t_;
    size_t packetSize_ = 4096;
    uint16_t spid_ = 0;
    uint8_t packetId_ = 1;
    Bytes out_;
    Bytes wire_;
    uint64_t sent_ = 0;
    unsigned batchShift_ = 0; // log2 of the packets of the next write
    bool attention_ = false;
    std::string* tap_ = nullptr;
};

} // namespace tds
