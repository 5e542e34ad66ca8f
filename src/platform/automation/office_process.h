#pragma once
// A LibreOffice process of our own: soffice started in a session of its own
// on a private UNO pipe, with a fresh temporary user profile, so that it
// never meets the user's office or another of ours. It is left running when
// this object goes (the user keeps the document); its profile is removed
// when it ends.
#include <string>
#include <sys/types.h>

class OfficeProcess {
public:
    // The office to start: $VELMORA_SOFFICE when set (tests point it
    // elsewhere), otherwise soffice of the LibreOffice we are linked with.
    static std::string DefaultSoffice();
    // Whether soffice names an executable file.
    static bool Installed(const std::string& soffice);

    // Starts soffice; throws EOleSysError when it cannot be started.
    explicit OfficeProcess(const std::string& soffice);
    OfficeProcess(const OfficeProcess&) = delete;
    OfficeProcess& operator=(const OfficeProcess&) = delete;
    ~OfficeProcess() = default;

    // The UNO URL that reaches the office's component context.
    std::string ConnectUrl() const;
    // True once the office has ended (it is our child until then).
    bool Ended();
    // Ends the office and everything it started, at once.
    void Kill();

    pid_t ProcessGroup() const { return pid_; }
    const std::string& PipeName() const { return pipeName_; }
    const std::string& ProfileDir() const { return profileDir_; }
    // Whether it runs without windows (no display, or an office that has
    // no window system support installed).
    bool Headless() const { return headless_; }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    bool headless_ = true;
    std::string pipeName_;
    std::string profileDir_;
};

// file:// URL of an absolute path, bytes outside the unreserved set escaped.
std::string FileUrl(const std::string& path);
