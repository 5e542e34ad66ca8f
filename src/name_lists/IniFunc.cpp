#include "name_lists/IniFunc.h"

#include <cerrno>

#include <QComboBox>
#include <unistd.h>

#include "platform/dialogs.h"
#include "platform/exceptions.h"
#include "platform/files/replacement.h"
#include "platform/files/textfile.h"
#include "platform/files/user_dirs.h"
#include "platform/qt_text.h"
#include "platform/text.h"

namespace {

// Reports the failure, then closes the file if it is still open; a failure
// while closing is dropped.
bool ReportAndClose(const Exception& e, TextFile& f)
{
    ShowErrorReport(e);
    if (f.IsOpen()) {
        try {
            f.Close();
        } catch (const Exception&) {}
    }
    return false;
}

// Reloading the items must not change what the user sees in the edit field,
// but QComboBox::clear() empties it and the first new item would replace it.
class EditTextKept {
public:
    explicit EditTextKept(QComboBox& cb) : cb_(cb), text_(cb.currentText()) {}
    ~EditTextKept()
    {
        if (cb_.isEditable()) cb_.setEditText(text_);
    }
    EditTextKept(const EditTextKept&) = delete;
    EditTextKept& operator=(const EditTextKept&) = delete;

private:
    QComboBox& cb_;
    QString text_;
};

// An installed program has its menu entry in PREFIX/share beside PREFIX/bin
// (the layout src/app/desktop installs). Its folder belongs to the system or
// the package, not to one user's names, even when root could write there.
constexpr const char* kInstalledEntry = "../share/applications/org.velmora.Velmora.desktop";

// Copies a list an earlier build kept beside the program into path, whole
// or not at all; the old file stays where it is, since others may read it.
// A failure is reported; false then.
bool CopyEarlierList(const std::string& old, const std::string& path)
{
    try {
        MakeDirs(DirOf(path));
        if (const int err = CopyWhole(old, path)) throw EInOutError::FromErrno(err);
        return true;
    } catch (const Exception& e) {
        ShowErrorReport(e);
        return false;
    }
}

} // namespace

std::string ExecutableDir()
{
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) throw EInOutError::FromErrno(errno);
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    return buf.substr(0, buf.rfind('/') + 1);
}

std::string ChooseListFolder(const std::string& exeDir)
{
    const bool installed = ::access((exeDir + kInstalledEntry).c_str(), F_OK) == 0;
    if (!installed && ::access(exeDir.c_str(), W_OK) == 0) return exeDir;
    return XdgDir("XDG_DATA_HOME", ".local/share") + "/velmora/";
}

std::string ListFolder()
{
    // Chosen once, so that a folder whose rights change during the run
    // never splits the names between two places.
    static const std::string folder = ChooseListFolder(ExecutableDir());
    return folder;
}

std::string EarlierListFolder()
{
    const std::string exeDir = ExecutableDir();
    return ListFolder() == exeDir ? std::string() : exeDir;
}

bool ListFileExists(const std::string& fileName) { return !fileName.empty() && FileOpensForReading(fileName); }

bool LoadComboList(const std::string& fileName, QComboBox* comboBox)
{
    return LoadComboListIn(ListFolder(), EarlierListFolder(), fileName, comboBox);
}

bool LoadComboListIn(const std::string& folder, const std::string& earlier, const std::string& fileName,
                     QComboBox* comboBox)
{
    if (fileName.empty() || !comboBox) return false;
    TextFile f;
    bool kept = true;
    try {
        f.Assign(folder + fileName);
        // A file that is there but does not open for reading is not emptied
        // by the creation step: opening it raises the real failure instead.
        if (!ListFileExists(f.Path()) && FileIsMissing(f.Path())) {
            const std::string old = earlier.empty() ? std::string() : earlier + fileName;
            if (old.empty() || !ListFileExists(old)) {
                MakeDirs(folder.substr(0, folder.size() - 1));
                f.Rewrite();
                f.Close();
                return true;
            }
            // Where the copy fails the names still show, read where they are.
            kept = CopyEarlierList(old, f.Path());
            if (!kept) f.Assign(old);
        }
        f.Reset();
        EditTextKept keep(*comboBox);
        comboBox->clear();
        while (!f.Eof()) {
            const std::string line = f.ReadLn();
            if (!Trimmed(line).empty()) comboBox->addItem(ToQ(line));
        }
        f.Close();
        return kept;
    } catch (const Exception& e) {
        return ReportAndClose(e, f);
    }
}

bool AppendListLine(const std::string& fileName, const std::string& value)
{
    if (fileName.empty() || Trimmed(value).empty()) return false;
    TextFile f;
    try {
        f.Assign(ListFolder() + fileName);
        if (!ListFileExists(f.Path())) return false;
        f.Append();
        // A hand-edited last line without its line end would swallow the name.
        if (!f.EndsWithLineEnd()) f.Write("\r\n");
        f.WriteLn(value);
        f.Close();
        return true;
    } catch (const Exception& e) {
        return ReportAndClose(e, f);
    }
}

bool ComboHasItem(const std::string& value, const QComboBox* comboBox)
{
    if (!comboBox) return false;
    const std::string wanted = AnsiUpperCase(value);
    for (int i = 0; i < comboBox->count(); ++i)
        if (AnsiUpperCase(FromQ(comboBox->itemText(i))) == wanted) return true;
    return false;
}
