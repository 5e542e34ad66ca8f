/*
 * Keeps the latest runs in memory and in a file of JSON lines. The file is read once, at the first
 * Records or Add, and from then on records_ is what counts. Add masks secrets, stores the record
 * and then either appends one line or rewrites the file from records_; lines_, which also counts
 * unreadable and dropped lines, decides which. File errors travel as text, "" meaning success, and
 * end up in failure_.
 */
#include "query_window/run_history.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/exceptions.h"
#include "platform/files/replacement.h"
#include "platform/files/unique_fd.h"
#include "platform/files/user_dirs.h"
#include "platform/qt_text.h"

namespace {

// Compact JSON escapes the line breaks inside strings, so a statement of many lines still takes
// one line of the file.
QByteArray LineOf(const TRunRecord& r)
{
    const QJsonObject o{{"at", ToQ(r.at)},         {"ms", static_cast<double>(r.ms)}, {"rows", ToQ(r.rows)},
                        {"server", ToQ(r.server)}, {"database", ToQ(r.database)},     {"sql", ToQ(r.sql)},
                        {"failed", r.failed}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

bool RecordOf(const QByteArray& line, TRunRecord& r)
{
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (!doc.isObject()) return false; // a line cut by a crash, say
    const QJsonObject o = doc.object();
    // A missing key or one of another type gives "", 0 or false, so only a record without sql is
    // turned down.
    r = {FromQ(o["at"].toString()),
         static_cast<long long>(o["ms"].toDouble()),
         FromQ(o["rows"].toString()),
         FromQ(o["server"].toString()),
         FromQ(o["database"].toString()),
         FromQ(o["sql"].toString()),
         o["failed"].toBool()};
    return !r.sql.empty();
}

std::string FailureText(int err) { return EInOutError::FromErrno(err).Message(); }

// "" once the file's folder is there, else why not.
std::string MadeFolder(const std::string& path)
{
    try {
        MakeDirs(DirOf(path));
        return {};
    } catch (const EInOutError& e) {
        return e.Message();
    }
}

} // namespace

std::string WithoutSecrets(std::string sql)
{
    // Group 1 keeps the keyword, the = and an N prefix; a doubled quote counts as part of the
    // literal. PASSWORD = N'a''b' becomes PASSWORD = N'********'.
    static const QRegularExpression secret(QStringLiteral(R"(((?:PASSWORD|SECRET)\s*=\s*N?)'(?:[^']|'')*')"),
                                           QRegularExpression::CaseInsensitiveOption);
    QString text = ToQ(sql);
    if (!text.contains(secret)) return sql;
    text.replace(secret, QStringLiteral("\\1'********'"));
    return FromQ(text);
}

std::string TRunHistory::DefaultPath() { return XdgDir("XDG_DATA_HOME", ".local/share") + "/velmora/history.jsonl"; }

const std::deque<TRunRecord>& TRunHistory::Records()
{
    Load();
    return records_;
}

void TRunHistory::Load()
{
    if (loaded_) return;
    // Set before the file is opened, so a missing file is not looked for again at each call.
    loaded_ = true;
    const UniqueFd fd(OpenRegular(path_, O_RDONLY));
    if (fd.get() < 0) return; // none yet
    QByteArray bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    for (const QByteArray& line : bytes.split('\n')) {
        if (line.isEmpty()) continue;
        ++lines_;
        TRunRecord r;
        if (!RecordOf(line, r)) continue;
        records_.push_back(std::move(r));
        if (records_.size() > kLimit) records_.pop_front();
    }
}

void TRunHistory::Add(TRunRecord record)
{
    // The old records must be in before the new one: a later Load would put them behind it and
    // break the oldest-first order.
    Load();
    // Masked before the record goes anywhere, so neither the list nor the file gets the plain
    // literal.
    record.sql = WithoutSecrets(std::move(record.sql));
    const QByteArray line = LineOf(record);
    records_.push_back(std::move(record));
    if (records_.size() > kLimit) records_.pop_front();
    // The file is cut back to the records kept once it holds twice as many.
    failure_ = lines_ + 1 > 2 * kLimit ? Rewrite() : Append(line.toStdString());
}

std::string TRunHistory::Append(const std::string& line)
{
    if (std::string made = MadeFolder(path_); !made.empty()) return made;
    // Reading is needed as well because AppendTo looks at the last byte; O_NOFOLLOW makes the open
    // fail where the path itself is a symbolic link.
    constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    // A file made here and left empty by a failure goes again.
    bool made = false;
    // Opened without O_CREAT first, so that made is true only for a file this call created; an
    // existing file is never unlinked after a failure.
    UniqueFd fd(::open(path_.c_str(), kFlags));
    if (fd.get() < 0 && errno == ENOENT) {
        fd = UniqueFd(::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
        made = fd.get() >= 0;
    }
    if (fd.get() < 0) return FailureText(errno);
    const std::string failure = AppendTo(fd.get(), line);
    if (!failure.empty() && made) ::unlink(path_.c_str());
    if (failure.empty()) ++lines_;
    return failure;
}

std::string TRunHistory::AppendTo(int fd, const std::string& line)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return FailureText(errno);
    if (!S_ISREG(st.st_mode)) return FailureText(EACCES);
    // After a line a crash cut short, this one starts a line of its own.
    char last = '\n';
    if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) return FailureText(errno);
    // A short write is taken back, so that the file keeps whole lines.
    if (const int err = WriteAll(fd, last == '\n' ? line : "\n" + line)) {
        if (::ftruncate(fd, st.st_size) != 0) {
            // then only this line's start can stay, which the next read skips
        }
        return FailureText(err);
    }
    return {};
}

// With kLimit 1000 this runs once lines_ has reached 2000 (2001 > 2000) and leaves at most 1000
// lines. After a failure lines_ keeps its value, so the next Add tries again.
std::string TRunHistory::Rewrite()
{
    if (std::string made = MadeFolder(path_); !made.empty()) return made;
    std::string bytes;
    for (const TRunRecord& r : records_) bytes += LineOf(r).toStdString();
    FileReplacement file;
    int err = file.Begin(path_, static_cast<off_t>(bytes.size()));
    if (!err) err = WriteAll(file.Fd(), bytes);
    if (!err) err = file.Commit();
    if (err) return FailureText(err);
    lines_ = records_.size();
    return {};
}
