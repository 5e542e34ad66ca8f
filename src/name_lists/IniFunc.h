#pragma once
// The remembered names: "servers.ini" and "dbnames.ini" in the lists' folder
// (ListFolder), one name per line.
#include <string>
#include <string_view>

class QComboBox;

bool ListFileExists(const std::string& fileName);
bool LoadComboList(const std::string& fileName, QComboBox* comboBox);
bool AppendListLine(const std::string& fileName, const std::string& value);
bool ComboHasItem(const std::string& value, const QComboBox* comboBox);

// The executable's directory with its trailing separator.
std::string ExecutableDir();

// Where the lists of a program in exeDir (with its trailing separator) live:
// exeDir itself when the user may write there and the program is not
// installed (a build, or a copy in a folder of its own); otherwise
// $XDG_DATA_HOME/velmora/, by default ~/.local/share/velmora/.
std::string ChooseListFolder(const std::string& exeDir);

// The lists' folder of this run, with its trailing separator: chosen at the
// first call and kept for the rest of the run.
std::string ListFolder();

// Where earlier builds kept the lists of this program when this run keeps
// them elsewhere: the executable's directory; otherwise empty.
std::string EarlierListFolder();

// LoadComboList with its folders given: a list missing from folder that
// earlier (when not empty) holds is first copied from there, byte for byte
// and whole or not at all, and never again once folder has it. Where the
// copy fails, the failure is reported, the names are read from earlier and
// the result is false; the file in earlier is never changed.
bool LoadComboListIn(const std::string& folder, const std::string& earlier, const std::string& fileName,
                     QComboBox* comboBox);
