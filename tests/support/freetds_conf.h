#pragma once
// A freetds.conf of the test's own, named by FREETDSCONF while it lives, in
// a folder of its own that only the user may change, as a user's would be;
// the variable is restored and the folder removed however the test leaves.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

class ScopedFreeTdsConf {
public:
    explicit ScopedFreeTdsConf(const std::string& text)
    {
        std::string dir = (std::filesystem::temp_directory_path() / "velmora-freetds-XXXXXX").string();
        if (!::mkdtemp(dir.data())) std::abort();
        dir_ = dir;
        path_ = dir_ / "freetds.conf";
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
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    ScopedFreeTdsConf(const ScopedFreeTdsConf&) = delete;
    ScopedFreeTdsConf& operator=(const ScopedFreeTdsConf&) = delete;
    std::string Path() const { return path_; }
    std::string Dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
    std::optional<std::string> old_;
};
