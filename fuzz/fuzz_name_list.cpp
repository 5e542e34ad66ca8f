// The name-list reader: a list file of any bytes, read line by line, loaded
// into a combo box, and appended to. Each step is checked against the line
// rules written out plainly below.
#include <QComboBox>
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "name_lists/IniFunc.h"
#include "platform/files/textfile.h"
#include "platform/qt_text.h"
#include "platform/text.h"

namespace {

// The lines a reader sees: the first byte 26 ends the file, every CR ends a
// line (an LF right behind it belongs to that end), a bare LF is text, and
// the last line needs no line end.
std::vector<std::string> ExpectedLines(std::string_view bytes)
{
    bytes = bytes.substr(0, bytes.find('\x1a'));
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r') {
            line += bytes[i];
            continue;
        }
        lines.push_back(std::move(line));
        line.clear();
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> ExpectedItems(std::string_view bytes)
{
    std::vector<std::string> items;
    for (auto& l : ExpectedLines(bytes))
        if (!Trimmed(l).empty()) items.push_back(std::move(l));
    return items;
}

// The file after appending value: cut at the first byte 26 among the last
// 128 bytes, a line end for a last line that has none, then value and CR LF.
std::string ExpectedAfterAppend(std::string bytes, std::string_view value)
{
    const std::size_t tail = bytes.size() > 128 ? bytes.size() - 128 : 0;
    const std::size_t cut = bytes.find('\x1a', tail);
    if (cut != std::string::npos) bytes.resize(cut);
    const bool ended = bytes.empty() || bytes.back() == '\r' ||
                       (bytes.back() == '\n' && bytes.size() >= 2 && bytes[bytes.size() - 2] == '\r');
    if (!ended) bytes += "\r\n";
    bytes += value;
    bytes += "\r\n";
    return bytes;
}

std::string Joined(const std::vector<std::string>& v)
{
    std::string out;
    for (const auto& s : v) out += "[" + s + "]";
    return out;
}

std::vector<std::string> ReadAllLines(const std::string& path, std::size_t bound)
{
    TextFile f(path);
    f.Reset();
    std::vector<std::string> lines;
    while (!f.Eof()) {
        lines.push_back(f.ReadLn());
        fuzz::Check(lines.size() <= bound, "ReadLn makes no progress");
    }
    f.Close();
    return lines;
}

std::vector<std::string> Items(const QComboBox& cb)
{
    std::vector<std::string> items;
    for (int i = 0; i < cb.count(); ++i) items.push_back(FromQ(cb.itemText(i)));
    return items;
}

ScriptedDialogs* g_dialogs = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dialogs = &fuzz::StartQtWithScriptedDialogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string value = in.ConsumeRandomLengthString(64);
    const std::string bytes = in.ConsumeRemainingBytesAsString();

    // The reader itself, over a file in the scratch folder.
    const std::string scratch = fuzz::ScratchDir() + "/list.ini";
    fuzz::WriteBytes(scratch, bytes);
    const auto lines = ReadAllLines(scratch, bytes.size() + 1);
    fuzz::Check(lines == ExpectedLines(bytes), "lines differ from the line rules", Joined(lines));

    // Load, append and load again, as the window does, in the lists' folder.
    static const std::string name = "fuzz-names-" + std::to_string(::getpid()) + ".ini";
    const std::string path = ListFolder() + name;
    fuzz::WriteBytes(path, bytes);
    g_dialogs->Clear();
    QComboBox cb;
    cb.setEditable(true);
    cb.setEditText(QStringLiteral("typed"));
    fuzz::Check(LoadComboList(name, &cb), "LoadComboList failed");
    fuzz::Check(Items(cb) == ExpectedItems(bytes), "items differ from the non-blank lines", Joined(Items(cb)));
    fuzz::Check(cb.currentText() == QStringLiteral("typed"), "loading changed the edit text");

    const bool appended = AppendListLine(name, value);
    fuzz::Check(appended == !Trimmed(value).empty(), "AppendListLine result");
    const std::string after = fuzz::ReadBytes(path);
    const std::string expected = appended ? ExpectedAfterAppend(bytes, value) : bytes;
    fuzz::Check(after == expected, "file after the append", after);
    fuzz::Check(LoadComboList(name, &cb), "second LoadComboList failed");
    fuzz::Check(Items(cb) == ExpectedItems(after), "items after the append", Joined(Items(cb)));
    fuzz::Check(g_dialogs->shown.empty(), "a dialog was shown",
                g_dialogs->shown.empty() ? "" : g_dialogs->shown[0].text);
    ::unlink(path.c_str());
    return 0;
}
