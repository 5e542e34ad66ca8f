// Spreadsheet export through the window into a real headless LibreOffice,
// read back over a UNO connection of the test's own.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>

#include "export_fixture.h"
#include "office_client.h"
#include "office_tests.h"

namespace fs = std::filesystem;
using css::uno::Reference;
using css::uno::UNO_QUERY_THROW;
using Doc = Reference<css::sheet::XSpreadsheetDocument>;

namespace {

// The offices that this process started and that still run, found through
// the shell that waits for each of them (our child, leader of its group).
std::vector<OfficeInfo> RunningOffices()
{
    std::vector<OfficeInfo> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != ::getpid() ||
            state == 'Z')
            continue;
        std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string a; std::getline(cmd, a, '\0');) args.push_back(a);
        const std::string accept = "--accept=pipe,name=";
        const auto pipe = std::find_if(args.begin(), args.end(), [&](const std::string& a) { return a.starts_with(accept); });
        if (args.size() < 5 || args[0] != "/bin/sh" || pipe == args.end()) continue;
        const std::string pipeName = pipe->substr(accept.size(), pipe->find(';') - accept.size());
        const bool headless = std::find(args.begin(), args.end(), "--headless") != args.end();
        out.push_back(OfficeInfo{std::stoi(name), pipeName, args[4], headless});
    }
    return out;
}

// Texts of a block of the first sheet, one string per row with the cells
// joined by '|'; a number shows as '#' and its value.
std::vector<std::string> SheetRows(const Doc& doc, int rows, int columns)
{
    Reference<css::container::XIndexAccess> sheets(doc->getSheets(), UNO_QUERY_THROW);
    Reference<css::sheet::XSpreadsheet> sheet(sheets->getByIndex(0), UNO_QUERY_THROW);
    Reference<css::sheet::XCellRangeData> range(sheet->getCellRangeByPosition(0, 0, columns - 1, rows - 1),
                                                UNO_QUERY_THROW);
    std::vector<std::string> out;
    for (const auto& row : range->getDataArray()) {
        std::string line;
        for (sal_Int32 i = 0; i < row.getLength(); ++i) {
            if (i > 0) line += '|';
            rtl::OUString s;
            double d = 0;
            if ((row[i] >>= d)) line += '#' + std::to_string(static_cast<long long>(d));
            else if ((row[i] >>= s)) line += ToUtf8(s);
        }
        out.push_back(line);
    }
    return out;
}

class SpreadsheetExport : public ExportTest {
protected:
    void SetUp() override
    {
        ExportTest::SetUp();
        for (const auto& o : RunningOffices()) before_.insert(o.processGroup);
    }
    // The program leaves its offices running; the test ends them.
    void TearDown() override
    {
        for (auto& d : docs_) {
            try {
                CloseDocument(d);
            } catch (...) {
                // its office may be gone already
            }
        }
        docs_.clear();
        clients_.clear();
        for (const auto& o : NewOffices()) EndOffice(o);
        SetScreenCursor(TCursor::Default);
        ExportTest::TearDown();
    }

    // Offices started since the test began.
    std::vector<OfficeInfo> NewOffices()
    {
        std::vector<OfficeInfo> out;
        for (const auto& o : RunningOffices())
            if (!before_.count(o.processGroup)) out.push_back(o);
        return out;
    }
    // The one document of an office, closed when the test ends.
    Doc DocumentOf(const OfficeInfo& office)
    {
        clients_.push_back(std::make_unique<OfficeClient>(office));
        Doc doc = clients_.back()->OnlySpreadsheet();
        docs_.push_back(doc);
        return doc;
    }
    // The export's one new office and its document.
    Doc ExportedDocument()
    {
        const auto offices = NewOffices();
        EXPECT_EQ(offices.size(), 1u);
        if (offices.size() != 1) return {};
        return DocumentOf(offices.front());
    }

private:
    std::set<pid_t> before_;
    std::vector<std::unique_ptr<OfficeClient>> clients_;
    std::vector<Doc> docs_;
};

TEST_F(SpreadsheetExport, NamesAndRecordsFillTheFirstRowsOfANewUnsavedDocument)
{
    ConnectToDemo("select id, name, city from customers where id in (1, 3) order by id");
    MoveWatch watch;
    DM1->qryVarSel.AddObserver(&watch);
    std::vector<std::pair<TCursor, bool>> atMessage; // cursor and binding while the message is up
    dialogs->onShow = [&](const ScriptedDialogs::Shown&) { atMessage.emplace_back(ScreenCursor(), GridBound()); };
    form().sbExportClick();
    DM1->qryVarSel.RemoveObserver(&watch);

    const auto* m = OnlyMessage();
    ASSERT_NE(m, nullptr) << Shown();
    EXPECT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(m->text, "The export is finished !");
    EXPECT_EQ(m->caption, "Velmora");
    EXPECT_EQ(m->icon, MsgIcon::Information);
    EXPECT_EQ(atMessage, (std::vector<std::pair<TCursor, bool>>{{TCursor::Default, true}}));
    EXPECT_GE(watch.moves, 1);
    EXPECT_TRUE(watch.alwaysHourGlass);
    EXPECT_TRUE(watch.alwaysDetached);
    EXPECT_EQ(DM1->qryVarSel.RecNo(), 1);
    EXPECT_TRUE(DM1->qryVarSel.Eof());
    EXPECT_EQ(form().dbgVarSel->currentIndex().row(), 1);

    // The office runs on with the document, which nobody saved.
    Doc doc = ExportedDocument();
    ASSERT_TRUE(doc.is());
    EXPECT_TRUE(IsUnsaved(doc));
    EXPECT_EQ(SheetRows(doc, 4, 4), (std::vector<std::string>{
                                        "id|name|city|",
                                        "#1|José Müller|Zürich|",
                                        "#3|Smith; Jones & Co|London|",
                                        "|||",
                                    }));
}

TEST_F(SpreadsheetExport, ValuesArriveAsTextsNeverAsFormulas)
{
    ConnectToDemo("select id, phone, name, '=1+1' as f, credit_limit from customers where id in (2, 4) order by id");
    form().sbExportClick();
    EXPECT_EQ(dialogs->MessageTexts(), std::vector<std::string>{"The export is finished !"});
    Doc doc = ExportedDocument();
    ASSERT_TRUE(doc.is());
    using K = CellContent;
    struct Case {
        int row, column;
        CellContent expected;
    } cases[] = {
        {2, 2, {K::Text, "+7 495 123-45-67", 0}},
        {2, 3, {K::Text, "Иван Петров", 0}},
        {2, 4, {K::Text, "=1+1", 0}},
        {2, 5, {K::Number, "1500.5", 1500.5}},
        {3, 2, {K::Empty, "", 0}}, // a null
        {3, 3, {K::Text, "Αλέξανδρος Παπαδόπουλος", 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadCell(doc, c.row, c.column), c.expected) << c.row << "," << c.column;
}

TEST_F(SpreadsheetExport, TwoExportsGiveTwoOfficesEachFilledFromRowOne)
{
    ConnectToDemo("select top 1 name from customers order by id");
    form().sbExportClick();
    Run("select top 2 id from customers order by id desc");
    form().sbExportClick();
    EXPECT_EQ(dialogs->MessageTexts(), (std::vector<std::string>{"The export is finished !"}));

    auto offices = NewOffices();
    ASSERT_EQ(offices.size(), 2u);
    std::set<std::vector<std::string>> sheets;
    for (const auto& o : offices) sheets.insert(SheetRows(DocumentOf(o), 3, 1));
    EXPECT_EQ(sheets, (std::set<std::vector<std::string>>{{"name", "José Müller", ""}, {"id", "#6", "#5"}}));
}

TEST_F(SpreadsheetExport, WithoutAnOfficeTheFailureIsReportedAndTheGridComesBack)
{
    ConnectToDemo("select id, name from customers order by id");
    DM1->qryVarSel.MoveTo(3);
    const std::string missing = ::testing::TempDir() + "/velmora-no-office/soffice";
    ::setenv("VELMORA_SOFFICE", missing.c_str(), 1);
    form().sbExportClick();
    ::unsetenv("VELMORA_SOFFICE");

    ExpectOnlyError("EOleSysError: Invalid class string.");
    EXPECT_TRUE(GridBound());
    EXPECT_EQ(Grid().rowCount(), 6);
    EXPECT_EQ(GridText(3, 0), "4");
    EXPECT_TRUE(NewOffices().empty());
}

TEST_F(SpreadsheetExport, WithoutRowsOnlyTheMessageShowsAndNoOfficeStarts)
{
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "a result without rows" : "no statement run");
        if (connected) ConnectToDemo("select * from customers where id = 0");
        SetScreenCursor(TCursor::HourGlass);
        form().sbExportClick();
        ExpectOnlyError("There is no open data set !");
        EXPECT_EQ(dialogs->shown.size(), 1u);
        EXPECT_TRUE(NewOffices().empty());
        dialogs->Clear();
    }
}

// Ends the export's office when the query reaches a record.
struct OfficeKiller : TDataSetObserver {
    std::function<std::vector<OfficeInfo>()> offices;
    int at = 0, moves = 0;
    void DataSetChanged() override {}
    void RecordChanged() override
    {
        if (++moves == at)
            for (const auto& o : offices()) EndOffice(o);
    }
};

TEST_F(SpreadsheetExport, AnOfficeThatDiesMidwayIsReportedAndTheGridComesBack)
{
    ConnectToDemo("select top 5000 n, label from numbers order by n");
    OfficeKiller killer;
    killer.offices = [this] { return NewOffices(); };
    killer.at = 1000;
    DM1->qryVarSel.AddObserver(&killer);
    form().sbExportClick();
    DM1->qryVarSel.RemoveObserver(&killer);

    ASSERT_GE(killer.moves, killer.at);
    const auto texts = dialogs->MessageTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with("EOleException: ")) << texts[0];
    EXPECT_EQ(ScreenCursor(), TCursor::Default);
    EXPECT_TRUE(GridBound());
    EXPECT_GT(Grid().rowCount(), 0);
    EXPECT_LT(DM1->qryVarSel.RecNo(), 4999); // it stopped there
}

TEST_F(SpreadsheetExport, ADatabaseFailureMidwayKeepsTheCellsSent)
{
    const int fetched = ExportUntilTheConnectionDrops([&] { form().sbExportClick(); });
    Doc doc = ExportedDocument();
    ASSERT_TRUE(doc.is());
    std::vector<std::string> expected{"n|label"};
    for (int n = 1; n <= fetched; ++n) expected.push_back('#' + std::to_string(n) + "|Number " + std::to_string(n));
    expected.push_back("|");
    EXPECT_EQ(SheetRows(doc, fetched + 2, 2), expected);
}

} // namespace
