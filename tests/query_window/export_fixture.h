#pragma once
// The window connected to a test server with a result on show: what both
// exports start from.
#include <functional>
#include <string>

#include <QAbstractItemModel>
#include <QComboBox>

#include "platform/screen.h"
#include "platform/widgets/dbgrid.h"
#include "support/tds_server.h"
#include "support/window_fixture.h"

// Watches the query while the export moves through it.
struct MoveWatch : TDataSetObserver {
    int moves = 0;
    bool alwaysHourGlass = true;
    bool alwaysDetached = true;
    void DataSetChanged() override {}
    void RecordChanged() override
    {
        ++moves;
        alwaysHourGlass = alwaysHourGlass && ScreenCursor() == TCursor::HourGlass;
        alwaysDetached = alwaysDetached && DM1->dsVarSel.DataSet() == nullptr;
    }
};

class ExportTest : public WindowTest {
protected:
    // One server with the demo database for a whole suite.
    static void SetUpTestSuite()
    {
        TdsTestServer::Options o;
        o.demo = true;
        demo_ = std::make_unique<TdsTestServer>(o);
    }
    static void TearDownTestSuite() { demo_.reset(); }
    void ConnectToDemo(const std::string& sql) { ShowResult(*demo_, "demo", sql); }

    // Connects the window to database on server and runs sql; afterwards the
    // result is open and nothing has been shown yet.
    void ShowResult(const TdsTestServer& server, const std::string& database, const std::string& sql)
    {
        form().cbSrvName->setEditText(QString::fromStdString(server.ServerName()));
        form().cbDBName->setEditText(QString::fromStdString(database));
        dialogs->AnswerLogin({{"velmora", "Secret-1"}});
        form().bConnectClick();
        ASSERT_TRUE(DM1->DB1.Connected()) << Shown();
        Run(sql);
    }
    void Run(const std::string& sql)
    {
        form().SetEditorText(sql);
        form().bExQueryClick();
        ASSERT_TRUE(DM1->qryVarSel.Active()) << Shown();
        dialogs->Clear();
    }

    // Runs export on the rows "n;Number n" of a connection that the server
    // drops after 3000 rows; checks the report and the grid, which shows
    // every row the server sent whole, and returns their count.
    int ExportUntilTheConnectionDrops(const std::function<void()>& exportClick)
    {
        TdsTestServer::Options o;
        o.demo = true;
        o.extraArgs = {"--fail-after-rows", "3000"};
        TdsTestServer server(o);
        ShowResult(server, "demo", "select n, label from numbers order by n");
        const int first = DM1->qryVarSel.FetchedRows();
        exportClick();
        const auto texts = dialogs->MessageTexts();
        EXPECT_EQ(texts.size(), 1u) << Shown();
        EXPECT_TRUE(!texts.empty() && texts[0].starts_with("EDBEngineError: ")) << Shown();
        EXPECT_EQ(ScreenCursor(), TCursor::Default);
        EXPECT_TRUE(GridBound());
        const long long sent = server.RowsSentWhole("drop");
        EXPECT_GT(sent, first); // it failed in the middle, not at the start
        EXPECT_EQ(DM1->qryVarSel.FetchedRows(), sent);
        EXPECT_EQ(Grid().rowCount(), sent);
        return static_cast<int>(sent);
    }

    QAbstractItemModel& Grid() { return *form().dbgVarSel->model(); }
    // The grid's text at a row and column.
    std::string GridText(int row, int column)
    {
        return Grid().data(Grid().index(row, column)).toString().toStdString();
    }
    bool GridBound() { return DM1->dsVarSel.DataSet() == &DM1->qryVarSel; }

    // The one message box shown, or null.
    const ScriptedDialogs::Shown* OnlyMessage()
    {
        const ScriptedDialogs::Shown* found = nullptr;
        for (const auto& s : dialogs->shown) {
            if (s.kind != ScriptedDialogs::Shown::Kind::Message) continue;
            if (found) return nullptr;
            found = &s;
        }
        return found;
    }
    // The one message box is this error, shown under the default cursor.
    void ExpectOnlyError(const std::string& text)
    {
        const auto* m = OnlyMessage();
        ASSERT_NE(m, nullptr) << Shown();
        EXPECT_EQ(m->text, text);
        EXPECT_EQ(m->caption, "Error");
        EXPECT_EQ(m->icon, MsgIcon::Error);
        EXPECT_EQ(ScreenCursor(), TCursor::Default);
    }

    // The messages shown so far, for failure output.
    std::string Shown()
    {
        std::string out;
        for (const auto& t : dialogs->MessageTexts()) out += "[" + t + "]";
        return out;
    }

    static inline std::unique_ptr<TdsTestServer> demo_;
};
