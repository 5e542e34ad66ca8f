/*
 * Serves a read-only SQLite virtual table whose rows are all computed from the integer n, which is
 * also the rowid. SQLite first calls bestIndex, which packs the usable conditions on n into a bit
 * plan and a string naming the kind of each argument. filter turns these into an inclusive range
 * from first to last, and next, eof and column then walk n through it. No rows are stored: the
 * table keeps just its row count and each cursor its own position and range.
 */
#include "numbers_table.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "types.h"

namespace tds {

namespace {

// The demo's `numbers`: rows computed from n on demand, so that a million of
// them cost nothing at start and stream as fast as SQLite can step.
struct NumbersTable {
    // Has to stay the first member: SQLite holds a pointer to it, which the callbacks cast back to
    // the whole struct. The same goes for the cursor's base.
    sqlite3_vtab base{};
    int64_t rows = 0;
};

struct NumbersCursor {
    sqlite3_vtab_cursor base{};
    // Current row; the scan is over once it leaves the inclusive range first to last. The defaults
    // describe an empty range.
    int64_t n = 1;
    int64_t last = 0;
    bool descending = false;
    int64_t first = 1;
};

// The values are column positions, so their order must match the table declared in connect.
enum Column { kN, kSquare, kLabel, kHalf, kAmount, kEven, kDay };

int connect(sqlite3* db, void*, int argc, const char* const* argv, sqlite3_vtab** out, char** err)
{
    int64_t rows = 1000000;
    // The first three arguments are the module, database and table names; the table's own
    // arguments start at index 3. Without one the table has a million rows.
    if (argc > 3) {
        rows = std::strtoll(argv[3], nullptr, 10);
        if (rows < 0) {
            *err = sqlite3_mprintf("generated_numbers: bad row count");
            return SQLITE_ERROR;
        }
    }
    int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(n INT, square BIGINT, label NVARCHAR(30), half FLOAT, "
                                      "amount DECIMAL(12,2), even BIT, day DATE)");
    if (rc != SQLITE_OK) return rc;
    auto* t = new NumbersTable;
    t->rows = rows;
    *out = &t->base;
    return SQLITE_OK;
}

int disconnect(sqlite3_vtab* v)
{
    delete reinterpret_cast<NumbersTable*>(v);
    return SQLITE_OK;
}

// Plan bits handed from xBestIndex to xFilter.
enum : int { kHasLow = 1, kLowStrict = 2, kHasHigh = 4, kHighStrict = 8, kEqual = 16, kDesc = 32 };

// Chooses which conditions filter will handle. For n > 5 AND n <= 9 the plan is 1 + 2 + 4 = 7 and
// the string is "lh", so filter gets 5 and 9 in that order.
int bestIndex(sqlite3_vtab* v, sqlite3_index_info* info)
{
    auto* t = reinterpret_cast<NumbersTable*>(v);
    int plan = 0;
    int argv = 0;
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& c = info->aConstraint[i];
        // A condition passed over here gets no argvIndex, so SQLite checks it itself on the rows
        // returned.
        if (!c.usable || c.iColumn != kN) continue;
        int bit = 0;
        switch (c.op) {
        case SQLITE_INDEX_CONSTRAINT_EQ: bit = kEqual; break;
        case SQLITE_INDEX_CONSTRAINT_GT: bit = kHasLow | kLowStrict; break;
        case SQLITE_INDEX_CONSTRAINT_GE: bit = kHasLow; break;
        case SQLITE_INDEX_CONSTRAINT_LT: bit = kHasHigh | kHighStrict; break;
        case SQLITE_INDEX_CONSTRAINT_LE: bit = kHasHigh; break;
        default: continue;
        }
        // One constraint of each kind, handed over in the order low, high, equal.
        if ((bit & kEqual && plan & kEqual) || (bit & kHasLow && plan & kHasLow) || (bit & kHasHigh && plan & kHasHigh))
            continue;
        plan |= bit;
        info->aConstraintUsage[i].argvIndex = ++argv;
        // SQLite may skip its own check of this condition, so filter has to apply it exactly.
        info->aConstraintUsage[i].omit = 1;
    }
    info->idxNum = plan;
    // Remember which argument is which: their kinds in argv order.
    std::string order;
    for (int i = 0; i < info->nConstraint; ++i) {
        if (info->aConstraintUsage[i].argvIndex <= 0) continue;
        switch (info->aConstraint[i].op) {
        case SQLITE_INDEX_CONSTRAINT_EQ: order += 'e'; break;
        case SQLITE_INDEX_CONSTRAINT_GT:
        case SQLITE_INDEX_CONSTRAINT_GE: order += 'l'; break;
        default: order += 'h'; break;
        }
    }
    info->idxStr = sqlite3_mprintf("%s", order.c_str());
    info->needToFreeIdxStr = 1;
    // Rows come out in order of n, either way, so a sort on n alone needs no extra step. With more
    // terms SQLite sorts by itself.
    if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == kN) {
        info->orderByConsumed = 1;
        if (info->aOrderBy[0].desc) info->idxNum |= kDesc;
    }
    double rows = static_cast<double>(t->rows);
    // For a million rows the cost is 1 with an equality, 250000 with a bound on either side and
    // 1000000 for a full scan.
    info->estimatedCost = plan & kEqual ? 1 : (plan & (kHasLow | kHasHigh)) ? rows / 4 : rows;
    info->estimatedRows = plan & kEqual ? 1 : static_cast<sqlite3_int64>(info->estimatedCost);
    if (plan & kEqual) info->idxFlags = SQLITE_INDEX_SCAN_UNIQUE;
    return SQLITE_OK;
}

int open(sqlite3_vtab*, sqlite3_vtab_cursor** out)
{
    auto* c = new NumbersCursor;
    *out = &c->base;
    return SQLITE_OK;
}

int close(sqlite3_vtab_cursor* c)
{
    delete reinterpret_cast<NumbersCursor*>(c);
    return SQLITE_OK;
}

// Sets the range for one scan. SQLite may call it again on the same cursor, for instance for each
// outer row of a join, so every field is set anew.
int filter(sqlite3_vtab_cursor* cur, int plan, const char* order, int argc, sqlite3_value** argv)
{
    auto* c = reinterpret_cast<NumbersCursor*>(cur);
    auto* t = reinterpret_cast<NumbersTable*>(cur->pVtab);
    int64_t lo = 1, hi = t->rows;
    auto bound = [](sqlite3_value* v, bool up) -> int64_t {
        // A non-integer bound: round it to the nearest integer that keeps the meaning.
        double d = sqlite3_value_double(v);
        if (sqlite3_value_type(v) == SQLITE_INTEGER) return sqlite3_value_int64(v);
        if (d > 9e18) return INT64_MAX / 2;
        if (d < -9e18) return INT64_MIN / 2;
        auto i = static_cast<int64_t>(d);
        // The cast cuts toward zero, so a step is needed on one side only: as a low bound 2.5
        // becomes 3, and as a high bound -2.5 becomes -3.
        if (up && static_cast<double>(i) < d) ++i;
        if (!up && static_cast<double>(i) > d) --i;
        return i;
    };
    for (int k = 0; k < argc && order && order[k]; ++k) {
        sqlite3_value* v = argv[k];
        if (sqlite3_value_type(v) == SQLITE_NULL) {
            lo = 1, hi = 0; // comparisons with NULL match nothing
            break;
        }
        if (order[k] == 'e') {
            double d = sqlite3_value_double(v);
            int64_t e = bound(v, false);
            // No row can equal a fraction: 2.5 rounds to 2, which differs, so the range is made
            // empty.
            if (static_cast<double>(e) != d && sqlite3_value_type(v) != SQLITE_INTEGER) {
                lo = 1, hi = 0;
                break;
            }
            lo = std::max(lo, e);
            hi = std::min(hi, e);
        } else if (order[k] == 'l') {
            int64_t b = bound(v, true);
            // A strict bound moves on by one only if rounding left it unchanged: n > 2 starts at
            // 3, while n > 2.5 was already rounded up to 3 and stays there.
            if ((plan & kLowStrict) && static_cast<double>(b) == sqlite3_value_double(v)) ++b;
            lo = std::max(lo, b);
        } else {
            int64_t b = bound(v, false);
            if ((plan & kHighStrict) && static_cast<double>(b) == sqlite3_value_double(v)) --b;
            hi = std::min(hi, b);
        }
    }
    c->descending = (plan & kDesc) != 0;
    c->first = lo;
    c->last = hi;
    // An empty range such as 1 to 0 ends at once in both directions: ascending starts at 1, above
    // last, and descending at 0, below first.
    c->n = c->descending ? hi : lo;
    return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* cur)
{
    auto* c = reinterpret_cast<NumbersCursor*>(cur);
    c->n += c->descending ? -1 : 1;
    return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* cur)
{
    auto* c = reinterpret_cast<NumbersCursor*>(cur);
    return c->n < c->first || c->n > c->last;
}

int column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col)
{
    auto* c = reinterpret_cast<NumbersCursor*>(cur);
    const int64_t n = c->n;
    switch (col) {
    case kN: sqlite3_result_int64(ctx, n); break;
    case kSquare: sqlite3_result_int64(ctx, n * n); break;
    case kLabel: {
        // The prefix takes 7 bytes, which leaves 25 for the digits, more than an int64_t needs.
        // SQLITE_TRANSIENT makes SQLite copy the text before the buffer goes away.
        char buf[32] = "Number ";
        auto r = std::to_chars(buf + 7, buf + sizeof buf, n);
        sqlite3_result_text(ctx, buf, static_cast<int>(r.ptr - buf), SQLITE_TRANSIENT);
        break;
    }
    case kHalf: sqlite3_result_double(ctx, static_cast<double>(n) / 2); break;
    // Cycles through cents below 1000: n = 3 gives 1.11, and n = 2703 gives 100011 % 100000 = 11,
    // so 0.11.
    case kAmount: sqlite3_result_double(ctx, static_cast<double>(n * 37 % 100000) / 100); break;
    case kEven: sqlite3_result_int(ctx, n % 2 == 0); break;
    case kDay: {
        // Computed once and shared by all threads. The days repeat every 10000 rows: n = 1 gives
        // 2000-01-02 and n = 10000 gives 2000-01-01.
        static const int64_t day0 = daysFromCivil(2000, 1, 1);
        char buf[10];
        sqlite3_result_text(ctx, buf, static_cast<int>(civilChars(day0 + n % 10000, buf)), SQLITE_TRANSIENT);
        break;
    }
    default: sqlite3_result_null(ctx);
    }
    return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out)
{
    *out = reinterpret_cast<NumbersCursor*>(cur)->n;
    return SQLITE_OK;
}

sqlite3_module makeModule()
{
    sqlite3_module m{};
    m.iVersion = 1;
    // Creating and connecting are the same, as are destroying and disconnecting below, because
    // nothing is stored in the database. xUpdate stays null, which makes the table read-only.
    m.xCreate = connect;
    m.xConnect = connect;
    m.xBestIndex = bestIndex;
    m.xDisconnect = disconnect;
    m.xDestroy = disconnect;
    m.xOpen = open;
    m.xClose = close;
    m.xFilter = filter;
    m.xNext = next;
    m.xEof = eof;
    m.xColumn = column;
    m.xRowid = rowid;
    return m;
}

// SQLite keeps the pointer it is given at registration, so the module has to outlive every
// connection.
const sqlite3_module kModule = makeModule();

} // namespace

void registerNumbersModule(sqlite3* db) { sqlite3_create_module(db, "generated_numbers", &kModule, nullptr); }

} // namespace tds
