#pragma once
// Test seam: records every modal interaction and answers from a script.
// Message boxes with only OK need no answer; the others take the next
// answer of their kind, and an unanswered one counts as cancelled.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dialogs.h"

class ScriptedDialogs : public DialogsSeam {
public:
    struct Shown {
        enum class Kind { Message, FileDialog, Login, Progress, Trust } kind;
        std::string text;    // message text; trust question: its text and details; progress: what runs
        std::string caption; // message caption
        MsgIcon icon = MsgIcon::Error;
        MsgButtons buttons = MsgButtons::OK;
        std::string dialogName;  // file dialog: component name
        std::string offeredFile; // file dialog: FileName it showed
        std::string filter;      // file dialog: filter
        std::string defaultExt;
        unsigned options = 0;
        int filterIndex = 0;
        std::string databaseName;      // login: database shown
        std::string initialUser;       // login: user-name box's first text
        ServerCertificate certificate; // trust question: what it showed
        std::string initialDir;        // file dialog: the folder it showed first
    };

    // Script.
    void AnswerMessage(MsgResult r) { messageAnswers.push_back(r); }
    // filterIndex, when not 0, is the file type the user picks (1-based).
    void AnswerFile(std::optional<std::string> path, int filterIndex = 0)
    {
        fileAnswers.push_back({std::move(path), filterIndex});
    }
    void AnswerLogin(std::optional<std::pair<std::string, std::string>> userAndPassword)
    {
        loginAnswers.push_back(std::move(userAndPassword));
    }

    void AnswerTrust(bool yes) { trustAnswers.push_back(yes); }

    // What was shown, in order.
    std::vector<Shown> shown;
    int unanswered = 0;
    // Texts of the message boxes shown, in order.
    std::vector<std::string> MessageTexts() const;
    void Clear()
    {
        shown.clear();
        unanswered = 0;
    }

    MsgResult MessageBox(std::string_view text, std::string_view caption, MsgIcon icon, MsgButtons buttons) override;
    bool ExecuteFileDialog(TFileDialog& dlg) override;
    bool LoginPrompt(std::string_view databaseName, std::string& userName, std::string& password) override;
    bool TrustServerCertificate(const ServerCertificate& cert) override;

    // Long work: the user presses Cancel once this says so, asked about
    // every 10 ms while a call is waited for (after the progress window, if
    // it came up); never when unset. Set it off by a state the work reaches
    // (rows written, the server silent), never by the time it ran. Work past
    // the progress delay is recorded as shown.
    std::function<bool(const TWork&)> cancelWorkWhen;
    // When Cancel was pressed, for bounds that start there.
    std::optional<std::chrono::steady_clock::time_point> cancelledAt;
    void WaitForWork(TWork& work, const TCall& call) override;
    void PollWork(TWork& work) override;

    // Runs for every message box before it returns (e.g. to look at the
    // cursor or the grid while the box is up).
    std::function<void(const Shown&)> onShow;

private:
    std::deque<MsgResult> messageAnswers;
    std::deque<std::pair<std::optional<std::string>, int>> fileAnswers;
    std::deque<std::optional<std::pair<std::string, std::string>>> loginAnswers;
    std::deque<bool> trustAnswers;
    void Watch(TWork& work);
    // The work whose progress was recorded (its address can come again).
    const TWork* progressOf_ = nullptr;
    std::chrono::steady_clock::time_point progressStarted_{};
};

// Installs a ScriptedDialogs for the lifetime of the guard.
class ScopedScriptedDialogs {
public:
    ScopedScriptedDialogs();
    ~ScopedScriptedDialogs();
    ScopedScriptedDialogs(const ScopedScriptedDialogs&) = delete;
    ScopedScriptedDialogs& operator=(const ScopedScriptedDialogs&) = delete;
    ScriptedDialogs& operator*() { return *dialogs_; }
    ScriptedDialogs* operator->() { return dialogs_; }

private:
    ScriptedDialogs* dialogs_; // owned by the seam while installed
    std::unique_ptr<DialogsSeam> previous_;
};
