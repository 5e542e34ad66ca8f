/*
 * Frames messages into packets with an 8-byte header and moves them over a transport, here a plain
 * socket. Incoming packets are appended to one payload until a header has the end-of-message bit.
 * Outgoing tokens gather in out_, are cut into packets in wire_, and are written in batches that
 * grow during a reply. endMessage() must close each reply, since it sends the final packet and
 * resets the per-message counters.
 */
#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tds {

namespace {
constexpr size_t kMaxMessage = 256u << 20; // a request larger than this is refused
constexpr unsigned kMaxBatchShift = 4;     // writes of 16 packets at most
} // namespace

size_t SocketTransport::readSome(char* buf, size_t n)
{
    for (;;) {
        ssize_t r = ::recv(fd_, buf, n, 0);
        if (r >= 0) return static_cast<size_t>(r);
        if (errno == EINTR) continue;
        throw ConnectionClosed("receive failed");
    }
}

void SocketTransport::writeAll(const char* buf, size_t n)
{
    while (n > 0) {
        ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw ConnectionClosed("send failed");
        }
        // send() may take only part of the buffer, so the loop goes on from the first unsent byte.
        buf += r;
        n -= static_cast<size_t>(r);
    }
}

bool SocketTransport::inputReady()
{
    // The zero timeout makes poll return at once. Hangup and error count as ready, so that the
    // next read reports them.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

void PacketStream::readExact(char* buf, size_t n)
{
    while (n > 0) {
        size_t r = t_->readSome(buf, n);
        if (r == 0) throw ConnectionClosed("peer closed mid-packet");
        buf += r;
        n -= r;
    }
}

// Appends to m.payload, so the caller clears it before a new message. False means the peer closed
// before any header byte; a close later in the packet throws.
bool PacketStream::readPacket(Message& m, bool& last)
{
    char h[8];
    size_t got = t_->readSome(h, 8);
    if (got == 0) return false;
    if (got < 8) readExact(h + got, 8 - got);
    // The length is big-endian and includes the header: bytes 01 00 give 256, so 248 payload bytes
    // follow.
    size_t len = (static_cast<uint8_t>(h[2]) << 8) | static_cast<uint8_t>(h[3]);
    if (len < 8) throw ProtocolError("packet length below header size");
    m.type = static_cast<uint8_t>(h[0]);
    m.status = static_cast<uint8_t>(h[1]);
    last = (m.status & 0x01) != 0;
    size_t at = m.payload.size();
    // The limit covers the payload gathered so far plus this packet, and is checked before the
    // buffer grows.
    if (at + len - 8 > kMaxMessage) throw ProtocolError("request too large");
    m.payload.resize(at + len - 8);
    readExact(m.payload.data() + at, len - 8);
    return true;
}

bool PacketStream::readMessage(Message& m)
{
    m.payload.clear();
    bool last = false;
    if (!readPacket(m, last)) return false;
    uint8_t type = m.type;
    while (!last) {
        if (!readPacket(m, last)) throw ConnectionClosed("peer closed mid-message");
        // The caller gets true with m.type set to kAttention, so it must look at the type before
        // using the payload.
        if (m.type == kAttention) {
            // A cancel in the middle of a request: the request is dropped.
            m.payload.clear();
            return true;
        }
        if (m.type != type) throw ProtocolError("packet type changed inside a message");
    }
    return true;
}

void PacketStream::emitPacket(uint8_t type, uint8_t status, const char* data, size_t n, Bytes& wire)
{
    putU8(wire, type);
    putU8(wire, status);
    putU16BE(wire, static_cast<uint16_t>(n + 8));
    putU16BE(wire, spid_);
    putU8(wire, packetId_++);
    putU8(wire, 0);
    wire.append(data, n);
}

void PacketStream::packetize(uint8_t type, bool all)
{
    size_t payload = packetSize_ - 8;
    size_t off = 0;
    wire_.clear();
    // Without `all`, at least one byte stays back: the last packet carries EOM.
    while (out_.size() - off > payload) {
        emitPacket(type, 0, out_.data() + off, payload, wire_);
        off += payload;
    }
    if (all) {
        // With out_ empty this still sends a bare header, which ends the message.
        emitPacket(type, 0x01, out_.data() + off, out_.size() - off, wire_);
        off = out_.size();
    }
    out_.erase(0, off);
    if (tap_) tap_->append(wire_.data(), wire_.size());
    t_->writeAll(wire_.data(), wire_.size());
    sent_ += off; // counted once the socket took them
    if (off > 0 && batchShift_ < kMaxBatchShift) ++batchShift_;
}

void PacketStream::sendFull() { packetize(kReply, false); }

void PacketStream::sendAll()
{
    // Everything, the last packet without EOM: the connection drops next.
    sendFull();
    // At most one packet's payload is left after sendFull().
    if (!out_.empty()) {
        wire_.clear();
        emitPacket(kReply, 0, out_.data(), out_.size(), wire_);
        const size_t n = out_.size();
        out_.clear();
        if (tap_) tap_->append(wire_.data(), wire_.size());
        t_->writeAll(wire_.data(), wire_.size());
        sent_ += n;
    }
}

void PacketStream::endMessage(uint8_t type)
{
    packetize(type, true);
    packetId_ = 1;
    sent_ = 0;
    batchShift_ = 0;
}

void PacketStream::sendRaw(std::string_view packets)
{
    constexpr size_t kChunk = 1 << 20;
    for (size_t at = 0; at < packets.size(); at += kChunk)
        t_->writeAll(packets.data() + at, std::min(kChunk, packets.size() - at));
}

bool PacketStream::attentionArrived()
{
    // The flag stays set until clearAttention(), because the packet has already been consumed from
    // the transport.
    if (attention_) return true;
    if (!t_->inputReady()) return false;
    Message m;
    bool last = false;
    if (!readPacket(m, last)) throw ConnectionClosed("peer closed during a reply");
    if (m.type != kAttention) throw ProtocolError("request sent while a reply was running");
    attention_ = true;
    return true;
}

} // namespace tds
