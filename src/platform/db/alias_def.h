#pragma once
// An alias as the engine keeps it: the driver it names and its parameters.
#include <string>
#include <vector>

struct TAliasDef {
    std::string driver;
    std::vector<std::string> params; // "NAME=value", in order
};
