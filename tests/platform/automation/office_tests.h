#pragma once
// For test programs that use an office: a home of their own and a profile
// of its own for each case, so that a case meets only the office it starts
// itself (never the user's, never that of a test running beside it, never
// that of the case before it), and an automation session for the run,
// as the program has. Without a display the office runs headless; it ends
// with the session, before the home goes.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/automation/automation.h"
#include "platform/work.h"

class OfficeTestRun : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string tmpl = std::filesystem::path(::testing::TempDir() + "/velmora-home-XXXXXX").lexically_normal();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        home_ = tmpl;
        const std::string runtime = home_ + "/run";
        ::mkdir(runtime.c_str(), 0700);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        session_ = std::make_unique<AutomationSession>();
    }
    void TearDown() override
    {
        session_.reset();
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    static const std::string& Home() { return home_; }

private:
    static inline std::string home_;
    std::unique_ptr<AutomationSession> session_;
};
// Each case on a profile of its own, made fresh as the case starts: no case
// meets the office of another, also when one program runs several of them
// (ctest runs each case as a program of its own).
class OfficeCaseProfile : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override
    {
        std::string tmpl = OfficeTestRun::Home() + "/case-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return;
        const std::string config = tmpl + "/.config";
        ::mkdir(config.c_str(), 0700);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
};

// A profile of its own for the scope (a fresh $XDG_CONFIG_HOME in the
// test's home): no office runs on it yet.
class FreshProfile {
public:
    FreshProfile()
    {
        std::string tmpl = OfficeTestRun::Home() + "/config-XXXXXX";
        if (::mkdtemp(tmpl.data())) config_ = tmpl;
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
        ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    }
    ~FreshProfile() { ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1); }
    FreshProfile(const FreshProfile&) = delete;
    FreshProfile& operator=(const FreshProfile&) = delete;
    std::string Dir() const { return std::filesystem::path(config_ + "/libreoffice/4").lexically_normal().string(); }

private:
    std::string config_;
    std::string old_;
};

// Once the test let go of its application objects: waits until the
// automation worker, which destroys them after what was posted before, has
// done so and so sent their last cells.
inline void ReleasesDone()
{
    if (AutomationSession* session = AutomationSession::Current())
        session->Worker()->Post([] {})->WaitFor(std::chrono::seconds(60));
}

inline const auto* const kOfficeTestRun = ::testing::AddGlobalTestEnvironment(new OfficeTestRun);
inline const bool kOfficeCaseProfiles = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new OfficeCaseProfile);
    return true;
}();
