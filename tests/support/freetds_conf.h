#pragma once
// A freetds.conf of the test's own, named by FREETDSCONF while it lives;
// the variable is restored and the file removed however the test leaves.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

class ScopedFreeTdsConf {
public:
    explicit ScopedFreeTdsConf(const std::string& text)
        : path_(std::filesystem::temp_directory_path() / ("velmora-freetds-" + std::to_string(::getpid()) + ".conf"))
    {
        std::ofstream(path_) << text;
        if (const char* old = std::getenv("FREETDSCONF")) old_ = old;
        ::setenv("FREETDSCONF", path_.c_str(), 1);
    }
    ~ScopedFreeTdsConf()
    {
        if (old_)
            ::setenv("FREETDSCONF", old_->c_str(), 1);
        else
            ::unsetenv("FREETDSCONF");
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    ScopedFreeTdsConf(const ScopedFreeTdsConf&) = delete;
    ScopedFreeTdsConf& operator=(const ScopedFreeTdsConf&) = delete;
    std::string Path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> old_;
};
