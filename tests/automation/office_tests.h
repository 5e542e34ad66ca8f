#pragma once
// For test programs that start offices: each office ends with its program,
// even when the program dies early.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

// Offices started by a test program end with it, even when it dies early.
class OfficesEndWithThisProgram : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("VELMORA_OFFICE_ENDS_WITH_PID", std::to_string(::getpid()).c_str(), 1); }
};
inline const auto* const kOfficesEndWithThisProgram =
    ::testing::AddGlobalTestEnvironment(new OfficesEndWithThisProgram);
