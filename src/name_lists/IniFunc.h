#pragma once
// The remembered names: "servers.ini" and "dbnames.ini" beside the executable,
// one name per line.
#include <string>
#include <string_view>

class QComboBox;

bool ListFileExists(const std::string& fileName);
bool LoadComboList(const std::string& fileName, QComboBox* comboBox);
bool AppendListLine(const std::string& fileName, const std::string& value);
bool ComboHasItem(const std::string& value, const QComboBox* comboBox);

// The executable's directory with its trailing separator.
std::string ExecutableDir();
