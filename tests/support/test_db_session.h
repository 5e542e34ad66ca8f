#pragma once
// The engine's pieces as the data module holds them, connected through the
// scripted login prompt: for the engine's and the grid's tests and the
// benchmarks.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/db/db.h"
#include "platform/exceptions.h"
#include "support/scripted_dialogs.h"
#include "platform/text.h"

// "ClassName: Message" of the failure of type E that f raises, or "no failure".
template <class E = Exception>
std::string FailureOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const E& e) {
        return e.ClassName() + ": " + e.Message();
    }
    return "no failure";
}

inline bool Contains(const std::string& hay, const std::string& needle)
{
    return hay.find(needle) != std::string::npos;
}

struct TestDbSession {
    using Login = std::optional<std::pair<std::string, std::string>>;

    ScopedScriptedDialogs dialogs;
    TDBEngine engine;
    TSession session{engine};
    TDatabase db{engine};
    TQuery q{engine, "qryVarSel"};
    TDataSource ds;

    // The alias with the five parameters the data module registers.
    void Alias(const std::string& server, const std::string& database)
    {
        session.AddAlias("tmpVelmoraToMSSQL", "MSSQL",
                         {"SERVER NAME=" + server, "DATABASE NAME=" + database, "LANGDRIVER=Pdox ANSI Cyrillic",
                          "SQLPASSTHRU MODE=SHARED AUTOCOMMIT", "OPEN MODE=READ/WRITE"});
        session.SetActive(false);
        db.SetAliasName("tmpVelmoraToMSSQL");
        db.SetDatabaseName(database);
        q.SetDatabaseName(database);
    }
    void Connect(const std::string& server, const std::string& database, Login login)
    {
        Alias(server, database);
        dialogs->AnswerLogin(std::move(login));
        db.SetConnected(true);
    }
    // What the Execute button does with the editor's text.
    void Run(std::string_view sql)
    {
        q.SetSQL(EachLineEndsInCrLf(sql));
        q.Prepare();
        q.Open();
    }
    // Every cell of the current record, joined by '|'.
    std::string Record()
    {
        std::string out;
        for (int i = 0; i < q.FieldCount(); ++i) {
            if (i) out += '|';
            out += q.Fields(i).AsString();
        }
        return out;
    }
};

inline TestDbSession::Login As(std::string user, std::string password)
{
    return std::make_pair(std::move(user), std::move(password));
}
