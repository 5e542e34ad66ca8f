#pragma once
// The user's own LibreOffice: their profile, the office already running on
// it, or one started the way the desktop starts it.
//
// We reach the office over a UNO pipe whose name follows from the profile,
// so every program of this user on this profile meets the same office and
// nobody else's. A second soffice started with --accept hands the pipe to
// the office already running on the profile and ends; when none runs, it
// becomes the office.
#include <string>
#include <sys/types.h>

// The user's LibreOffice profile: $XDG_CONFIG_HOME/libreoffice/4, or
// ~/.config/libreoffice/4 (where LibreOffice keeps it).
std::string UserProfileDir();
// The UNO pipe by which we reach the office of that profile.
std::string OfficePipeName(const std::string& profileDir);
// The socket files the office of that profile makes for its pipes.
std::string OfficePipeFile(const std::string& pipeName);
std::string OfficeInstancePipeFile(const std::string& profileDir);

// "soffice" as the shell finds it on $PATH; empty when there is none.
std::string FindSoffice();
// Whether soffice names an executable file.
bool OfficeInstalled(const std::string& soffice);
// Whether that office can show windows here (a display, and a window
// system plug-in installed beside it).
bool OfficeCanShowWindows(const std::string& soffice);

// An soffice we started in a session of its own. Headless, it ends with
// this program: a watcher beside it ends it once we are gone, gracefully
// when we asked it to end (AskedToEnd), at once when we died. With windows
// it stays for the user.
class OfficeProcess {
public:
    // Throws EOleSysError when it cannot be started.
    OfficeProcess(const std::string& soffice, const std::string& profileDir, bool headless);
    OfficeProcess(const OfficeProcess&) = delete;
    OfficeProcess& operator=(const OfficeProcess&) = delete;
    ~OfficeProcess();

    // True once what we started has ended; failed: it ended with an error
    // (a handover to the running office ends without one).
    bool Ended();
    bool Failed();
    // Whether the office we started still runs: it is ours then. Meant
    // after the start, once a handover would have ended.
    bool RunsTheOffice() { return !Ended(); }
    // Ends it and everything it started, at once.
    void Kill();
    // Tells the watcher that the office was asked to end (it gives it a
    // while, then ends it); then waits, bounded, until it has.
    void AskedToEnd();

    pid_t ProcessGroup() const { return pid_; }
    bool Headless() const { return headless_; }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
    bool headless_ = true;
    int watch_ = -1; // our end of the watcher's pipe; closing it is the news
};

// file:// URL of an absolute path, bytes outside the unreserved set escaped.
std::string FileUrl(const std::string& path);
