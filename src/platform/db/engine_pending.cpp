// Placeholder until the ODBC engine and the data-aware widgets land; it
// only lets the window build and does nothing.
#include "platform/db/db.h"
#include "platform/widgets/dbgrid.h"
#include <algorithm>
// Keeps aliases, registered databases, names, SQL text and the data set of a data source in
// memory, while connections and queries answer as closed and empty. A session passes its alias
// calls to the engine, which owns the alias table. Opening, moving and fetching change no state,
// so callers need no particular order of calls. Impl is empty but must be complete before the
// engine's constructor and destructor, which create and delete it.
struct TDBEngine::Impl {};
TDBEngine::TDBEngine() : impl_(std::make_unique<Impl>()) {}
TDBEngine::~TDBEngine() = default;
bool TDBEngine::HasAlias(std::string_view n) const { return aliases_.count(std::string(n)); }
// The pointer leads into aliases_ itself, so it must not be used after RemoveAlias erases that
// entry; null means no such alias.
const TAliasDef* TDBEngine::FindAlias(std::string_view n) const { auto it = aliases_.find(std::string(n)); return it==aliases_.end()?nullptr:&it->second; }
// An existing alias of the same name gets the new definition.
void TDBEngine::PutAlias(std::string n, TAliasDef d) { aliases_[n]=std::move(d); }
void TDBEngine::RemoveAlias(std::string_view n) { aliases_.erase(std::string(n)); }
std::vector<std::string> TDBEngine::AliasNames() const { std::vector<std::string> v; for (auto& [k,_]:aliases_) v.push_back(k); return v; }
void TDBEngine::Register(TDatabase* d) { databases_.push_back(d); }
// Drops each entry equal to d, and does nothing when d is not in the list.
void TDBEngine::Unregister(TDatabase* d) { databases_.erase(std::remove(databases_.begin(), databases_.end(), d), databases_.end()); }
TDatabase* TDBEngine::FindDatabase(std::string_view) const { return nullptr; }
// The session turns active even when the alias turns out not to exist.
bool TSession::IsAlias(std::string_view n) { active_=true; return engine_.HasAlias(n); }
void TSession::DeleteAlias(std::string_view n) { active_=true; engine_.RemoveAlias(n); }
void TSession::AddAlias(std::string n, std::string d, std::vector<std::string> p) { active_=true; engine_.PutAlias(std::move(n), {std::move(d), std::move(p)}); }
struct TDatabase::Conn {};
TDatabase::TDatabase(TDBEngine& e) : engine_(e) {}
TDatabase::~TDatabase() = default;
void TDatabase::SetDatabaseName(std::string n) { databaseName_ = std::move(n); }
void TDatabase::SetAliasName(std::string n) { aliasName_ = std::move(n); }
bool TDatabase::Connected() const { return false; }
// Connected() stays false after SetConnected(true), and nothing is thrown.
void TDatabase::SetConnected(bool) {}
struct TQuery::Cursor {};
TQuery::TQuery(TDBEngine& e, std::string n) : engine_(e), name_(std::move(n)) {}
TQuery::~TQuery() = default;
void TQuery::SetDatabaseName(std::string n) { databaseName_ = std::move(n); }
void TQuery::SetSQL(std::string_view t) { sql_ = t; }
void TQuery::Prepare() {}
void TQuery::UnPrepare() {}
void TQuery::Open() {}
void TQuery::Close() {}
void TQuery::First() {}
void TQuery::Next() {}
void TQuery::Prior() {}
void TQuery::Last() {}
bool TQuery::IsEmpty() { return true; }
void TQuery::MoveTo(int) {}
int TQuery::FetchedRows() const { return 0; }
// True together with zero fetched rows, so a loop that fetches until this holds ends at once.
bool TQuery::AllFetched() const { return true; }
bool TQuery::FetchMore() { return false; }
std::string TQuery::CellText(int, int) const { return {}; }
bool TQuery::CellIsNull(int, int) const { return true; }
bool TField::IsNull() const { return true; }
std::string TField::AsString() const { return {}; }
void TQuery::AddObserver(TDataSetObserver*) {}
void TQuery::RemoveObserver(TDataSetObserver*) {}
TDataSource::~TDataSource() = default;
// Only the pointer is kept; q is not told of it through AddObserver.
void TDataSource::SetDataSet(TQuery* q) { dataSet_ = q; }
void TDataSource::DataSetChanged() {}
void TDataSource::RecordChanged() {}
struct TDBGrid::Impl {};
TDBGrid::TDBGrid(QWidget* p) : QTableView(p) {}
TDBGrid::~TDBGrid() = default;
void TDBGrid::SetDataSource(TDataSource*) {}
struct TDBNavigator::Impl {};
TDBNavigator::TDBNavigator(QWidget* p) : QWidget(p) {}
TDBNavigator::~TDBNavigator() = default;
void TDBNavigator::SetDataSource(TDataSource*) {}
