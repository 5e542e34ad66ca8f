/*
 * Serves one client connection: it answers TDS messages and runs their SQL on SQLite. run() takes
 * the pre-login and login, then loops over requests; batches and RPCs both reach SQLite through
 * runText, runStatement and runSqlite, and streamResult writes the rows. Replies are appended to
 * the buffer ps_.out(), and the latest DONE token is held back in pending_ until it is known
 * whether more follows. SQL errors, cancels and deliberate connection failures travel as
 * exceptions: the request handlers turn the first two into reply tokens, and run() ends the
 * session on the last.
 */
#include "session.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "params.h"
#include "tls.h"
#include "tokens.h"

namespace tds {

namespace {

// The client cancelled (attention); the reply ends with DONE + ATTN.
struct Cancelled {};
// --fail-after-rows was reached: the connection goes without a goodbye.
struct DropConnection {};

// Values for the current-command field of a DONE token. commandOf picks insert, update or delete
// from the statement's keyword, streamResult uses the select value, and 0 marks a statement that
// reports no row count.
constexpr uint16_t kCmdSelect = 0xC1, kCmdInsert = 0xC3, kCmdDelete = 0xC4, kCmdUpdate = 0xC5;

std::string lower(std::string s)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of UTF-8 text have where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Identifier text without [] or "" quotes.
std::string unquote(const Token& t)
{
    // Drops the first and last character, so [my table] becomes my table. The length test keeps
    // size() - 2 from wrapping around on a shorter token.
    if (t.type == Token::Quoted && t.text.size() >= 2) return std::string(t.text.substr(1, t.text.size() - 2));
    return std::string(t.text);
}

// Tells whether a name could stand in SQL without quotes. Bytes from 0x80 up count as letters, so
// UTF-8 names pass without being decoded; a digit, $ or @ is accepted only after the first
// character.
bool plainIdentifier(std::string_view s)
{
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_' || s[0] == '#' ||
                       static_cast<unsigned char>(s[0]) >= 0x80))
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || c == '_' || c == '#' || c == '$' || c == '@' || u >= 0x80;
    });
}

// SQL Server calls an expression without an alias "": SQLite names it by its text.
std::string columnName(sqlite3_stmt* st, int i, std::string_view source)
{
    // SQLite returns a null pointer here when it runs out of memory, and std::string must not be
    // built from one.
    const char* name = sqlite3_column_name(st, i);
    std::string n = name ? name : "";
    // SELECT NULL gives a column that SQLite names NULL, which looks like an identifier although
    // nobody wrote an alias. These words therefore do not count as names unless the column comes
    // from a table.
    static const std::set<std::string> literals = {"NULL",         "TRUE",        "FALSE", "CURRENT_TIMESTAMP",
                                                   "CURRENT_DATE", "CURRENT_TIME"};
    std::string upper = n;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A column read straight from a table has an origin name and keeps its own name. An expression
    // such as count(*) has none and fails the identifier test, so it goes on to the search below.
    if (sqlite3_column_origin_name(st, i) || (plainIdentifier(n) && !literals.count(upper))) return n;
    // An alias with blanks or signs is no plain identifier, but the statement must then contain it
    // in brackets or quotes. With count(*) AS [Total Sum] the text holds [Total Sum] and the name
    // stays; a bare count(*) is found in neither form and becomes empty.
    std::string bracketed = "[" + n + "]", quoted = "\"" + n + "\"";
    if (source.find(bracketed) != std::string_view::npos || source.find(quoted) != std::string_view::npos) return n;
    return "";
}

// First word of the translated SQL decides the DONE row count.
uint16_t commandOf(const std::string& keyword)
{
    // The comparison is exact, so the keyword must arrive in upper case. A result of 0 makes
    // runSqlite send a DONE without a row count and leave lastRowCount_ as it was.
    if (keyword == "INSERT" || keyword == "REPLACE") return kCmdInsert;
    if (keyword == "UPDATE") return kCmdUpdate;
    if (keyword == "DELETE" || keyword == "TRUNCATE") return kCmdDelete;
    return 0;
}

// An RPC's parameters as procedure arguments: text, or none for NULL.
std::vector<ProcArg> rpcArguments(const std::vector<ParamValue>& params)
{
    std::vector<ProcArg> args;
    for (const auto& p : params) {
        // Stays empty for SQLITE_NULL, so that a procedure can tell NULL from an empty string.
        std::optional<std::string> value;
        if (p.type == SQLITE_INTEGER)
            value = std::to_string(p.i);
        else if (p.type == SQLITE_FLOAT)
            value = std::to_string(p.d);
        else if (p.type != SQLITE_NULL)
            value = p.bytes;
        args.emplace_back(p.name, std::move(value));
    }
    return args;
}

// As --fail-how names it.
const char* failHowName(FailHow how)
{
    switch (how) {
    case FailHow::Reset: return "reset";
    case FailHow::BadPacket: return "bad-packet";
    case FailHow::BadLength: return "bad-length";
    default: return "drop";
    }
}

std::string versionText()
{
    return std::string("Microsoft SQL Server compatible test server (Velmora) on SQLite ") + sqlite3_libversion();
}

} // namespace

// The atomic counter gives sessions on different threads their numbers without a lock, starting at
// 51. The descriptor goes to the transport and is also kept in fd_, because the TLS switch, the
// queue check and the forced disconnects work on the socket itself.
Session::Session(ServerConfig& config, int fd)
    : cfg_(config), fd_(fd), spid_(static_cast<uint16_t>(config.nextSpid++)), ps_(std::make_unique<SocketTransport>(fd))
{
    ps_.setSpid(spid_);
}

Session::~Session() = default;

void Session::run()
{
    // Exceptions that end the connection stop here. A closed connection and DropConnection pass in
    // silence, the latter because its throwers have already logged the reason; protocol and TLS
    // errors are logged as DROP.
    try {
        if (cfg_.strict) {
            // In strict mode TLS starts before the first TDS byte. Setting the mode to Session
            // keeps login() from switching encryption off again after the login packet.
            tlsMode_ = TlsMode::Session;
            cfg_.log.line(spid_, "TLS", startStrictTls(ps_, *cfg_.tls, fd_) + ", strict");
        }
        Message m;
        if (!ps_.readMessage(m)) return;
        // The pre-login is optional: a client may open with the login record at once. After a
        // pre-login, the next message has to be the login.
        if (m.type == kPrelogin) {
            if (!prelogin(m)) return;
            if (!ps_.readMessage(m)) return;
        }
        if (m.type != kLogin7 || !login(m)) return;
        while (ps_.readMessage(m)) {
            switch (m.type) {
            case kSqlBatch: batch(m); break;
            case kRpc: rpc(m); break;
            // An attention read here met no running request, for example because the reply was
            // finished before the cancel came in. It still gets its DONE with the attention flag,
            // since the client waits for one.
            case kAttention: answerAttention(); break;
            case kTransactionManager: transaction(m); break;
            default: cfg_.log.line(spid_, "DROP", "unexpected packet type " + std::to_string(m.type)); return;
            }
        }
    } catch (const ConnectionClosed&) {
    } catch (const DropConnection&) {
    } catch (const ProtocolError& e) {
        cfg_.log.line(spid_, "DROP", e.what());
    } catch (const TlsError& e) {
        cfg_.log.line(spid_, "DROP", e.what());
    }
}

// Reads the client's option table, whose five-byte entries (type, offset, length) end with 0xFF,
// answers with a table of the same form, and then starts TLS when both sides agreed on it. Only
// the encryption option affects the answer.
bool Session::prelogin(Message& m)
{
    Reader r(m.payload);
    // -1 means that the client sent no encryption option, which is treated below like "not
    // supported".
    int clientEncryption = -1;
    for (;;) {
        uint8_t type = r.u8();
        if (type == 0xFF) break;
        uint16_t off = static_cast<uint16_t>((r.u8() << 8) | r.u8());
        uint16_t len = static_cast<uint16_t>((r.u8() << 8) | r.u8());
        // Offsets count from the start of the payload and come from the client, so the range is
        // checked before the payload is indexed with them.
        if (size_t(off) + len > m.payload.size()) throw ProtocolError("pre-login option outside the packet");
        if (type == 1 && len >= 1) clientEncryption = static_cast<uint8_t>(m.payload[off]);
    }
    // What SQL Server answers: without a certificate, "not supported";
    // with one, on when the client wants it (or requires it), else login only.
    enum { kOff = 0, kOn = 1, kNotSup = 2, kReq = 3 };
    // Without a TLS context the answer stays 2. With one, a client value of 0 gives 0, 1 and 3
    // give 1, and 2 or a missing option gives 2.
    int answer = kNotSup;
    if (cfg_.tls) {
        if (clientEncryption == kNotSup || clientEncryption < 0)
            answer = kNotSup;
        else if (clientEncryption == kOff)
            answer = kOff;
        else
            answer = kOn;
    }
    cfg_.log.line(spid_, "PRELOGIN",
                  "encryption client=" + std::to_string(clientEncryption) + " server=" + std::to_string(answer));
    Bytes& o = ps_.out();
    // The order here fixes both the table entries and the data behind them. The version string is
    // built with an explicit length because it contains NUL bytes, at which a conversion from a
    // plain literal would stop.
    const struct {
        uint8_t type;
        std::string data;
    } opts[] = {
        {0, std::string("\x10\x00\x03\xE8\x00\x00", 6)}, // version 16.0.1000
        {1, std::string(1, static_cast<char>(answer))},
        {2, std::string(1, '\0')}, // instance: matched
        {3, std::string()},        // thread id
        {4, std::string(1, '\0')}, // MARS off
    };
    // Five entries of 5 bytes and the end mark make 26, so the version data starts at offset 26,
    // encryption at 32 and instance at 33. The thread id is empty, so it and the MARS option both
    // get offset 34.
    size_t headerLen = std::size(opts) * 5 + 1;
    size_t offset = headerLen;
    for (const auto& op : opts) {
        putU8(o, op.type);
        putU16BE(o, static_cast<uint16_t>(offset));
        putU16BE(o, static_cast<uint16_t>(op.data.size()));
        offset += op.data.size();
    }
    putU8(o, 0xFF);
    for (const auto& op : opts) o.append(op.data);
    ps_.endMessage(kReply);
    // The handshake comes after endMessage because the client learns from this reply that it
    // should begin one. A strict session already runs inside TLS and must not start it a second
    // time.
    if (!cfg_.strict && (answer == kOn || answer == kOff)) {
        tlsMode_ = answer == kOn ? TlsMode::Session : TlsMode::LoginOnly;
        std::string how = startTls(ps_, *cfg_.tls, fd_);
        cfg_.log.line(spid_, "TLS", how + (tlsMode_ == TlsMode::Session ? ", whole session" : ", login packet only"));
    }
    return true;
}

namespace {

// What a LOGIN7 record says that the server uses.
struct LoginRecord {
    uint32_t version = 0;
    // The size the client asks for; 0 leaves the choice to acceptLogin.
    uint32_t packetSize = 0;
    std::string host, user, password, app, server, database;
};

LoginRecord readLogin7(std::string_view p)
{
    Reader r(p);
    uint32_t length = r.u32();
    // The parts read below take 72 bytes: 12 for the first three numbers, 24 skipped, 20 for five
    // fields, 4 for the extension and 12 for the last three fields. The minimum of 94 covers them,
    // so only the text the fields point to needs its own check.
    if (length > p.size() || length < 94) throw ProtocolError("short login record");
    LoginRecord l;
    l.version = r.u32();
    l.packetSize = r.u32();
    r.skip(4 + 4 + 4 + 4 + 4 + 4); // prog version, pid, connection id, flags, time zone, lcid
    // Reads the next offset and length pair and fetches its text. The offset is in bytes from the
    // start of the record, the length in UTF-16 units, hence the doubling. Each call moves the
    // reader on, so the calls must follow the order of the record.
    auto field = [&](bool password = false) {
        uint16_t off = r.u16();
        uint16_t len = r.u16();
        if (size_t(off) + size_t(len) * 2 > p.size()) throw ProtocolError("login field outside the record");
        std::string raw(p.substr(off, size_t(len) * 2));
        if (password)
            for (auto& ch : raw) {
                // LOGIN7 passwords have the halves of each byte swapped and are then XORed with
                // 0xA5; this undoes both in reverse order. The letter a (0x61) arrives as 0xB3:
                // XOR gives 0x16, and the swap gives 0x61.
                auto b = static_cast<uint8_t>(static_cast<uint8_t>(ch) ^ 0xA5);
                ch = static_cast<char>(((b << 4) | (b >> 4)) & 0xFF);
            }
        return fromUtf16(raw);
    };
    l.host = field();
    l.user = field();
    l.password = field(true);
    l.app = field();
    l.server = field();
    r.skip(4); // extension
    // The text of this field and the next is thrown away; the calls are needed to step over their
    // entries and reach the database name.
    field();   // client library name
    field();   // language
    l.database = field();
    return l;
}

// The TDS version to speak, 0 for one before 7.2. TDS 7.2 framing (8-byte
// row counts, 4-byte user types) is what we write.
uint32_t knownTdsVersion(uint32_t version)
{
    static const uint32_t known[] = {0x72090002, 0x730A0003, 0x730B0003, 0x74000004};
    // The number with its bytes reversed, as clients differ in the order they send. 0x04000074
    // turns into 0x74000004, which is in the list; a value that is already in that form matches
    // through the second comparison.
    uint32_t be = ((version & 0xFF) << 24) | ((version & 0xFF00) << 8) | ((version >> 8) & 0xFF00) | (version >> 24);
    uint32_t v = 0;
    for (uint32_t k : known)
        if (k == be || k == version) v = k;
    // A version above the newest known one is answered with the newest, which leaves it to the
    // client to accept that. Whatever else is not in the list stays 0, and login() refuses it.
    if (!v && be > 0x74000004) v = 0x74000004;
    return v;
}

SqlError loginFailed(const std::string& user)
{
    // The initializer order is number, severity, state, message. putMessage takes the state before
    // the severity, so the two must not be copied across by position.
    return SqlError{18456, 14, 1, "Login failed for user '" + user + "'."};
}

} // namespace

// Sends the errors in the order given, then a DONE with the error flag. It returns false so that
// login() can return the call itself, upon which run() ends the session.
bool Session::refuseLogin(std::initializer_list<SqlError> errors)
{
    Bytes& o = ps_.out();
    for (const auto& e : errors) putMessage(o, true, e.number, e.state, e.severity, e.message, {}, 1);
    putDone(o, kDone, kDoneError, 0, 0);
    ps_.endMessage();
    return false;
}

void Session::acceptLogin(uint32_t packetSize)
{
    Bytes& o = ps_.out();
    // A request of 0 gives 4096, 100 is raised to 512 and 65536 is lowered to 32767.
    size_t size = packetSize == 0 ? 4096 : std::clamp<uint32_t>(packetSize, 512, 32767);
    putEnvChange(o, 1, database_, "master");
    putMessage(o, false, 5701, 2, 0, "Changed database context to '" + database_ + "'.", {}, 1);
    putEnvChangeCollation(o, defaultCollation());
    putEnvChange(o, 2, "us_english", "");
    putMessage(o, false, 5703, 1, 0, "Changed language setting to us_english.", {}, 1);
    putLoginAck(o, tdsVersion_);
    putEnvChange(o, 4, std::to_string(size), std::to_string(ps_.packetSize()));
    // For a setting such as db2,1433 the client is told to go on to host db2 at port 1433. Without
    // a comma in the setting no routing token is sent.
    if (const auto comma = cfg_.routeTo.find(','); comma != std::string::npos)
        putEnvChangeRouting(o, static_cast<uint16_t>(std::stoi(cfg_.routeTo.substr(comma + 1))),
                            cfg_.routeTo.substr(0, comma));
    putDone(o, kDone, kDoneFinal, 0, 0);
    ps_.endMessage();
    // The new size takes effect only after the login reply has gone out. The client reads about
    // the change in that reply, so the reply itself still uses the old size.
    ps_.setPacketSize(size);
}

// Checks version, account and database in that order and sends one reply, either refuseLogin's or
// acceptLogin's. Nothing but the log is written before the outcome is known.
bool Session::login(const Message& m)
{
    LoginRecord l = readLogin7(m.payload);
    if (tlsMode_ == TlsMode::LoginOnly) stopTls(ps_, fd_); // the client asked to encrypt the login packet only
    tdsVersion_ = knownTdsVersion(l.version);
    cfg_.log.line(spid_, "LOGIN",
                  "user=" + l.user + " database=" + l.database + " app=" + l.app + " host=" + l.host +
                      " server=" + l.server);

    if (!tdsVersion_)
        return refuseLogin(
            {SqlError{18456, 14, 1, "Login failed for user '" + l.user + "'. This server speaks TDS 7.2 and later."}});
    auto account = cfg_.users.find(l.user);
    // An unknown user and a wrong password give the same message. The comparison is exact, so
    // upper and lower case matter in both.
    if (account == cfg_.users.end() || account->second != l.password) return refuseLogin({loginFailed(l.user)});
    if (l.database.empty()) l.database = "master";
    const DatabaseEntry* entry = cfg_.findDatabase(l.database);
    if (!entry)
        return refuseLogin(
            {SqlError{4060, 11, 1,
                      "Cannot open database \"" + l.database + "\" requested by the login. The login failed."},
             loginFailed(l.user)});
    // These fields are filled before openDatabase because that function registers the catalog with
    // the address of catalog_. The database name follows once the file has been opened.
    catalog_.config = &cfg_;
    catalog_.user = l.user;
    try {
        db_ = openDatabase(*entry);
    } catch (const SqlError& e) {
        return refuseLogin({e, loginFailed(l.user)});
    }
    // The name as configured, which later messages and the catalog then use, not the spelling the
    // client sent.
    database_ = entry->name;
    catalog_.database = database_;
    acceptLogin(l.packetSize);
    return true;
}

// SQLite calls this from inside a running statement, and a nonzero result interrupts that
// statement. The reason is left in cancelled_, which sqliteFailed reads to turn the interruption
// into Cancelled.
int Session::progress(void* self)
{
    auto* s = static_cast<Session*>(self);
    try {
        if (s->ps_.attentionArrived()) {
            s->cancelled_ = true;
            return 1;
        }
    } catch (...) {
        // No exception may pass through SQLite's C code, so a failure while looking for the
        // attention is stored in lost_ and raised later by answerCancel.
        s->cancelled_ = true;
        s->lost_ = true;
        return 1;
    }
    return 0;
}

// Closes a cancelled reply. The held DONE is discarded, since the one with the attention flag
// takes its place as the last token. The message itself is ended by the caller, finishRequest or
// rpc.
void Session::answerCancel()
{
    if (lost_) throw ConnectionClosed("client gone during a reply");
    pending_.reset();
    cfg_.log.line(spid_, "ATTENTION");
    putDone(ps_.out(), kDone, kDoneAttn, 0, 0);
}

void Session::answerAttention()
{
    cfg_.log.line(spid_, "ATTENTION");
    putDone(ps_.out(), kDone, kDoneAttn, 0, 0);
    ps_.endMessage();
}

// Skips ALL_HEADERS (TDS 7.2 and later put them before batches and RPCs).
static void skipAllHeaders(Reader& r, size_t payloadSize)
{
    if (payloadSize < 4) return;
    // A copy of the reader, so that looking at the length does not move r. The length counts its
    // own four bytes.
    Reader peek = r;
    uint32_t total = peek.u32();
    // A length that cannot be right means there are no headers, and r stays at the start. A short
    // batch that begins directly with SE in UTF-16 reads as 4522067, far more than its own size.
    if (total >= 4 && total <= payloadSize) r.skip(total);
}

// The frame around a batch or transaction request: it clears what the last request left, runs the
// body and makes sure the reply ends with a closing DONE. Other exceptions, such as a lost
// connection, pass through to run() without ending the message.
void Session::finishRequest(uint8_t doneToken, const std::function<void()>& body)
{
    pending_.reset();
    cancelled_ = false;
    try {
        body();
        // A DONE still held is the last one and goes out without the "more" flag. A body that held
        // none, such as a batch of SET options alone, gets a plain DONE, because the client needs
        // one to know the reply is over.
        if (pending_)
            flushPending(false);
        else
            putDone(ps_.out(), doneToken, kDoneFinal, 0, 0);
    } catch (const SqlError& e) {
        // The DONE of the statement before the failing one must precede the error, and it is
        // marked "more" because the error and another DONE follow.
        flushPending(true);
        sendError(e);
        putDone(ps_.out(), doneToken, kDoneError, 0, 0);
    } catch (const Cancelled&) {
        answerCancel();
    }
    ps_.clearAttention();
    ps_.endMessage();
}

void Session::batch(const Message& m)
{
    Reader r(m.payload);
    skipAllHeaders(r, m.payload.size());
    std::string sql = fromUtf16(r.bytes(r.left()));
    cfg_.log.line(spid_, "SQL", sql);
    // The whole text has to match the recorded statement. A match bypasses SQLite and
    // finishRequest, so session state such as the row count stays untouched.
    if (auto it = cfg_.replay.find(sql); it != cfg_.replay.end()) {
        // As fast as the socket takes them; a cancel is answered after them.
        ps_.sendRaw(it->second);
        return;
    }
    // stallHere() searches this text for stallOn.
    requestText_ = sql;
    std::string reply;
    // The tap collects the reply in the local string. add() is reached only when finishRequest
    // returns normally, so a reply cut short by a lost or dropped connection is not recorded.
    if (cfg_.recording) ps_.setTap(&reply);
    finishRequest(kDone, [&] { runText(sql, {}, Scope::Batch); });
    ps_.setTap(nullptr);
    if (cfg_.recording) cfg_.recorder.add(sql, reply);
}

void Session::transaction(const Message& m)
{
    Reader r(m.payload);
    skipAllHeaders(r, m.payload.size());
    uint16_t request = r.u16();
    cfg_.log.line(spid_, "TRANSACTION", std::to_string(request));
    Bytes& o = ps_.out();
    auto descriptor = [&](uint64_t d) {
        Bytes s;
        putU64(s, d);
        return s;
    };
    // Writes the ENVCHANGE for a transaction. The body is 11 bytes: type, a length byte, the
    // 8-byte descriptor and an empty value. A begin puts the descriptor first, as the new value;
    // an end puts it second, as the old one.
    auto envTran = [&](uint8_t type, bool begin) {
        putU8(o, kEnvChange);
        putU16(o, 1 + 1 + 8 + 1);
        putU8(o, type);
        if (begin) {
            putU8(o, 8), o.append(descriptor(++transactionId_)), putU8(o, 0);
        } else {
            putU8(o, 0), putU8(o, 8), o.append(descriptor(transactionId_));
        }
    };
    finishRequest(kDone, [&] {
        switch (request) {
        case 5: // begin
            // SQLite rejects a BEGIN inside a transaction, so it is sent only in autocommit mode.
            // The client gets a new descriptor either way.
            if (sqlite3_get_autocommit(db_->get())) db_->exec("BEGIN");
            envTran(8, true);
            break;
        case 7:   // commit
        case 8: { // rollback
            // Steps over the transaction name to reach the flags.
            r.bVarchar();
            uint8_t flags = r.atEnd() ? 0 : r.u8();
            if (!sqlite3_get_autocommit(db_->get())) db_->exec(request == 7 ? "COMMIT" : "ROLLBACK");
            // The end is reported before a following begin, because envTran(8, true) raises
            // transactionId_ and the old descriptor would be lost.
            envTran(request == 7 ? 9 : 10, false);
            if (flags & 0x01) { // and begin a new one
                db_->exec("BEGIN");
                envTran(8, true);
            }
            break;
        }
        default:
            throw SqlError{50000, 16, 1,
                           "Transaction manager request " + std::to_string(request) + " is not supported."};
        }
    });
}

// Works through the calls of one request. Each call is a name or number, option flags and
// parameters; callProcedure writes its part of the reply, and a single endMessage closes the
// whole. Broken framing raises ProtocolError and ends the session, while an unreadable parameter
// becomes an SQL error in the reply.
void Session::rpc(const Message& m)
{
    Reader r(m.payload);
    requestText_.clear(); // only batches are chosen by their text
    skipAllHeaders(r, m.payload.size());
    pending_.reset();
    cancelled_ = false;
    bool first = true;
    // Several calls may share one request, separated by a batch flag byte.
    while (!r.atEnd()) {
        if (!first) {
            uint8_t sep = r.u8();
            if (sep != 0x80 && sep != 0xFF && sep != 0xFE) throw ProtocolError("bad RPC separator");
            if (r.atEnd()) break;
        }
        first = false;
        std::string name;
        int procId = 0;
        uint16_t nameLen = r.u16();
        // 0xFFFF in place of a name length says that a procedure number follows.
        if (nameLen == 0xFFFF)
            procId = r.u16();
        else
            name = fromUtf16(r.bytes(size_t(nameLen) * 2));
        r.u16(); // option flags
        std::vector<ParamValue> params;
        std::optional<SqlError> badParam;
        try {
            while (!r.atEnd()) {
                // A separator value where a parameter would begin ends this call's parameters. The
                // byte is only looked at, not consumed, because the outer loop reads it before the
                // next call.
                auto peekByte = static_cast<uint8_t>(m.payload[r.pos()]);
                if (peekByte == 0x80 || peekByte == 0xFF || peekByte == 0xFE) break;
                params.push_back(readParam(r));
            }
        } catch (const SqlError& e) {
            badParam = e; // the rest of the request cannot be read
        }
        // The procedures a request may name by number instead.
        // clang-format off
        static const char* byId[] = {"", "sp_cursor", "sp_cursoropen", "sp_cursorprepare", "sp_cursorexecute",
                                     "sp_cursorprepexec", "sp_cursorunprepare", "sp_cursorfetch", "sp_cursoroption",
                                     "sp_cursorclose", "sp_executesql", "sp_prepare", "sp_execute", "sp_prepexec",
                                     "sp_prepexecrpc", "sp_unprepare"};
        // clang-format on
        if (procId > 0 && procId < 16) name = byId[procId];
        std::string proc = lower(name);
        // The prefixes are tried one after the other on what is left, so master.dbo.sp_prepare and
        // sys.sp_prepare both become sp_prepare, the form runProcedure compares with.
        for (const char* prefix : {"master..", "master.dbo.", "dbo.", "sys."})
            if (proc.rfind(prefix, 0) == 0) proc.erase(0, std::strlen(prefix));
        // After a bad parameter the start of the next call is unknown, so this call counts as the
        // last and its DONEPROC carries no "more" flag.
        bool last = r.atEnd() || badParam;
        // A cancel ends the whole request, calls after it included.
        if (!callProcedure(proc.empty() ? name : proc, params, badParam, last) || badParam) break;
    }
    ps_.clearAttention();
    ps_.endMessage();
}

namespace {

// Parameter k as text ("" when missing or NULL).
std::string paramText(const std::vector<ParamValue>& params, size_t k)
{
    if (k >= params.size() || params[k].type == SQLITE_NULL) return {};
    if (params[k].type == SQLITE_INTEGER) return std::to_string(params[k].i);
    return params[k].bytes;
}

// Parameter k as a prepared statement's handle (0 when it is none).
int handleOf(const std::vector<ParamValue>& params, size_t k)
{
    if (k >= params.size()) return 0;
    return params[k].type == SQLITE_INTEGER ? static_cast<int>(params[k].i) : 0;
}

// Values after the fixed arguments, for binding by name.
std::vector<ParamValue> valuesFrom(const std::vector<ParamValue>& params, size_t k)
{
    // The smaller of k and the size keeps the start inside the vector; a call with too few
    // parameters gives an empty list.
    return std::vector<ParamValue>(params.begin() + static_cast<long>(std::min(k, params.size())), params.end());
}

// The procedure and what it runs, for the request log.
std::string rpcLogText(const std::string& proc, const std::vector<ParamValue>& params)
{
    if (proc == "sp_executesql") return proc + " " + paramText(params, 0);
    // The statement is the third parameter here, after the handle and the parameter declarations;
    // runProcedure uses the same positions.
    if (proc == "sp_prepexec" || proc == "sp_prepare") return proc + " " + paramText(params, 2);
    if (proc == "sp_execute" || proc == "sp_unprepare") return proc + " " + std::to_string(handleOf(params, 0));
    return proc;
}

} // namespace

// Stores a statement under a new handle and returns it. With describe set, the statement first
// runs in metadata-only mode, and if that fails no handle is used up.
int Session::prepare(const std::string& sql, bool describe)
{
    if (describe) {
        // The driver asks for the result's columns before executing:
        // answer with the metadata alone, as SET FMTONLY ON would.
        struct Restore {
            // Puts fmtonly_ back when the block is left, also by an exception; otherwise a failed
            // describe would leave later statements without rows.
            bool& flag;
            bool saved;
            ~Restore() { flag = saved; }
        } restore{fmtonly_, fmtonly_};
        fmtonly_ = true;
        runText(sql, {}, Scope::Proc);
    }
    int h = nextHandle_++;
    // Only the text is kept. sp_execute sends it through runText again each time, so a handle is
    // not tied to the database that was open when it was made.
    prepared_[h] = Prepared{sql};
    return h;
}

// Returns the handle to report to the client, or -1 when there is none. Values for the statement
// start after the fixed arguments: index 2 for sp_executesql, 3 for sp_prepexec and 1 for
// sp_execute.
int Session::runProcedure(const std::string& proc, const std::vector<ParamValue>& params)
{
    if (proc == "sp_executesql") {
        runText(paramText(params, 0), valuesFrom(params, 2), Scope::Proc);
    } else if (proc == "sp_prepare") {
        return prepare(paramText(params, 2), true);
    } else if (proc == "sp_prepexec") {
        const std::string sql = paramText(params, 2);
        // No describe step is needed, because the run that follows sends the column metadata
        // itself.
        const int h = prepare(sql, false);
        runText(sql, valuesFrom(params, 3), Scope::Proc);
        return h;
    } else if (proc == "sp_execute") {
        auto it = prepared_.find(handleOf(params, 0));
        if (it == prepared_.end())
            throw SqlError{8179, 16, 2,
                           "Could not find prepared statement with handle " + std::to_string(handleOf(params, 0)) +
                               "."};
        runText(it->second.sql, valuesFrom(params, 1), Scope::Proc);
    } else if (proc == "sp_unprepare") {
        // Erasing a handle that does not exist does nothing, so the call succeeds in that case
        // too.
        prepared_.erase(handleOf(params, 0));
    } else if (!runCatalogProcedure(proc, rpcArguments(params), 1)) {
        throw SqlError{2812, 16, 62, "Could not find stored procedure '" + proc + "'."};
    }
    return -1;
}

// Runs one call and writes its closing tokens: the return status, the handle if there is one, then
// DONEPROC. An SQL error fails only this call and still returns true; a cancel returns false, so
// that rpc() stops.
bool Session::callProcedure(const std::string& proc, std::vector<ParamValue>& params,
                            const std::optional<SqlError>& badParam, bool last)
{
    cfg_.log.line(spid_, "RPC", rpcLogText(proc, params));
    uint16_t doneStatus = last ? kDoneFinal : kDoneMore;
    try {
        // Thrown here so that an unreadable parameter takes the same path as an error from the
        // procedure itself.
        if (badParam) throw *badParam;
        const int returnValueHandle = runProcedure(proc, params);
        flushPending(true);
        putReturnStatus(ps_.out(), 0);
        if (returnValueHandle >= 0)
            putReturnValueInt(ps_.out(), 0, params.empty() ? "" : params[0].name, returnValueHandle);
        putDone(ps_.out(), kDoneProc, doneStatus, 0, 0);
    } catch (const SqlError& e) {
        flushPending(true);
        sendError(e, proc);
        putReturnStatus(ps_.out(), 1);
        putDone(ps_.out(), kDoneProc, static_cast<uint16_t>(doneStatus | kDoneError), 0, 0);
    } catch (const Cancelled&) {
        answerCancel();
        return false;
    }
    pending_.reset();
    return true;
}

// Holds a statement's DONE instead of writing it, because its "more" flag depends on what comes
// next. For an UPDATE followed by a SELECT, the first DONE goes out marked "more" when the
// SELECT's columns are ready, and finishRequest sends the second one unmarked.
void Session::pendDone(uint8_t token, uint16_t status, uint64_t rows, uint16_t curCmd)
{
    flushPending(true);
    pending_ = PendingDone{token, status, rows, curCmd};
}

void Session::flushPending(bool more)
{
    if (!pending_) return;
    uint16_t st = pending_->status;
    if (more) st |= kDoneMore;
    putDone(ps_.out(), pending_->token, st, pending_->curCmd, pending_->rows);
    pending_.reset();
}

void Session::sendError(const SqlError& e, std::string_view proc)
{
    // Read back by @@ERROR in a later statement.
    lastError_ = e.number;
    sendMessage(e, true, proc);
}

void Session::sendMessage(const SqlError& m, bool error, std::string_view proc)
{
    cfg_.log.line(spid_, error ? "ERROR" : "INFO", error ? std::to_string(m.number) + " " + m.message : m.message);
    putMessage(ps_.out(), error, m.number, m.state, m.severity, m.message, proc, m.line);
}

// Evaluates a list of T-SQL expressions as one SELECT and returns the first row as text. NULL
// comes back as an empty string.
std::vector<std::string> Session::selectValues(const Statement& exprs, int line)
{
    std::string sql = "SELECT " + translate(exprs, [this](const std::string& n) { return sysVariable(n); });
    Stmt s;
    if (sqlite3_prepare_v3(db_->get(), sql.c_str(), -1, 0, s.out(), nullptr) != SQLITE_OK)
        throw sqliteError(db_->get(), sql, line);
    // At least one element, so that PRINT can take front() without a check.
    std::vector<std::string> values(static_cast<size_t>(std::max(sqlite3_column_count(s.get()), 1)));
    if (sqlite3_step(s.get()) == SQLITE_ROW)
        for (size_t i = 0; i < values.size(); ++i)
            if (auto* text = sqlite3_column_text(s.get(), static_cast<int>(i)))
                values[i] = reinterpret_cast<const char*>(text);
    return values;
}

// RAISERROR (message, severity, state), without arguments or options: up
// to severity 10 an informational message, above it an error 50000, which
// ends the batch as every error here does.
void Session::raiseError(const Statement& st)
{
    Statement args = st.rest();
    if (args.tokens.size() < 2 || args.tokens.front().text != "(" || args.tokens.back().text != ")")
        throw SqlError{102, 15, 1, "Incorrect syntax near 'RAISERROR'.", st.line};
    // Moves the source text on from the bracket to the first argument, so that it still begins
    // where the remaining tokens do.
    args.source.remove_prefix(args.tokens[1].offset - args.tokens[0].offset);
    args.tokens.erase(args.tokens.begin());
    args.tokens.pop_back();
    const std::vector<std::string> v = selectValues(args, st.line);
    if (v.size() != 3) throw SqlError{102, 15, 1, "Incorrect syntax near 'RAISERROR'.", st.line};
    // RAISERROR ('x', 16, 1) gives the values x, 16 and 1 and is thrown as an error. With 10 in
    // place of 16 it goes out as a message, and the batch carries on.
    SqlError m{50000, std::atoi(v[1].c_str()), std::atoi(v[2].c_str()), v[0], st.line};
    if (m.severity > 10) throw m;
    flushPending(true);
    sendMessage(m, false);
}

void Session::runText(const std::string& sql, const std::vector<ParamValue>& params, Scope scope)
{
    // Set by an IF whose condition is false; exactly the next statement is then passed over. An
    // SqlError leaves the loop, so the statements after a failing one do not run.
    bool skipNext = false;
    for (const auto& st : splitBatch(sql)) {
        if (skipNext) {
            skipNext = false;
            continue;
        }
        runStatement(st, params, scope, skipNext);
    }
}

// Handles the statements that SQLite does not know, such as SET, USE, IF, PRINT and EXEC, and
// passes the rest through translate() to runSqlite.
void Session::runStatement(const Statement& st, const std::vector<ParamValue>& params, Scope scope, bool& skipNext)
{
    const std::string kw = st.keyword();
    if (kw == "SET") {
        setOption(st);
        return;
    }
    if (kw == "USE") {
        if (st.tokens.size() < 2) throw SqlError{102, 15, 1, "Incorrect syntax near 'USE'.", st.line};
        useDatabase(unquote(st.tokens[1]));
        return;
    }
    if (kw == "IF") {
        skipNext = !evaluateCondition(st);
        return;
    }
    if (kw == "PRINT") {
        std::string msg = selectValues(st.rest(), st.line).front();
        flushPending(true);
        sendMessage({0, 0, 1, std::move(msg), st.line}, false);
        return;
    }
    if (kw == "RAISERROR") return raiseError(st);
    // The three sp_ names also work without EXEC. If execCatalogProcedure does not know the
    // procedure, an EXEC gets error 2812 below, while a bare name goes on to SQLite.
    if ((kw == "EXEC" || kw == "EXECUTE" || kw == "SP_TABLES" || kw == "SP_COLUMNS" || kw == "SP_HELP") &&
        execCatalogProcedure(st))
        return;
    if (kw == "EXEC" || kw == "EXECUTE") {
        std::string name = st.tokens.size() > 1 ? unquote(st.tokens[1]) : std::string();
        throw SqlError{2812, 16, 62, "Could not find stored procedure '" + name + "'.", st.line};
    }
    static const std::set<std::string> unsupported = {"DECLARE", "WAITFOR", "GRANT", "REVOKE", "WHILE"};
    if (unsupported.count(kw)) throw SqlError{50000, 16, 1, kw + " is not supported by this test server.", st.line};
    static const std::set<std::string> opensTransaction = {"SELECT", "INSERT", "UPDATE",   "DELETE", "CREATE",
                                                           "DROP",   "ALTER",  "TRUNCATE", "WITH"};
    // With IMPLICIT_TRANSACTIONS on, the first of these statements outside a transaction opens
    // one. The autocommit test keeps later ones from sending a second BEGIN.
    if (implicitTransactions_ && opensTransaction.count(kw) && sqlite3_get_autocommit(db_->get())) db_->exec("BEGIN");
    std::string sql = translate(st, [this](const std::string& n) { return sysVariable(n); });
    // kw and st.source come from the statement before translation: the first selects the command
    // of the DONE token, the second lets columnName look for quoted aliases.
    runSqlite(sql, st.line, params, scope, kw, st.source);
}

// Runs the text one SQLite statement at a time, as sqlite3_prepare_v3 compiles only the first and
// reports where the rest begins. The parameters are bound again for each.
void Session::runSqlite(const std::string& sql, int line, const std::vector<ParamValue>& params, Scope scope,
                        const std::string& keyword, std::string_view source)
{
    sqlite3* db = db_->get();
    const char* p = sql.c_str();
    const char* end = p + sql.size();
    // Inside a procedure a statement ends with DONEINPROC, since the DONEPROC of the call is still
    // to come.
    const uint8_t doneToken = scope == Scope::Batch ? kDone : kDoneInProc;
    while (p < end) {
        Stmt st;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v3(db, p, static_cast<int>(end - p), 0, st.out(), &tail);
        if (rc != SQLITE_OK) sqliteFailed(std::string_view(p, static_cast<size_t>(end - p)), line);
        // SQLite reads no further than a NUL character, so a NUL in the text
        // would come back as the tail again and again: step over it.
        if (tail == p && *p == '\0') ++tail;
        int linesBefore = static_cast<int>(std::count(p, tail ? tail : end, '\n'));
        p = tail ? tail : end;
        // Blanks or a comment alone compile to no statement.
        if (!st.get()) continue;
        bindParams(st.get(), params);
        int ncols = sqlite3_column_count(st.get());
        if (ncols == 0) {
            if (fmtonly_) continue;
            while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {}
            if (rc != SQLITE_DONE) sqliteFailed(sql, line);
            uint16_t cmd = commandOf(keyword);
            if (cmd) {
                // Read before another statement runs on this connection, since that could change
                // the count. With NOCOUNT on, the DONE token omits its count flag, but @@ROWCOUNT
                // still sees the value.
                lastRowCount_ = sqlite3_changes64(db);
                pendDone(doneToken, nocount_ ? 0 : kDoneCount, static_cast<uint64_t>(lastRowCount_), cmd);
            } else {
                pendDone(doneToken, 0, 0, 0);
            }
            line += linesBefore;
            continue;
        }
        streamResult(st.get(), ncols, source, line, doneToken);
        line += linesBefore;
    }
}

// Binds named values by name and the others by their order among the unnamed. A value the
// statement has no place for is skipped, which lets several statements share one list while each
// uses only part of it.
void Session::bindParams(sqlite3_stmt* st, const std::vector<ParamValue>& params)
{
    int positional = 0;
    for (const auto& v : params) {
        int idx = 0;
        if (!v.name.empty())
            idx = sqlite3_bind_parameter_index(st, v.name.c_str());
        else
            idx = ++positional;
        if (idx <= 0 || idx > sqlite3_bind_parameter_count(st)) continue;
        switch (v.type) {
        case SQLITE_INTEGER: sqlite3_bind_int64(st, idx, v.i); break;
        case SQLITE_FLOAT: sqlite3_bind_double(st, idx, v.d); break;
        case SQLITE_TEXT:
            // SQLITE_STATIC makes SQLite keep the pointer without copying, so params must outlive
            // the statement. It does: the caller owns the list, and runSqlite finalizes its
            // statement within the loop.
            sqlite3_bind_text(st, idx, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_STATIC);
            break;
        case SQLITE_BLOB:
            sqlite3_bind_blob(st, idx, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_STATIC);
            break;
        default: sqlite3_bind_null(st, idx);
        }
    }
}

namespace {

// One column of a result: how its values are encoded and what COLMETADATA says of it.
struct ResultColumn {
    ColumnEncoder enc;
    std::string name;
    uint16_t flags = 0x0001; // nullable
    std::string table;       // for the text pointer of text, ntext and image
};

// Nullability, identity and collation from the table a column comes from.
void describeOrigin(sqlite3* db, sqlite3_stmt* st, int i, ResultColumn& c)
{
    const char* table = sqlite3_column_table_name(st, i);
    const char* origin = sqlite3_column_origin_name(st, i);
    // An expression comes from no table and keeps the defaults, that is, nullable with no further
    // flags.
    if (!table || !origin) return;
    c.table = table;
    const char* dtype = nullptr;
    const char* coll = nullptr;
    int notNull = 0, pk = 0, autoinc = 0;
    if (sqlite3_table_column_metadata(db, sqlite3_column_database_name(st, i), table, origin, &dtype, &coll, &notNull,
                                      &pk, &autoinc) == SQLITE_OK) {
        if (coll) collationByName(coll, c.enc.type.collation);
        // This clears the nullable bit by setting all flags to 0, so it must come before the other
        // bits are added. A NOT NULL autoincrement column ends as 0x0018, a plain nullable one as
        // 0x0009.
        if (notNull) c.flags = 0;
        if (autoinc) c.flags |= 0x0010;
    }
    c.flags |= 0x0008; // updatable: unknown
}

// haveRow: the first row is stepped to, and gives a type to columns
// without a declared one. oldClient: TDS 7.2, which knows no DATE, TIME,
// DATETIME2 or DATETIMEOFFSET; SQL Server sends those to it as nvarchar text.
std::vector<ResultColumn> describeColumns(sqlite3* db, sqlite3_stmt* st, int ncols, bool haveRow, bool oldClient,
                                          std::string_view source)
{
    std::vector<ResultColumn> cols(static_cast<size_t>(ncols));
    for (int i = 0; i < ncols; ++i) {
        auto& c = cols[static_cast<size_t>(i)];
        auto& e = c.enc;
        const char* decl = sqlite3_column_decltype(st, i);
        bool typed = decl && typeFromDeclared(decl, e.type);
        // With neither a usable declaration nor a row to look at, the column gets the default
        // type.
        if (!typed) e.type = haveRow ? typeFromValue(cellFromValue(sqlite3_column_value(st, i))) : ColumnType{};
        // Follows the choice of type because it writes the table's collation into it.
        describeOrigin(db, st, i, c);
        if (oldClient && (e.type.kind == Kind::Date || e.type.kind == Kind::Time || e.type.kind == Kind::DateTime2 ||
                          e.type.kind == Kind::DateTimeOffset)) {
            e.type = ColumnType{};
            e.type.size = 34;
        }
        // Comes last among the type steps, so that the encoder is prepared for the type that is
        // really announced.
        prepareEncoder(e);
        c.name = columnName(st, i, source);
    }
    return cols;
}

void putColMetadata(Bytes& o, const std::vector<ResultColumn>& cols)
{
    putU8(o, kColMetadata);
    putU16(o, static_cast<uint16_t>(cols.size()));
    for (const auto& c : cols) {
        const auto& t = c.enc.type;
        putU32(o, 0); // user type
        putU16(o, c.flags);
        putTypeInfo(o, t);
        // The large text and image types carry the table name between type and column name: a
        // count of name parts, here 1, then the name.
        if (t.kind == Kind::Text || t.kind == Kind::NText || t.kind == Kind::Image) {
            putU8(o, 1);
            putUsVarchar(o, c.table);
        }
        putBVarchar(o, c.name);
    }
}

// ROW, or NBCROW (TDS 7.3B and later) when a value is NULL: a bitmap of the
// NULLs, then the other values alone.
void putRow(Bytes& o, std::vector<ResultColumn>& cols, const std::vector<Cell>& cells, bool nbc, uint32_t textSize)
{
    // A row without NULLs goes out as a plain ROW even to a client that knows NBCROW, as the
    // bitmap would only add bytes.
    const bool anyNull = std::any_of(cells.begin(), cells.end(), [](const Cell& c) { return isNull(c); });
    if (!(nbc && anyNull)) {
        putU8(o, kRow);
        for (size_t i = 0; i < cols.size(); ++i) putValue(o, cols[i].enc, cells[i], textSize);
        return;
    }
    putU8(o, kNbcRow);
    // An index and not a pointer, because the appends below can move the buffer.
    size_t bm = o.size();
    // One bit for each column, rounded up to whole bytes. Ten columns take 2 bytes, and a NULL in
    // column 9 (counted from 0) sets bit 1 of the second byte.
    o.append((cols.size() + 7) / 8, '\0');
    for (size_t i = 0; i < cols.size(); ++i) {
        if (isNull(cells[i]))
            o[bm + i / 8] |= static_cast<char>(1 << (i % 8));
        else
            putValue(o, cols[i].enc, cells[i], textSize);
    }
}

} // namespace

// Always throws, so callers need no return after it. The cancel flag is looked at first, because
// an interrupted statement also comes back from SQLite as an error.
void Session::sqliteFailed(std::string_view source, int line)
{
    if (cancelled_) throw Cancelled{};
    throw sqliteError(db_->get(), source, line);
}

void Session::checkStep(int rc, std::string_view source, int line)
{
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) sqliteFailed(source, line);
}

// Sends one result: column metadata, then rows until the statement ends, the ROWCOUNT limit is
// reached or something interrupts it. How many rows went out is logged once for each way of
// ending, and the DONE is held by pendDone.
void Session::streamResult(sqlite3_stmt* st, int ncols, std::string_view source, int line, uint8_t doneToken)
{
    // The first step comes before the metadata because columns without a declared type take theirs
    // from the first row. With FMTONLY nothing is executed, and the result consists of the
    // metadata alone.
    int rc = fmtonly_ ? SQLITE_DONE : sqlite3_step(st);
    checkStep(rc, source, line);
    std::vector<ResultColumn> cols =
        describeColumns(db_->get(), st, ncols, rc == SQLITE_ROW, tdsVersion_ < 0x730A0003, source);
    // Closes the previous statement in the stream; its DONE has to stand before this result's
    // metadata.
    flushPending(true);
    Bytes& o = ps_.out();
    putColMetadata(o, cols);

    uint64_t rows = 0;
    const bool nbc = tdsVersion_ >= 0x730B0003;
    std::vector<Cell> cells(static_cast<size_t>(ncols));
    const bool utf8 = db_->utf8();
    const auto send = [&] {
        // With a limit of 0 the connection fails after the metadata and before the first row.
        if (cfg_.failAfterRows == 0) dropAfterFlush();
        const bool stalls = stallHere();
        if (stalls && cfg_.stallAfterRows == 0) stall(0);
        while (rc == SQLITE_ROW) {
            // A limit of 0 means none. Breaking here leaves rc at SQLITE_ROW, which checkStep
            // accepts below.
            if (rowcountLimit_ > 0 && static_cast<int64_t>(rows) >= rowcountLimit_) break;
            size_t rowStart = o.size();
            for (int i = 0; i < ncols; ++i) cells[static_cast<size_t>(i)] = cellFromColumn(st, i, utf8);
            try {
                putRow(o, cols, cells, nbc, textSize_);
            } catch (SqlError& e) {
                // Takes the buffer back to the end of the last complete row, so that the error
                // token follows whole rows.
                o.resize(rowStart); // no half rows on the wire
                e.line = line;
                throw;
            }
            ++rows;
            noteRow();
            if (cfg_.failAfterRows > 0 && static_cast<long long>(rows) >= cfg_.failAfterRows) dropAfterFlush();
            if (stalls && cfg_.stallAfterRows > 0 && static_cast<long long>(rows) == cfg_.stallAfterRows) stall(rows);
            if (o.size() >= ps_.flushThreshold()) {
                ps_.flushIfLarge();
                // The attention is looked for only when the buffer has filled up, not for each
                // row. Between those points, progress() notices it during long steps.
                if (ps_.attentionArrived()) throw Cancelled{};
            }
            rc = sqlite3_step(st);
        }
        checkStep(rc, source, line);
    };
    // The row marks belong to a single result and are cleared before its first row.
    rowEnds_.clear();
    rowsWhole_ = 0;
    rowsLogged_ = false;
    try {
        send();
    } catch (const Cancelled&) {
        // After a cancel or a lost connection only the rows that have left the buffer count; what
        // is still in it may never be sent.
        logRows(rowsWhole(), "cancel");
        throw;
    } catch (const ConnectionClosed&) {
        logRows(rowsWhole(), "lost");
        throw;
    } catch (const SqlError&) {
        logRows(rows, "error"); // the rows before the failure go out with it
        throw;
    }
    logRows(rows, "end");
    lastRowCount_ = static_cast<int64_t>(rows);
    pendDone(doneToken, nocount_ ? 0 : kDoneCount, rows, kCmdSelect);
}

// Marks where the row ends in the whole payload stream. With 4000 bytes sent and 300 in the buffer
// the mark is 4300, and the row counts as whole once sentPayload() has reached that.
void Session::noteRow() { rowEnds_.push_back(ps_.sentPayload() + ps_.out().size()); }

uint64_t Session::rowsWhole()
{
    // The marks only grow, so looking at the front is enough. The total is kept in rowsWhole_, and
    // calling this again continues from there.
    while (!rowEnds_.empty() && rowEnds_.front() <= ps_.sentPayload()) {
        rowEnds_.pop_front();
        ++rowsWhole_;
    }
    return rowsWhole_;
}

void Session::logRows(uint64_t rows, const char* how)
{
    // A stall or a forced failure logs the count itself and then throws; the handlers in
    // streamResult must not add a second line.
    if (rowsLogged_) return;
    rowsLogged_ = true;
    cfg_.log.line(spid_, "SENT", std::to_string(rows) + " rows whole (" + how + ")");
}

void Session::drainSocket()
{
    // Waits for the socket's send queue to empty, at most 10,000 rounds of about a millisecond
    // each, so a client that has stopped reading cannot hold the session here for good.
    for (int waited = 0; waited < 10000; ++waited) {
        int unsent = 0;
        if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0 || unsent == 0) return;
        // With no events requested, poll serves as a one-millisecond pause that ends early when
        // the peer hangs up or the socket fails.
        pollfd p{fd_, 0, 0};
        if (::poll(&p, 1, 1) > 0 && (p.revents & (POLLHUP | POLLERR))) return;
    }
}

bool Session::stallHere() const
{
    if (cfg_.stallAfterRows < 0) return false;
    // An empty stallOn fits every request. Otherwise the text must occur somewhere in the batch
    // with the same case; RPCs clear requestText_ and so never match.
    return cfg_.stallOn.empty() || requestText_.find(cfg_.stallOn) != std::string::npos;
}

// Does not return: it ends in Cancelled, after which the session carries on, or in DropConnection,
// which closes it.
void Session::stall(uint64_t rows)
{
    // The rows so far reach the client (none before the first); then nothing.
    if (rows > 0) ps_.sendAll();
    drainSocket();
    // Logged before waiting, so the log shows the count while the reply is still stalled.
    logRows(rowsWhole(), "stall");
    cfg_.log.line(spid_, "STALL", std::to_string(rows) + " rows sent");
    if (cfg_.stallAnswersCancel) {
        while (!ps_.attentionArrived()) ::poll(nullptr, 0, 20);
        throw Cancelled{};
    }
    // Whatever comes is read and dropped, until the client goes.
    char sink[4096];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // Waits without a time limit. A signal interrupts poll or recv with EINTR, which does not
        // mean that the client has left.
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
        // Read straight from the socket, past ps_, since the bytes are not interpreted. A result
        // of 0 means that the client has closed its side.
        const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    cfg_.log.line(spid_, "DROP", "client left a stalled reply");
    throw DropConnection{};
}

// Sends what is buffered, makes the connection fail in the configured way and throws
// DropConnection. Drop and BadLength end with the same shutdown as BadPacket; only Reset leaves
// earlier.
void Session::dropAfterFlush()
{
    Bytes& o = ps_.out();
    if (cfg_.failHow == FailHow::BadLength) {
        // A ROW whose first value claims 65,534 bytes, of a column such as
        // nvarchar(10): more than any column but a large one holds.
        putU8(o, kRow);
        // A two-byte length of 65534 followed by only 16 bytes, so the row cannot be completed as
        // announced.
        putU16(o, 0xFFFE);
        o.append(16, 'x');
    }
    ps_.sendAll();
    drainSocket(); // a reset or a close would throw away what the client has not taken yet
    logRows(rowsWhole(), failHowName(cfg_.failHow));
    cfg_.log.line(spid_, "DROP", "fail-after-rows reached");
    if (cfg_.failHow == FailHow::Reset) {
        sockaddr reset{};
        reset.sa_family = AF_UNSPEC; // disconnects the socket with a reset
        ::connect(fd_, &reset, sizeof reset);
        throw DropConnection{};
    }
    if (cfg_.failHow == FailHow::BadPacket) {
        const char header[8] = {0x04, 0x01, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00}; // length 4 < 8
        // Written to the transport directly, because ps_ would put a correct header of its own
        // around it.
        ps_.transport().writeAll(header, sizeof header);
    }
    ::shutdown(fd_, SHUT_RDWR);
    throw DropConnection{};
}

// SET options taken without effect: drivers and tools send them when they connect.
static bool AcceptedSetOption(const std::string& name)
{
    // clang-format off
    static const std::set<std::string> accepted = {
        "ANSI_NULLS", "ANSI_NULL_DFLT_ON", "ANSI_NULL_DFLT_OFF", "ANSI_PADDING", "ANSI_WARNINGS",
        "ANSI_DEFAULTS", "QUOTED_IDENTIFIER", "CONCAT_NULL_YIELDS_NULL", "ARITHABORT", "ARITHIGNORE",
        "NUMERIC_ROUNDABORT", "CURSOR_CLOSE_ON_COMMIT", "XACT_ABORT", "DATEFORMAT", "DATEFIRST", "LANGUAGE",
        "LOCK_TIMEOUT", "DEADLOCK_PRIORITY", "TRANSACTION", "STATISTICS", "SHOWPLAN_ALL", "SHOWPLAN_TEXT",
        "SHOWPLAN_XML", "NOEXEC", "PARSEONLY", "CONTEXT_INFO", "QUERY_GOVERNOR_COST_LIMIT", "FORCEPLAN",
        "NO_BROWSETABLE", "IDENTITY_INSERT", "REMOTE_PROC_TRANSACTIONS", "FIPS_FLAGGER", "OFFSETS"
    };
    // clang-format on
    return accepted.count(name) != 0;
}

void Session::setOption(const Statement& st)
{
    const auto& t = st.tokens;
    if (t.size() < 2) throw SqlError{102, 15, 1, "Incorrect syntax near 'SET'.", st.line};
    // SET @x = 1 always fails like this, since DECLARE is not supported and no variable can exist.
    if (t[1].type == Token::Variable)
        throw SqlError{137, 15, 2, "Must declare the scalar variable \"" + std::string(t[1].text) + "\".", st.line};
    const std::string opt = t[1].upper;
    std::string value = t.size() > 2 ? t.back().upper : std::string();
    // Joins the tokens after the option name, because a sign is a token of its own: - and 5 become
    // -5. Text that is no number, or one too large for 64 bits, ends as a syntax error.
    auto number = [&]() -> int64_t {
        std::string digits;
        for (size_t k = 2; k < t.size(); ++k) digits += std::string(t[k].text);
        try {
            return std::stoll(digits);
        } catch (...) {
            throw SqlError{102, 15, 1, "Incorrect syntax near '" + opt + "'.", st.line};
        }
    };
    auto onOff = [&] {
        if (value != "ON" && value != "OFF")
            throw SqlError{102, 15, 1,
                           "Incorrect syntax near '" + (t.size() > 2 ? std::string(t.back().text) : opt) + "'.",
                           st.line};
        return value == "ON";
    };
    if (opt == "NOCOUNT")
        nocount_ = onOff();
    else if (opt == "FMTONLY")
        fmtonly_ = onOff();
    else if (opt == "IMPLICIT_TRANSACTIONS")
        implicitTransactions_ = onOff();
    else if (opt == "ROWCOUNT")
        rowcountLimit_ = number();
    else if (opt == "TEXTSIZE") {
        int64_t n = number();
        // 0 stands for no limit. Values of 0 or less and those from INT32_MAX up become 0, while
        // 100 stays 100; @@TEXTSIZE reports 0 as 2147483647.
        textSize_ = n > 0 && n < INT32_MAX ? static_cast<uint32_t>(n) : 0;
    } else {
        if (!AcceptedSetOption(opt))
            throw SqlError{195, 15, 1, "'" + std::string(t[1].text) + "' is not a recognized SET option.", st.line};
    }
}

void Session::useDatabase(const std::string& name)
{
    const DatabaseEntry* entry = cfg_.findDatabase(name);
    if (!entry)
        throw SqlError{911, 16, 1,
                       "Database '" + name + "' does not exist. Make sure that the name is entered correctly."};
    // Opened before anything in the session changes, so that a failure leaves the current database
    // in use.
    auto db = openDatabase(*entry);
    std::string old = database_;
    db_ = std::move(db);
    database_ = entry->name;
    catalog_.database = database_;
    flushPending(true);
    putEnvChange(ps_.out(), 1, database_, old);
    putMessage(ps_.out(), false, 5701, 1, 0, "Changed database context to '" + database_ + "'.", {}, 1);
}

// Opens a file and equips the connection for this session. Login and USE both come through here,
// so a cancel can interrupt statements after a change of database as well.
std::unique_ptr<SqliteDb> Session::openDatabase(const DatabaseEntry& entry)
{
    auto db = std::make_unique<SqliteDb>(entry.path);
    // SQLite calls progress() about every 20,000 steps of its virtual machine. It keeps the
    // pointer to this session, which therefore must not move while the database is open.
    sqlite3_progress_handler(db->get(), 20000, &Session::progress, this);
    registerCatalog(db->get(), &catalog_);
    return db;
}

namespace {

bool isPunctToken(const Token& t, std::string_view p) { return t.type == Token::Punct && t.text == p; }

// A procedure argument's value as written in a batch: a string, a number,
// NULL, or a bare word (taken as text, as T-SQL takes it).
std::optional<std::string> argumentValue(const Token& t)
{
    switch (t.type) {
    case Token::String:
    case Token::NString: {
        // Without the leading N, both kinds of string start with the quote.
        std::string_view q = t.text.substr(t.type == Token::NString ? 1 : 0);
        std::string out;
        // Runs between the outer quotes and turns each doubled quote into one, so 'O''Brien'
        // yields O'Brien and '' yields an empty string.
        for (size_t i = 1; i + 1 < q.size(); ++i) {
            out += q[i];
            if (q[i] == '\'' && q[i + 1] == '\'') ++i;
        }
        return out;
    }
    case Token::Quoted: return unquote(t);
    case Token::Word:
        // Only the bare word means NULL; the quoted string 'NULL' is ordinary text.
        if (t.upper == "NULL") return std::nullopt;
        return std::string(t.text);
    default: return std::string(t.text);
    }
}

} // namespace

// Parses the call's arguments and runs the procedure. It returns false, with nothing written, when
// there is no name or the procedure is unknown, and the caller then decides what to do.
bool Session::execCatalogProcedure(const Statement& st)
{
    const auto& t = st.tokens;
    size_t k = st.keyword() == "EXEC" || st.keyword() == "EXECUTE" ? 1 : 0;
    // [db.][owner.]name: only the name counts.
    size_t name = k;
    // In EXEC master..sp_tables the search starts at master (1), jumps over the first dot to 3,
    // and the inner loop passes the second dot to reach sp_tables at 4.
    while (name + 1 < t.size() && isPunctToken(t[name + 1], ".")) {
        name += 2;
        while (name < t.size() && isPunctToken(t[name], ".")) ++name;
    }
    if (name >= t.size()) return false;
    const std::string proc = lower(unquote(t[name]));
    std::vector<ProcArg> args;
    size_t i = name + 1;
    while (i < t.size()) {
        ProcArg a;
        // A variable is an argument's name only when = follows; otherwise its text is passed on as
        // the value.
        if (t[i].type == Token::Variable && i + 1 < t.size() && isPunctToken(t[i + 1], "=")) {
            a.first = std::string(t[i].text);
            i += 2;
        }
        if (i >= t.size()) throw SqlError{102, 15, 1, "Incorrect syntax near '='.", st.line};
        // a negative number comes as '-' and its digits
        if (isPunctToken(t[i], "-") && i + 1 < t.size() && t[i + 1].type == Token::Number) {
            a.second = "-" + std::string(t[i + 1].text);
            ++i;
        } else {
            a.second = argumentValue(t[i]);
        }
        ++i;
        // OUTPUT is accepted and ignored.
        if (i < t.size() && t[i].type == Token::Word && (t[i].upper == "OUTPUT" || t[i].upper == "OUT")) ++i;
        args.push_back(std::move(a));
        if (i < t.size()) {
            if (!isPunctToken(t[i], ","))
                throw SqlError{102, 15, 1, "Incorrect syntax near '" + std::string(t[i].text) + "'.", st.line};
            ++i;
        }
    }
    if (!runCatalogProcedure(proc, args, st.line)) return false;
    // A procedure in a batch ends with its return status and DONEPROC.
    flushPending(true);
    putReturnStatus(ps_.out(), 0);
    // Held like any other DONE, so it goes out marked "more" if the batch has further statements.
    pendDone(kDoneProc, 0, 0, 0);
    return true;
}

// Lets catalogProcedure turn the call into SELECT statements and runs them. A result of false
// means the name is not a catalog procedure; the two callers react differently to that.
bool Session::runCatalogProcedure(const std::string& proc, const std::vector<ProcArg>& args, int line)
{
    CatalogCall call;
    try {
        if (!catalogProcedure(proc, args, call)) return false;
    } catch (SqlError& e) {
        // catalogProcedure is not given the line, so it is added here before the error goes on.
        e.line = line;
        throw;
    }
    // Checked before the first SELECT runs, so a missing object gives an error and not an empty
    // result.
    if (!call.object.empty() && !tableExists(call.object))
        throw SqlError{15009, 16, 1,
                       "The object '" + call.object + "' does not exist in database '" + database_ +
                           "' or is invalid for this operation.",
                       line};
    // These values get no names, so bindParams assigns them by position, the same list for each
    // SELECT.
    std::vector<ParamValue> params;
    for (auto& v : call.params) {
        ParamValue p;
        if (v) {
            p.type = SQLITE_TEXT;
            p.bytes = *v;
        }
        params.push_back(std::move(p));
    }
    for (const std::string& sql : call.selects) runSqlite(sql, line, params, Scope::Proc, "SELECT", {});
    return true;
}

bool Session::tableExists(const std::string& name)
{
    Stmt s;
    // The quotes make this one SQLite name with a dot in it, not a table in a schema. The name to
    // look for is bound as a parameter, so quotes within it need no treatment.
    const char* sql = "SELECT 1 FROM \"INFORMATION_SCHEMA.TABLES\" WHERE TABLE_NAME = ?1";
    if (sqlite3_prepare_v3(db_->get(), sql, -1, 0, s.out(), nullptr) != SQLITE_OK)
        throw sqliteError(db_->get(), sql, 0);
    sqlite3_bind_text(s.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    return sqlite3_step(s.get()) == SQLITE_ROW;
}

bool Session::evaluateCondition(const Statement& st)
{
    std::string expr = translate(st.rest(), [this](const std::string& n) { return sysVariable(n); });
    // CASE sends a NULL condition to ELSE, so an unknown result counts as false, as IF treats it
    // in T-SQL.
    std::string sql = "SELECT CASE WHEN " + expr + " THEN 1 ELSE 0 END";
    Stmt s;
    if (sqlite3_prepare_v3(db_->get(), sql.c_str(), -1, 0, s.out(), nullptr) != SQLITE_OK)
        throw sqliteError(db_->get(), sql, st.line);
    return sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int(s.get(), 0) == 1;
}

// Returns the SQL text that translate() puts in place of an @@ variable. Strings must therefore
// come back quoted and numbers bare. Names are compared exactly, in upper case, and an unknown one
// becomes NULL without an error.
std::string Session::sysVariable(const std::string& n)
{
    sqlite3* db = db_->get();
    if (n == "@@VERSION") return sqlQuote(versionText());
    if (n == "@@SPID") return std::to_string(spid_);
    // SQLite transactions do not nest, so the count is never above 1.
    if (n == "@@TRANCOUNT") return sqlite3_get_autocommit(db) ? "0" : "1";
    if (n == "@@ROWCOUNT") return std::to_string(lastRowCount_);
    if (n == "@@IDENTITY") return std::to_string(sqlite3_last_insert_rowid(db));
    if (n == "@@ERROR") return std::to_string(lastError_);
    if (n == "@@SERVERNAME") return sqlQuote(kServerName);
    if (n == "@@SERVICENAME") return "'MSSQLSERVER'";
    if (n == "@@LANGUAGE") return "'us_english'";
    if (n == "@@MAX_PRECISION") return "38";
    if (n == "@@TEXTSIZE") return std::to_string(textSize_ ? textSize_ : 2147483647u);
    if (n == "@@DATEFIRST") return "7";
    if (n == "@@LOCK_TIMEOUT") return "-1";
    // The major version in the top byte and the build below it: 16 and 1000 give 268436456, which
    // agrees with the version sent in the pre-login reply.
    if (n == "@@MICROSOFTVERSION") return std::to_string((16u << 24) | 1000u);
    if (n == "@@MAX_CONNECTIONS") return "32767";
    if (n == "@@LANGID" || n == "@@NESTLEVEL" || n == "@@PROCID" || n == "@@OPTIONS" || n == "@@FETCH_STATUS")
        return "0";
    return "NULL";
}

} // namespace tds
