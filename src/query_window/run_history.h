#pragma once
// What was run: each statement with its time, duration, rows, server and
// database, the last kLimit of them, kept in a file of the user's data folder
// ($XDG_DATA_HOME/velmora/history.jsonl, one JSON object per line) so that
// a later run can search them and put one back into the editor.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

struct TRunRecord {
    std::string at; // local time, "2027-01-03 13:10:42"
    long long ms = 0;
    std::string rows; // as the status line said it
    std::string server;
    std::string database;
    std::string sql;
    bool failed = false;
};

// sql with the literal after PASSWORD = or SECRET = masked, so that no
// password a statement carries is kept.
std::string WithoutSecrets(std::string sql);

class TRunHistory {
public:
    static constexpr std::size_t kLimit = 1000;

    explicit TRunHistory(std::string path) : path_(std::move(path)) {}
    // Under $XDG_DATA_HOME (or ~/.local/share)/velmora.
    static std::string DefaultPath();

    // Oldest first; read from the file at the first need.
    const std::deque<TRunRecord>& Records();
    // Appends record to the list and to the file. A failed write leaves the
    // file as it was and is kept in LastFailure; it never stops a run.
    void Add(TRunRecord record);
    const std::string& LastFailure() const { return failure_; }

private:
    void Load();
    // "" or why the file was left as it was.
    std::string Append(const std::string& line);
    std::string AppendTo(int fd, const std::string& line);
    std::string Rewrite();

    std::string path_;
    bool loaded_ = false;
    std::size_t lines_ = 0; // in the file, kept ones and not
    std::deque<TRunRecord> records_;
    std::string failure_;
};
