// The database's tables, views and columns, for completion in the editor.
#include <condition_variable>
#include <map>
#include <thread>

#include "platform/db/engine_impl.h"

// One read of the names: what stops it and when. The read's statement is
// cancelled by a watcher thread of its own (the driver's cancel may block),
// at its deadline or at a stop; a server that answers that cancel not
// within the grace has its connection cut.
class TNamesRead {
public:
    using Clock = std::chrono::steady_clock;
    explicit TNamesRead(std::weak_ptr<TdsTunnel> tunnel) : tunnel_(std::move(tunnel)) {}

    // Any thread; never blocks.
    void Stop()
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
        cv_.notify_all();
    }
    bool Stopped() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return stopped_;
    }
    // Neither stopped nor ended: its names are still to come.
    bool Running() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return !stopped_ && !ended_;
    }
    void End()
    {
        std::lock_guard<std::mutex> lock(mu_);
        ended_ = true;
    }

    // While one lives, the statement is cancelled at the deadline or a stop.
    class Watch {
    public:
        Watch(TNamesRead& read, SQLHSTMT stmt, Clock::time_point deadline)
            : read_(read), thread_([this, stmt, deadline] { read_.WatchOver(stmt, deadline); })
        {}
        ~Watch()
        {
            {
                std::lock_guard<std::mutex> lock(read_.mu_);
                read_.over_ = true;
                read_.cv_.notify_all();
            }
            thread_.join();
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        TNamesRead& read_;
        std::thread thread_;
    };

private:
    // The statement stays while this runs: the watch joins it before the
    // statement is freed.
    void WatchOver(SQLHSTMT stmt, Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_until(lock, deadline, [this] { return stopped_ || over_; });
        if (over_) return;
        lock.unlock(); // a stop meanwhile never waits for the cancel
        SQLCancel(stmt);
        lock.lock();
        if (cv_.wait_for(lock, TWork::kCancelGrace, [this] { return over_; })) return;
        lock.unlock();
        if (auto tunnel = tunnel_.lock()) tunnel->Cut();
    }

    std::weak_ptr<TdsTunnel> tunnel_; // the connection's own, which may go first
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    bool over_ = false;  // the statement is done with
    bool ended_ = false; // the names are on their way
};

void TDBEngine::Impl::StopNamesRead()
{
    if (namesRead) namesRead->Stop();
    namesRead.reset();
}

namespace {

constexpr SQLLEN kNameBytes = 4 * 128 + 1; // sysname: 128 characters, in UTF-8 at most 4 bytes each

// The two text columns of a row, bound once for both results.
struct NamePair {
    char first[kNameBytes], second[kNameBytes];
    SQLLEN firstLength = 0, secondLength = 0;
    static std::string Text(const char* s, SQLLEN n)
    {
        return n > 0 && n < kNameBytes ? std::string(s, static_cast<std::size_t>(n)) : std::string();
    }
};

// Each row of the current result handed to take, until the result ends.
template <class Take>
void FetchPairs(const OdbcHandle& stmt, const TNamesRead& read, NamePair& row, Take take)
{
    while (Check(SQLFetch(stmt.get()), stmt, "SQLFetch") != SQL_NO_DATA) {
        if (read.Stopped()) throw EOperationCancelled();
        take(NamePair::Text(row.first, row.firstLength), NamePair::Text(row.second, row.secondLength));
    }
}

// Closed while the watch still stands, so that a server that answers no
// cancel is cut rather than waited for.
struct CloseStatement {
    const OdbcHandle& stmt;
    ~CloseStatement() { SQLFreeStmt(stmt.get(), SQL_CLOSE); }
};

TDatabase::Catalog ReadCatalog(SQLHDBC dbc, TNamesRead& read)
{
    OdbcHandle stmt(SQL_HANDLE_STMT, dbc);
    NamePair row;
    TNamesRead::Watch watch(read, stmt.get(),
                            TNamesRead::Clock::now() + std::chrono::seconds(TDatabase::kNamesSeconds));
    CloseStatement close{stmt};
    const std::string top = "SELECT TOP (" + std::to_string(TDatabase::kMaxNameRows) + ") ";
    std::string sql = top + "TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES;\r\n" + top +
                      "TABLE_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS";
    Check(SQLExecDirect(stmt.get(), reinterpret_cast<SQLCHAR*>(sql.data()), static_cast<SQLINTEGER>(sql.size())), stmt,
          "SQLExecDirect");
    Check(SQLBindCol(stmt.get(), 1, SQL_C_CHAR, row.first, kNameBytes, &row.firstLength), stmt, "SQLBindCol");
    Check(SQLBindCol(stmt.get(), 2, SQL_C_CHAR, row.second, kNameBytes, &row.secondLength), stmt, "SQLBindCol");
    TDatabase::Catalog tables;
    std::map<std::string, std::size_t, std::less<>> byName;
    FetchPairs(stmt, read, row, [&](std::string name, const std::string& type) {
        if (name.empty() || byName.count(name)) return;
        byName.emplace(name, tables.size());
        tables.push_back({std::move(name), type == "VIEW", {}});
    });
    if (Check(SQLMoreResults(stmt.get()), stmt, "SQLMoreResults") == SQL_NO_DATA)
        throw EOperationCancelled(); // the columns did not come
    FetchPairs(stmt, read, row, [&](const std::string& table, std::string column) {
        auto at = byName.find(table);
        if (at != byName.end() && !column.empty()) tables[at->second].columns.push_back(std::move(column));
    });
    return tables;
}

} // namespace

bool TDatabase::ReadNamesInBackground(std::function<void(std::optional<Catalog>)> done)
{
    auto& impl = engine_.impl();
    if (!conn_ || (impl.namesRead && impl.namesRead->Running())) return false;
    auto read = std::make_shared<TNamesRead>(conn_->tunnel);
    impl.namesRead = read;
    // The worker runs its calls in turn, so the connection is this call's
    // alone until it ends, and a disconnect frees it only afterwards.
    const SQLHDBC dbc = conn_->dbc.get();
    impl.worker.Post([dbc, read, done = std::move(done)] {
        struct Ended { // also when something other than the read's failure ends it
            TNamesRead& read;
            ~Ended() { read.End(); }
        } ended{*read};
        std::optional<Catalog> names;
        try {
            if (!read->Stopped()) names = ReadCatalog(dbc, *read);
        } catch (const Exception&) {
            names.reset(); // no names to offer: nothing else changes
        }
        read->End(); // before the names reach anyone who may ask again
        done(std::move(names));
    });
    return true;
}
