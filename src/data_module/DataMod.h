#pragma once
// The data module: the program's session, connection, query and data source.
#include <string>

#include "platform/db/db.h"

class TDM1 {
public:
    // Past rowCacheBudget bytes the rows of a result continue in a temporary file.
    explicit TDM1(std::size_t rowCacheBudget = kRowCacheMemoryBudget);
    ~TDM1(); // closes the query and the connection
    TDM1(const TDM1&) = delete;
    TDM1& operator=(const TDM1&) = delete;

    void DM1Create();
    // Registers the alias "tmpVelmoraToMSSQL" for the server and database;
    // false after a message or a reported failure.
    bool CreateServerAlias(const std::string& ServerName, const std::string& DatabaseName);

    static constexpr const char* AliasName = "tmpVelmoraToMSSQL";

private:
    TDBEngine engine_; // first: the components below use it until they go

public:
    TSession Session1;
    TDatabase DB1;
    TQuery qryVarSel;
    TDataSource dsVarSel;
};

// The program-wide data module (owned by main()).
extern TDM1* DM1;
