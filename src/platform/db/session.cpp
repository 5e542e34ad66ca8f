// The alias registry, sessions, and the parameter scan of a query's text.
#include "platform/db/db.h"
#include "platform/db/param_scan.h"

#include <algorithm>

#include "platform/text.h"

// ---------------------------------------------------------------- aliases

bool TDBEngine::HasAlias(std::string_view name) const { return FindAlias(name) != nullptr; }

const TAliasDef* TDBEngine::FindAlias(std::string_view name) const
{
    // Keys are in upper case, so the lookup ignores case. The pointer leads into the map's own
    // entry: a later PutAlias under the same name changes what it points at, and RemoveAlias
    // leaves it dangling.
    auto it = aliases_.find(AnsiUpperCase(name));
    return it == aliases_.end() ? nullptr : &it->second.def;
}

void TDBEngine::PutAlias(std::string name, TAliasDef def)
{
    // The key is made first, as name is moved into the entry below. Putting an alias again also
    // replaces the spelling that AliasNames gives.
    std::string key = AnsiUpperCase(name);
    aliases_.insert_or_assign(std::move(key), AliasEntry{std::move(name), std::move(def)});
}

void TDBEngine::RemoveAlias(std::string_view name) { aliases_.erase(AnsiUpperCase(name)); }

std::vector<std::string> TDBEngine::AliasNames() const
{
    std::vector<std::string> names;
    names.reserve(aliases_.size());
    for (const auto& entry : aliases_) names.push_back(entry.second.name);
    return names;
}

void TDBEngine::Register(TDatabase* db)
{
    if (std::find(databases_.begin(), databases_.end(), db) == databases_.end()) databases_.push_back(db);
}

// The list holds plain pointers that FindDatabase follows, so a database must be taken out before
// it is destroyed.
void TDBEngine::Unregister(TDatabase* db) { std::erase(databases_, db); }

TDatabase* TDBEngine::FindDatabase(std::string_view name) const
{
    const std::string key = AnsiUpperCase(name);
    // Names are read afresh on each call, so a renamed database is found by its new name. Of two
    // with the same name, the one registered first wins.
    for (TDatabase* db : databases_)
        if (AnsiUpperCase(db->DatabaseName()) == key) return db;
    return nullptr;
}

// ---------------------------------------------------------------- session

bool TSession::IsAlias(std::string_view name)
{
    active_ = true;
    return engine_.HasAlias(name);
}

void TSession::DeleteAlias(std::string_view name)
{
    active_ = true;
    engine_.RemoveAlias(name);
}

void TSession::AddAlias(std::string name, std::string driver, std::vector<std::string> params)
{
    active_ = true;
    engine_.PutAlias(std::move(name), TAliasDef{std::move(driver), std::move(params)});
}

// ---------------------------------------------------------------- parameter scan

ParamScan ScanParams(std::string_view sql)
{
    ParamScan out;
    out.text.reserve(sql.size());
    ScanParamPieces(sql, ParamScanState::Outside, [&](ParamPiece kind, std::size_t begin, std::size_t end) {
        switch (kind) {
        case ParamPiece::DoubledColon: out.text += ':'; return;
        case ParamPiece::Marker: {
            // The colon is skipped, then a quoted name loses its quotes: :"my id" gives my id. A
            // lone quote is empty after the erase, hence the second empty() test before back().
            std::string name(sql.substr(begin + 1, end - begin - 1));
            if (!name.empty() && IsParamQuote(name.front())) {
                if (name.front() == '\'' || name.front() == '"') name.erase(0, 1);
                if (!name.empty() && (name.back() == '\'' || name.back() == '"')) name.pop_back();
            }
            // Repeated and empty names are kept too, so that the entries of params match, in
            // order, the '?' written for the markers.
            out.params.push_back(std::move(name));
            out.text += '?';
            return;
        }
        default: out.text.append(sql.substr(begin, end - begin));
        }
    });
    return out;
}
