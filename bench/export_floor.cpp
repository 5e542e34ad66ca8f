// The floor for the text export of `numbers`: the same statement through the
// same ODBC driver, fetched into row-wise bound arrays of 1,024 rows in
// native C types (integers, double, the date struct; SQL_C_CHAR for the
// text and the decimal), each line formatted with std::to_chars straight
// into one 1 MiB buffer, which goes out with write(2) when full. It asks
// for the packets Velmora asks for, so that both read the same. With --bare
// it fetches the rows and writes nothing. With --wide the text comes as
// SQL_C_WCHAR and is turned into UTF-8 here rather than by the driver's
// iconv (the same file, to compare the two conversions).
//
// Usage: export_floor [--wide] PORT ROWS FILE | export_floor --bare PORT ROWS
// Prints "wall_s cpu_s minor_faults major_faults rows peak_MiB".
#include <sql.h>
#include <sqlext.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bench_common.h"

namespace {

struct HandleDeleter {
    SQLSMALLINT type;
    void operator()(void* h) const { SQLFreeHandle(type, h); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

Handle Alloc(SQLSMALLINT type, SQLHANDLE parent)
{
    SQLHANDLE h = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &h))) throw std::runtime_error("SQLAllocHandle failed");
    return Handle(h, HandleDeleter{type});
}

void Ok(SQLRETURN rc, const char* what)
{
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) throw std::runtime_error(std::string(what) + " failed");
}

// The row as the engine binds it: indicator, then the value, row-wise.
struct Row {
    SQLLEN nInd, squareInd, labelInd, halfInd, amountInd, evenInd, dayInd;
    SQLINTEGER n;
    SQLBIGINT square;
    char label[31 * 4 + 1];
    SQLWCHAR wideLabel[31 + 1];
    double half;
    char amount[72];
    unsigned char even;
    SQL_DATE_STRUCT day;
};

class Output {
public:
    explicit Output(const char* path)
    {
        if (!path) return;
        fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throw std::runtime_error(std::string("cannot create ") + path);
        buf_.reset(new char[kSize]);
    }
    ~Output()
    {
        Flush();
        if (fd_ >= 0) ::close(fd_);
    }
    bool Active() const { return fd_ >= 0; }
    // Room for one more line of at most n bytes.
    char* Reserve(std::size_t n)
    {
        if (len_ + n > kSize) Flush();
        return buf_.get() + len_;
    }
    void Commit(char* end) { len_ = static_cast<std::size_t>(end - buf_.get()); }
    void Flush()
    {
        std::size_t at = 0;
        while (at < len_) {
            const ssize_t w = ::write(fd_, buf_.get() + at, len_ - at);
            if (w <= 0) throw std::runtime_error("write failed");
            at += static_cast<std::size_t>(w);
        }
        len_ = 0;
    }

private:
    static constexpr std::size_t kSize = 1 << 20;
    int fd_ = -1;
    std::unique_ptr<char[]> buf_;
    std::size_t len_ = 0;
};

char* Put(char* p, std::string_view s)
{
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

char* Two(char* p, int v)
{
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

// A decimal as the driver writes it, trailing zeros and a bare point dropped.
char* Decimal(char* p, const char* s, SQLLEN n)
{
    std::string_view v(s, static_cast<std::size_t>(n));
    if (v.find('.') != std::string_view::npos) {
        while (v.back() == '0') v.remove_suffix(1);
        if (v.back() == '.') v.remove_suffix(1);
    }
    if (v.empty() || v == "-") return Put(p, "0");
    return Put(p, v);
}

// UTF-16 (n bytes) as UTF-8; a lone surrogate becomes U+FFFD, as iconv
// would not let it through either.
char* Utf8(char* p, const SQLWCHAR* s, SQLLEN n)
{
    const SQLWCHAR* end = s + n / 2;
    while (s < end) {
        char32_t c = *s++;
        if (c < 0x80) {
            *p++ = static_cast<char>(c);
            continue;
        }
        if (c >= 0xD800 && c < 0xDC00 && s < end && *s >= 0xDC00 && *s < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (*s++ - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            *p++ = static_cast<char>(0xE0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        } else {
            *p++ = static_cast<char>(0xF0 | (c >> 18));
            *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return p;
}

bool wide = false;

char* Line(char* p, const Row& r)
{
    if (r.nInd != SQL_NULL_DATA) p = std::to_chars(p, p + 12, r.n).ptr;
    *p++ = ';';
    if (r.squareInd != SQL_NULL_DATA) p = std::to_chars(p, p + 21, r.square).ptr;
    *p++ = ';';
    if (r.labelInd != SQL_NULL_DATA)
        p = wide ? Utf8(p, r.wideLabel, r.labelInd)
                 : Put(p, std::string_view(r.label, static_cast<std::size_t>(r.labelInd)));
    *p++ = ';';
    if (r.halfInd != SQL_NULL_DATA) p = std::to_chars(p, p + 340, r.half, std::chars_format::fixed).ptr;
    *p++ = ';';
    if (r.amountInd != SQL_NULL_DATA) p = Decimal(p, r.amount, r.amountInd);
    *p++ = ';';
    if (r.evenInd != SQL_NULL_DATA) p = Put(p, r.even ? "True" : "False");
    *p++ = ';';
    if (r.dayInd != SQL_NULL_DATA) {
        p = Two(p, r.day.month);
        *p++ = '/';
        p = Two(p, r.day.day);
        *p++ = '/';
        p = Two(Two(p, r.day.year / 100), r.day.year % 100);
    }
    *p++ = '\r';
    *p++ = '\n';
    return p;
}

// Connects, then fetches (and writes) the rows: the counters of the fetch.
RunCounters Run(int port, long rows, const char* path, long& total)
{
    Handle env = Alloc(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
    Ok(SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), "SQLSetEnvAttr");
    Handle dbc = Alloc(SQL_HANDLE_DBC, env.get());
    std::string cs = "DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=" + std::to_string(port) +
                     ";DATABASE=demo;UID=velmora;PWD=Secret-1;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=require;"
                     "PacketSize=16383;";
    Ok(SQLDriverConnect(dbc.get(), nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0, nullptr,
                        SQL_DRIVER_NOPROMPT),
       "SQLDriverConnect");
    total = 0;
    const RunCounters before = RunCounters::Now();
    {
        Output out(path);
        Handle stmt = Alloc(SQL_HANDLE_STMT, dbc.get());
        SQLHANDLE st = stmt.get();
        std::string sql = NumbersStatement(rows);
        Ok(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS), "SQLExecDirect");
        constexpr SQLULEN kBlock = 1024;
        std::vector<Row> block(kBlock);
        SQLULEN fetched = 0;
        Ok(SQLSetStmtAttr(st, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(sizeof(Row)), 0), "bind type");
        Ok(SQLSetStmtAttr(st, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kBlock), 0), "array size");
        Ok(SQLSetStmtAttr(st, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), "fetched");
        Row& r = block[0];
        Ok(SQLBindCol(st, 1, SQL_C_SLONG, &r.n, 0, &r.nInd), "bind");
        Ok(SQLBindCol(st, 2, SQL_C_SBIGINT, &r.square, 0, &r.squareInd), "bind");
        if (wide)
            Ok(SQLBindCol(st, 3, SQL_C_WCHAR, r.wideLabel, sizeof r.wideLabel, &r.labelInd), "bind");
        else
            Ok(SQLBindCol(st, 3, SQL_C_CHAR, r.label, sizeof r.label, &r.labelInd), "bind");
        Ok(SQLBindCol(st, 4, SQL_C_DOUBLE, &r.half, 0, &r.halfInd), "bind");
        Ok(SQLBindCol(st, 5, SQL_C_CHAR, r.amount, sizeof r.amount, &r.amountInd), "bind");
        Ok(SQLBindCol(st, 6, SQL_C_BIT, &r.even, 0, &r.evenInd), "bind");
        Ok(SQLBindCol(st, 7, SQL_C_TYPE_DATE, &r.day, 0, &r.dayInd), "bind");
        if (out.Active()) {
            char* p = out.Reserve(64);
            out.Commit(Put(p, "n;square;label;half;amount;even;day\r\n"));
        }
        SQLRETURN rc;
        while ((rc = SQLFetch(st)) != SQL_NO_DATA) {
            Ok(rc, "SQLFetch");
            if (out.Active())
                for (SQLULEN i = 0; i < fetched; ++i) out.Commit(Line(out.Reserve(1024), block[i]));
            total += static_cast<long>(fetched);
        }
        SQLFreeStmt(st, SQL_CLOSE);
    }
    const RunCounters used = RunCounters::Now() - before;
    SQLDisconnect(dbc.get());
    return used;
}

} // namespace

int main(int argc, char** argv)
{
    const bool bare = argc == 4 && std::strcmp(argv[1], "--bare") == 0;
    wide = argc == 5 && std::strcmp(argv[1], "--wide") == 0;
    if (!bare && argc != 4 && !wide) {
        std::fprintf(stderr, "usage: export_floor [--wide] PORT ROWS FILE | export_floor --bare PORT ROWS\n");
        return 2;
    }
    char** args = argv + (bare || wide ? 2 : 1);
    try {
        const int port = std::atoi(args[0]);
        const long rows = std::atol(args[1]);
        long total = 0;
        const RunCounters used = Run(port, rows, bare ? nullptr : args[2], total);
        std::printf("%.6f %.6f %ld %ld %ld %.1f\n", used.wall, used.cpu, used.minorFaults, used.majorFaults, total,
                    PeakRssMiB());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "export_floor: %s\n", e.what());
        return 1;
    }
    return 0;
}
