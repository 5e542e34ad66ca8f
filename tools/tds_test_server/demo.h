#pragma once
#include <string>

namespace tds {

// Builds the demo database (related tables in every type, and `numbers`).
void createDemo(const std::string& path);

} // namespace tds
