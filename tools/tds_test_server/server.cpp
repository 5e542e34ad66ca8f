// What every session shares: the request log, the reply recorder, the databases.
#include "server.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include <strings.h>

namespace tds {

bool RequestLog::open(const std::string& path)
{
    f_.reset(std::fopen(path.c_str(), "a"));
    return f_ != nullptr;
}

void RequestLog::line(int spid, const std::string& what, const std::string& text)
{
    // Without an opened file every call does nothing.
    if (!f_) return;
    std::string l = std::to_string(spid) + " " + what;
    if (!text.empty()) {
        l += ' ';
        // One request per line: line breaks inside the SQL are escaped.
        for (char c : text) {
            if (c == '\n')
                l += "\\n";
            else if (c == '\r')
                l += "\\r";
            else if (c == '\\')
                l += "\\\\";
            else
                l += c;
        }
    }
    l += '\n';
    // The line is built before the lock is taken, so threads wait only for the write.
    std::lock_guard<std::mutex> lock(mu_);
    std::fwrite(l.data(), 1, l.size(), f_.get());
    std::fflush(f_.get());
}

namespace {
constexpr char kRecordingMagic[] = "tds_test_server replies 1\n";

void putSize(std::string& out, uint64_t n)
{
    // Writes eight bytes, lowest first, whatever the machine's own order: 258 becomes 02 01 and
    // six zeros.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
}
} // namespace

bool ReplyRecorder::open(const std::string& path)
{
    // An existing file is emptied, and the header is flushed at once so that a failed write shows
    // here.
    f_.reset(std::fopen(path.c_str(), "wb"));
    return f_ && std::fputs(kRecordingMagic, f_.get()) >= 0 && std::fflush(f_.get()) == 0;
}

// The file must have been opened. One lock covers both writes, which keeps the records of
// different sessions from mixing.
void ReplyRecorder::add(const std::string& sql, const std::string& reply)
{
    std::string rec;
    putSize(rec, sql.size());
    rec += sql;
    putSize(rec, reply.size());
    std::lock_guard<std::mutex> lock(mu_);
    std::fwrite(rec.data(), 1, rec.size(), f_.get());
    std::fwrite(reply.data(), 1, reply.size(), f_.get());
    std::fflush(f_.get());
}

bool loadRecording(const std::string& path, std::map<std::string, std::string>& replies)
{
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string_view magic = kRecordingMagic;
    // A file that can't be opened leaves the stream failed but not at its end.
    if (!in.good() && !in.eof()) return false;
    if (data.compare(0, magic.size(), magic) != 0) return false;
    size_t at = magic.size();
    auto getSize = [&](uint64_t& n) {
        // The position never passes the end, so the subtraction can't wrap.
        if (data.size() - at < 8) return false;
        n = 0;
        for (int i = 0; i < 8; ++i)
            n |= static_cast<uint64_t>(static_cast<uint8_t>(data[at + static_cast<size_t>(i)])) << (8 * i);
        at += 8;
        // Accepts a size only if that many bytes remain, so the caller can cut them out whole.
        return n <= data.size() - at;
    };
    while (at < data.size()) {
        uint64_t n = 0;
        // A record cut short makes the load fail, though the map keeps those read before it.
        if (!getSize(n)) return false;
        std::string sql = data.substr(at, n);
        at += n;
        if (!getSize(n)) return false;
        replies[sql] = data.substr(at, n);
        at += n;
    }
    return true;
}

// Ignores the case of the name. The pointer leads into the vector and holds only until databases
// is changed.
const DatabaseEntry* ServerConfig::findDatabase(const std::string& name) const
{
    for (const auto& d : databases)
        if (strcasecmp(d.name.c_str(), name.c_str()) == 0) return &d;
    return nullptr;
}

} // namespace tds
