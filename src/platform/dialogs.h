#pragma once
// Every modal interaction goes through one seam: a Qt implementation for the
// program (platform/qt_dialogs.h, installed by its application object), a
// scripted one for tests (tests/support/scripted_dialogs.h).
#include <memory>
#include <string>
#include <string_view>

#include "platform/server_certificate.h"

class Exception;
class TCall;
class TWork;

enum class MsgIcon { Error, Information, Question };
enum class MsgButtons { OK, YesNo };
enum class MsgResult { OK, Yes, No };

// A file dialog component: its settings and the file name it keeps between
// uses. Execute() shows it through the seam.
class TFileDialog {
public:
    enum class Kind { Open, Save };
    enum Option : unsigned {
        ofReadOnly = 1u << 0,         // the read-only check box starts checked
        ofOverwritePrompt = 1u << 1,  // ask before replacing an existing file
        ofNoReadOnlyReturn = 1u << 2, // a read-only file or folder cannot be chosen
        ofEnableSizing = 1u << 3,
    };

    TFileDialog(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

    Kind DialogKind() const { return kind_; }
    const std::string& Name() const { return name_; }

    std::string Filter;     // "Desc|pattern|Desc|pattern"
    std::string DefaultExt; // without the dot; added when the chosen name has none
    unsigned Options = 0;
    std::string FileName;   // the last chosen full path
    int FilterIndex = 1;    // 1-based choice in Filter
    std::string InitialDir; // the folder it shows first, offering FileName's name there; "": FileName's own

    bool HasOption(Option o) const { return (Options & o) != 0; }

    // True when the user confirmed; FileName then holds the full path.
    bool Execute();

    // The extension a name gets when none is typed: that of the filter
    // choice when it names one ("*.csv" gives "csv"), else DefaultExt.
    std::string DefaultExtFor(int filterIndex) const;
    // name with DefaultExtFor(FilterIndex) added when its last path part has
    // no extension.
    std::string WithDefaultExt(std::string name) const;

private:
    Kind kind_;
    std::string name_;
};

// What the trust question says: the server and why no authority vouches
// for its certificate, then the certificate and what to do about it.
struct TrustQuestionTexts {
    std::string text;
    std::string details;
};
TrustQuestionTexts TrustQuestion(const ServerCertificate& cert);

class DialogsSeam {
public:
    virtual ~DialogsSeam() = default;
    virtual MsgResult MessageBox(std::string_view text, std::string_view caption, MsgIcon icon, MsgButtons buttons) = 0;
    // On confirm sets dlg.FileName (and FilterIndex) and returns true.
    virtual bool ExecuteFileDialog(TFileDialog& dlg) = 0;
    // userName comes in as the box's first text and goes out as typed; false
    // when the user cancelled.
    virtual bool LoginPrompt(std::string_view databaseName, std::string& userName, std::string& password) = 0;
    // Asked before the login prompt (for a server a redirect names, after
    // it) for a certificate that no trusted authority vouches for; true
    // only when the user chose Yes.
    virtual bool TrustServerCertificate(const ServerCertificate& cert) = 0;
    // Long work (platform/work.h): returns once work.Finished(call), calling
    // work.Tick() at least every 100 ms meanwhile. This one blocks.
    virtual void WaitForWork(TWork& work, const TCall& call);
    // Between the calls of long work on the interface thread.
    virtual void PollWork(TWork& work);
    // A window was closed during work, which that cancelled; its close
    // comes once the handler is back, and only its own question is asked.
    virtual bool WindowClosing() const { return false; }
    // The session ends during work: the work is cancelled as closing the
    // window cancels it (no report); the session then closes the window.
    virtual void EndWorkForSessionEnd() {}
};

// The installed seam; std::logic_error when there is none, which only a
// program that neither makes the application object nor scripts can meet.
DialogsSeam& Dialogs();
// Whether a seam is installed (a tool without a window has none).
bool DialogsInstalled();
// A wait for work that blocks, as a seam without a window does.
void BlockingWaitForWork(TWork& work, const TCall& call);
// Installs seam and returns the one it replaces.
std::unique_ptr<DialogsSeam> SetDialogs(std::unique_ptr<DialogsSeam> seam);

// The error report: "%s: %s." with the failure's type name and message, in
// the error dialog (caption "Error", error icon, OK). Not for a cancel that
// closing the window made: the close and its question come instead.
void ShowErrorReport(const Exception& e);
// A task-modal message box through the seam.
MsgResult ShowMessage(std::string_view text, std::string_view caption, MsgIcon icon,
                      MsgButtons buttons = MsgButtons::OK);
