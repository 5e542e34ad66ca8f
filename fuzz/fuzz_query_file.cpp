// The query-file loader: a file of any bytes is opened through the window's
// Open handler and saved again with Save; the saved bytes are the file's
// bytes with every lone CR and lone LF made CR LF, and nothing else changes.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <memory>
#include <string>

#include "data_module/DataMod.h"
#include "fuzz_support.h"
#include "platform/text.h"
#include "query_window/VarQry1.h"
#include "query_window/query_file.h"

namespace {
ScriptedDialogs* g_dialogs = nullptr;
std::unique_ptr<TDM1> g_dm;
std::unique_ptr<TfrmQuery> g_form;

std::string Shown() { return g_dialogs->shown.empty() ? std::string() : g_dialogs->shown.front().text; }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dialogs = &fuzz::StartQtWithScriptedDialogs();
    g_dm = std::make_unique<TDM1>();
    DM1 = g_dm.get();
    g_form = std::make_unique<TfrmQuery>();
    frmQuery = g_form.get();
    std::atexit([] {
        frmQuery = nullptr;
        g_form.reset();
        DM1 = nullptr;
        g_dm.reset();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string expected = CrLfLineBreaks(bytes);
    const std::string path = fuzz::ScratchDir() + "/query.sql";
    fuzz::WriteBytes(path, bytes);

    // The loader on its own.
    fuzz::Check(ReadQueryFile(path) == expected, "ReadQueryFile", ReadQueryFile(path));

    // Open, then Save, through the window.
    TfrmQuery& form = *g_form;
    g_dialogs->Clear();
    g_dialogs->AnswerFile(path);
    form.bOpenQryClick();
    fuzz::Check(g_dialogs->shown.size() == 1, "opening showed a message", Shown());
    fuzz::Check(form.QueryFileName() == path, "edQName after Open");
    fuzz::Check(!form.bSaveQry->isEnabled(), "Save is enabled after Open");
    fuzz::Check(form.EditorText() == expected, "the editor holds other bytes than the file", form.EditorText());

    form.bSaveQryClick();
    fuzz::Check(g_dialogs->shown.size() == 1, "saving showed a message", Shown());
    const std::string saved = fuzz::ReadBytes(path);
    fuzz::Check(saved == expected, "the saved file differs from the opened one", saved);
    return 0;
}
