/*
 * Decodes one RPC parameter from the request into a ParamValue holding an SQLite integer, float,
 * text or blob. readParam takes the name, status and type byte, then picks a reader by type; each
 * reader consumes the rest of the type description and the value, and leaves the type unset for
 * NULL. Decimals, money, dates and GUIDs become text, except whole decimals that fit an integer.
 * The readers share one position in the request, so each must take exactly its own bytes or the
 * next parameter is misread.
 */
#include "params.h"

#include <cstring>

namespace tds {

namespace {

void setText(ParamValue& p, std::string s)
{
    p.type = SQLITE_TEXT;
    p.bytes = std::move(s);
}

// Takes sign and magnitude apart. Magnitude 42 at scale 0 becomes the integer 42; with a scale
// above 0, or a magnitude over INT64_MAX, the value becomes text.
void setDecimal(ParamValue& p, bool negative, unsigned __int128 mag, int scale)
{
    if (scale == 0 && mag <= static_cast<unsigned __int128>(INT64_MAX)) {
        p.type = SQLITE_INTEGER;
        p.i = negative ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
        return;
    }
    // Text keeps every digit; SQLite's numeric affinity takes it from there.
    setText(p, decimalText(negative, mag, scale));
}

// Reads a PLP value: total length, then chunks up to a zero-length one.
bool readPlp(Reader& r, std::string& out)
{
    uint64_t total = r.u64();
    // All bits set means NULL, and no chunks follow. Any other total is not relied on, since the
    // chunk lengths alone decide where the value ends.
    if (total == ~uint64_t(0)) return false;
    out.clear();
    for (;;) {
        uint32_t n = r.u32();
        // The closing zero length is consumed too, which leaves the reader at the next parameter.
        // A value with no chunks before it is an empty string, not NULL.
        if (n == 0) break;
        out.append(r.bytes(n));
    }
    return true;
}

std::string dateTimeText(int64_t days, int64_t ticks100ns, int scale, bool withDate, bool withTime)
{
    std::string s;
    if (withDate) s = civilText(days);
    if (withTime) {
        if (!s.empty()) s += ' ';
        s += timeText(ticks100ns, scale);
    }
    return s;
}

} // namespace

// A nonzero sort id decides alone; otherwise the locale in the low bits of info does. Locales
// outside the table get the default charset of Collation.
const char* collationCharset(uint32_t info, uint8_t sortId)
{
    if (sortId != 0) {
        // SQL collations: the common ones are all code page 1252 except these.
        switch (sortId) {
        case 104:
        case 105:
        case 106:
        case 107:
        case 108: return "CP1251";
        default: return "CP1252";
        }
    }
    uint32_t lcid = info & 0xFFFFF;
    Collation c;
    static const struct {
        uint32_t lcid;
        const char* cs;
    } kMap[] = {
        {0x0419, "CP1251"}, {0x0422, "CP1251"}, {0x0423, "CP1251"}, {0x0402, "CP1251"}, {0x0408, "CP1253"},
        {0x041F, "CP1254"}, {0x040D, "CP1255"}, {0x0401, "CP1256"}, {0x0415, "CP1250"}, {0x0405, "CP1250"},
        {0x040E, "CP1250"}, {0x0425, "CP1257"}, {0x0427, "CP1257"}, {0x0426, "CP1257"}, {0x042A, "CP1258"},
        {0x041E, "CP874"},  {0x0411, "CP932"},  {0x0804, "CP936"},  {0x0412, "CP949"},  {0x0404, "CP950"},
    };
    for (const auto& m : kMap)
        if ((lcid & 0xFFFF) == m.lcid) return m.cs;
    return c.charset;
}

namespace {

// Each reader below gets the parameter after its type byte; a NULL value
// leaves p as it is (no type).

void readInt(Reader& r, ParamValue& p, int n, bool isSigned)
{
    uint64_t v = r.uN(n);
    p.type = SQLITE_INTEGER;
    // Extends the sign of a short integer: the two bytes 0xFFFE have bit 15 set, so all higher
    // bits are filled and the result is -2. Eight bytes are left out because they need no filling
    // and a shift by 64 is undefined.
    if (isSigned && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t(0) << (8 * n);
    p.i = static_cast<int64_t>(v);
}

void readFloat(Reader& r, ParamValue& p, int n)
{
    p.type = SQLITE_FLOAT;
    if (n == 4) {
        uint32_t bits = r.u32();
        float f;
        // Copies the bit pattern; a plain conversion would turn the number the bits spell into a
        // float.
        std::memcpy(&f, &bits, 4);
        p.d = f;
    } else {
        uint64_t bits = r.u64();
        std::memcpy(&p.d, &bits, 8);
    }
}

void readMoney(Reader& r, ParamValue& p, int n)
{
    int64_t v;
    if (n == 4) {
        v = static_cast<int32_t>(r.u32());
    } else {
        // The eight-byte form sends its high half first, unlike a plain 64-bit integer, so it
        // can't be read with u64.
        uint64_t hi = r.u32();
        uint64_t lo = r.u32();
        v = static_cast<int64_t>((hi << 32) | lo);
    }
    bool neg = v < 0;
    // Adding 1 before negating avoids overflow for the smallest int64_t. For v = -5 it gives 4 + 1
    // = 5.
    unsigned __int128 mag = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    // Money counts ten-thousandths, so 12345 stands for 1.2345.
    setDecimal(p, neg, mag, 4);
}

// smalldatetime (4 bytes) and datetime (8).
void readLegacyDateTime(Reader& r, ParamValue& p, int n)
{
    const int64_t base = daysFromCivil(1900, 1, 1);
    if (n == 4) {
        int64_t days = base + r.u16();
        // The short form counts whole minutes, here turned into units of 100 ns.
        int64_t ticks = int64_t(r.u16()) * 60 * 10000000;
        setText(p, dateTimeText(days, ticks, 0, true, true));
    } else {
        // The day count is signed, since datetime also covers dates before 1900.
        int64_t days = base + static_cast<int32_t>(r.u32());
        uint32_t t300 = r.u32();
        // One unit is 1/300 s, or 33333.3 ticks of 100 ns. Adding 1 before the division rounds to
        // the nearest tick: 1 gives 33333, 2 gives 66667 and 300 gives exactly 10000000.
        int64_t ticks = (int64_t(t300) * 100000 + 1) / 3;
        setText(p, dateTimeText(days, ticks, 3, true, true));
    }
}

// The fixed-length types without a length byte.
bool readFixed(Reader& r, ParamValue& p, uint8_t type)
{
    switch (type) {
    case 0x1F: return true; // NULL
    case 0x30: readInt(r, p, 1, false); return true;
    case 0x32: readInt(r, p, 1, false); return true;
    case 0x34: readInt(r, p, 2, true); return true;
    case 0x38: readInt(r, p, 4, true); return true;
    case 0x7F: readInt(r, p, 8, true); return true;
    case 0x3B: readFloat(r, p, 4); return true;
    case 0x3E: readFloat(r, p, 8); return true;
    case 0x3C: readMoney(r, p, 8); return true;
    case 0x7A: readMoney(r, p, 4); return true;
    case 0x3D: readLegacyDateTime(r, p, 8); return true;
    case 0x3A: readLegacyDateTime(r, p, 4); return true;
    default: return false;
    }
}

void readGuid(Reader& r, ParamValue& p, uint8_t n)
{
    auto g = r.bytes(n);
    if (n != 16) throw ProtocolError("bad uniqueidentifier length");
    // Reads a byte as unsigned, so that values from 0x80 up don't print as sign-extended numbers.
    auto u = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(g[static_cast<size_t>(i)])); };
    char s[40];
    // The first three groups are little-endian on the wire and are turned round; the last eight
    // bytes are printed in order. Bytes 33 22 11 00 at the start print as 00112233.
    std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u(3), u(2), u(1),
                  u(0), u(5), u(4), u(7), u(6), u(8), u(9), u(10), u(11), u(12), u(13), u(14), u(15));
    setText(p, s);
}

// INTN, BITN, FLTN, MONEYN, DATETIMN, GUID: a maximum and an actual length.
void readNullableFixed(Reader& r, ParamValue& p, uint8_t type)
{
    r.u8(); // max length
    uint8_t n = r.u8();
    // A length of zero is how these types send NULL.
    if (n == 0) return;
    // The client chooses the length: only those of the types are read.
    if ((type == 0x26 && n != 1 && n != 2 && n != 4 && n != 8) || (type == 0x68 && n != 1) ||
        ((type == 0x6D || type == 0x6E || type == 0x6F) && n != 4 && n != 8))
        throw ProtocolError("bad length for a fixed-size type");
    // The one-byte integer is tinyint, the only unsigned one.
    if (type == 0x26)
        readInt(r, p, n, n != 1);
    else if (type == 0x68)
        readInt(r, p, n, false);
    else if (type == 0x6D)
        readFloat(r, p, n);
    else if (type == 0x6E)
        readMoney(r, p, n);
    else if (type == 0x6F)
        readLegacyDateTime(r, p, n);
    else
        readGuid(r, p, n);
}

// DECIMALN, NUMERICN.
void readDecimal(Reader& r, ParamValue& p)
{
    r.u8();
    r.u8(); // precision
    int scale = r.u8();
    uint8_t n = r.u8();
    if (n == 0) return;
    bool positive = r.u8() != 0;
    // The length counts the sign byte, so 17 leaves 16 bytes of magnitude, which just fill the 128
    // bits.
    if (n < 1 || n > 17) throw ProtocolError("bad decimal length");
    unsigned __int128 mag = 0;
    // The lowest byte comes first: 39 30 00 00 in hex is 12345, which at scale 2 means 123.45.
    for (int k = 0; k < n - 1; ++k) mag |= static_cast<unsigned __int128>(r.u8()) << (8 * k);
    setDecimal(p, !positive, mag, scale);
}

std::string offsetText(int offset)
{
    char o[16];
    // The sign is taken off first so that neither part comes out negative: -330 gives " -05:30".
    int a = offset < 0 ? -offset : offset;
    std::snprintf(o, sizeof o, " %c%02d:%02d", offset < 0 ? '-' : '+', a / 60, a % 60);
    return o;
}

// DATEN, TIMEN, DATETIME2N, DATETIMEOFFSETN: the time at its scale, the
// date, the offset; datetimeoffset comes in UTC and is shown local.
void readScaledDateTime(Reader& r, ParamValue& p, uint8_t type)
{
    // A plain date carries no scale byte, so reading one would take its length instead.
    int scale = type == 0x28 ? 0 : r.u8();
    if (scale > 7) throw ProtocolError("bad time scale");
    uint8_t n = r.u8();
    if (n == 0) return;
    // The time takes 3 bytes up to scale 2, 4 up to scale 4 and 5 above that.
    int timeLen = type == 0x28 ? 0 : (scale <= 2 ? 3 : scale <= 4 ? 4 : 5);
    int64_t ticks = 0, days = 0;
    if (timeLen) {
        int64_t units = static_cast<int64_t>(r.uN(timeLen));
        int64_t mul = 1;
        // Brings the units up to 100 ns: at scale 3 the loop runs four times, so 45296789 is
        // multiplied by 10000 and means 12:34:56.789.
        for (int k = scale; k < 7; ++k) mul *= 10;
        ticks = units * mul;
    }
    if (type != 0x29) days = static_cast<int64_t>(r.uN(3));
    if (type != 0x2B) {
        setText(p, dateTimeText(days, ticks, scale, type != 0x29, type != 0x28));
        return;
    }
    const int offset = static_cast<int16_t>(r.u16());
    // Moves the time from UTC to local. With an offset of 60 minutes, 23:30 becomes 24:30, which
    // the lines below turn into 00:30 of the next day; one such step is enough for offsets under a
    // day.
    ticks += int64_t(offset) * 60 * 10000000;
    const int64_t day = int64_t(86400) * 10000000;
    if (ticks < 0)
        ticks += day, --days;
    else if (ticks >= day)
        ticks -= day, ++days;
    setText(p, dateTimeText(days, ticks, scale, true, true) + offsetText(offset));
}

enum class Payload { Binary, Text, Unicode };

// The code page of the collation that follows.
const char* readCollation(Reader& r)
{
    uint32_t info = r.u32();
    uint8_t sortId = r.u8();
    return collationCharset(info, sortId);
}

// The charset matters for Text alone, so callers may pass null for the other kinds.
void setPayload(ParamValue& p, Payload kind, const char* charset, std::string raw)
{
    if (kind == Payload::Unicode) {
        setText(p, fromUtf16(raw));
    } else if (kind == Payload::Text) {
        setText(p, CodePage::toUtf8(charset, raw));
    } else {
        p.type = SQLITE_BLOB;
        p.bytes = std::move(raw);
    }
}

// BIGVARCHR, BIGCHAR, NVARCHAR, NCHAR, BIGVARBIN, BIGBINARY: two-byte
// lengths, or PLP for MAX.
void readVariable(Reader& r, ParamValue& p, Payload kind)
{
    uint16_t maxLen = r.u16();
    // For text the collation stands between the maximum length and the value, and has to be read
    // even when the value turns out to be NULL.
    const char* charset = kind == Payload::Binary ? nullptr : readCollation(r);
    std::string raw;
    if (maxLen == 0xFFFF) {
        if (!readPlp(r, raw)) return;
    } else {
        uint16_t n = r.u16();
        // NULL is the highest length; zero is an empty value, which still gets a type.
        if (n == 0xFFFF) return;
        raw = std::string(r.bytes(n));
    }
    setPayload(p, kind, charset, std::move(raw));
}

// VARCHAR, CHAR, VARBINARY, BINARY of old: one-byte lengths, no collation.
void readShortVariable(Reader& r, ParamValue& p, Payload kind)
{
    r.u8();
    uint8_t n = r.u8();
    if (n == 0xFF) return;
    setPayload(p, kind, "CP1252", std::string(r.bytes(n)));
}

// TEXT, NTEXT, IMAGE: four-byte lengths.
void readLegacyLong(Reader& r, ParamValue& p, Payload kind)
{
    r.u32(); // max length
    const char* charset = kind == Payload::Binary ? "CP1252" : readCollation(r);
    uint32_t n = r.u32();
    if (n == 0xFFFFFFFF) return;
    setPayload(p, kind, charset, std::string(r.bytes(n)));
}

// The length of a value of unknown type can't be told, so the rest of the request can't be read
// either and the error ends the parsing.
[[noreturn]] void unknownType(const ParamValue& p, uint8_t type)
{
    char h[8];
    std::snprintf(h, sizeof h, "%02X", type);
    throw SqlError{8016, 16, 1,
                   "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream is incorrect. "
                   "Parameter " +
                       std::to_string(0) + " (\"" + p.name + "\"): Data type 0x" + h + " is unknown."};
}

} // namespace

ParamValue readParam(Reader& r)
{
    ParamValue p;
    p.name = r.bVarchar();
    uint8_t status = r.u8();
    p.output = (status & 0x01) != 0;
    uint8_t type = r.u8();
    // A fixed-length NULL also counts as handled and returns here with no type set.
    if (readFixed(r, p, type)) return p;
    switch (type) {
    case 0x26: // INTN
    case 0x68: // BITN
    case 0x6D: // FLTN
    case 0x6E: // MONEYN
    case 0x6F: // DATETIMN
    case 0x24: // GUID
        readNullableFixed(r, p, type);
        break;
    case 0x6A: // DECIMALN
    case 0x6C: // NUMERICN
        readDecimal(r, p);
        break;
    case 0x28: // DATEN
    case 0x29: // TIMEN
    case 0x2A: // DATETIME2N
    case 0x2B: // DATETIMEOFFSETN
        readScaledDateTime(r, p, type);
        break;
    case 0xA7: // BIGVARCHR
    case 0xAF: // BIGCHAR
        readVariable(r, p, Payload::Text);
        break;
    case 0xE7: // NVARCHAR
    case 0xEF: // NCHAR
        readVariable(r, p, Payload::Unicode);
        break;
    case 0xA5: // BIGVARBIN
    case 0xAD: // BIGBINARY
        readVariable(r, p, Payload::Binary);
        break;
    case 0x27: // VARCHAR (legacy, byte lengths)
    case 0x2F: // CHAR
        readShortVariable(r, p, Payload::Text);
        break;
    case 0x25: // VARBINARY
    case 0x2D: // BINARY
        readShortVariable(r, p, Payload::Binary);
        break;
    case 0x23: // TEXT
        readLegacyLong(r, p, Payload::Text);
        break;
    case 0x63: // NTEXT
        readLegacyLong(r, p, Payload::Unicode);
        break;
    case 0x22: // IMAGE
        readLegacyLong(r, p, Payload::Binary);
        break;
    default: unknownType(p, type);
    }
    return p;
}

} // namespace tds
