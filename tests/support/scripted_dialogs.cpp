/*
 * Answers the program's dialogs from queues a test has filled. Each dialog is first recorded in
 * shown, then takes the front answer of its own queue; with the queue empty it counts as
 * unanswered and gets the refusing answer, so a test does not hang. Long-running work comes
 * through the same object: WaitForWork() and PollWork() both lead to Watch(), which records
 * progress and can request a cancel.
 */
#include "support/scripted_dialogs.h"

#include <string.h>

#include <thread>

#include "platform/work.h"

std::vector<std::string> ScriptedDialogs::MessageTexts() const
{
    std::vector<std::string> out;
    for (const auto& s : shown)
        if (s.kind == Shown::Kind::Message) out.push_back(s.text);
    return out;
}

MsgResult ScriptedDialogs::MessageBox(std::string_view text, std::string_view caption, MsgIcon icon, MsgButtons buttons)
{
    Shown s{Shown::Kind::Message,
            std::string(text),
            std::string(caption),
            icon,
            buttons,
            {},
            {},
            {},
            {},
            0,
            0,
            {},
            {},
            {},
            {}};
    // Recorded before the callback runs, so onShow finds this message already in the list. It is
    // handed the local copy, which stays valid if the list grows.
    shown.push_back(s);
    if (onShow) onShow(s);
    // A box with only OK has one outcome, so it takes nothing from the queue; tests script answers
    // for real questions only.
    if (buttons == MsgButtons::OK) return MsgResult::OK;
    if (messageAnswers.empty()) {
        ++unanswered;
        return MsgResult::No;
    }
    const MsgResult r = messageAnswers.front();
    messageAnswers.pop_front();
    return r;
}

bool ScriptedDialogs::ExecuteFileDialog(TFileDialog& dlg)
{
    Shown s{Shown::Kind::FileDialog,
            {},
            {},
            MsgIcon::Error,
            MsgButtons::OK,
            dlg.Name(),
            dlg.FileName,
            dlg.Filter,
            dlg.DefaultExt,
            dlg.Options,
            dlg.FilterIndex,
            {},
            {},
            {},
            dlg.InitialDir};
    // Recorded before the answer is applied, so the entry holds what the program proposed and not
    // what the script chose.
    shown.push_back(s);
    if (fileAnswers.empty()) {
        ++unanswered;
        return false;
    }
    auto [answer, filterIndex] = std::move(fileAnswers.front());
    fileAnswers.pop_front();
    if (!answer) return false;
    // A scripted index of 0 keeps the filter the dialog came with.
    if (filterIndex != 0) dlg.FilterIndex = filterIndex;
    dlg.FileName = dlg.DialogKind() == TFileDialog::Kind::Save ? dlg.WithDefaultExt(*answer) : *answer;
    return true;
}

bool ScriptedDialogs::LoginPrompt(std::string_view databaseName, std::string& userName, std::string& password)
{
    Shown s{Shown::Kind::Login, {}, {}, MsgIcon::Error, MsgButtons::OK, {}, {}, {}, {}, 0, 0, std::string(databaseName),
            userName,           {}, {}};
    // The name recorded is the one proposed by the caller. The password is left out of the record,
    // which would otherwise be another copy in memory.
    shown.push_back(s);
    if (loginAnswers.empty()) {
        ++unanswered;
        return false;
    }
    auto answer = std::move(loginAnswers.front());
    loginAnswers.pop_front();
    if (!answer) return false;
    userName = answer->first;
    password = answer->second;
    // The script's copy goes as the prompt's own would, so that a look at
    // the memory sees only the copies the engine keeps.
    explicit_bzero(answer->second.data(), answer->second.capacity());
    return true;
}

bool ScriptedDialogs::TrustServerCertificate(const ServerCertificate& cert)
{
    const TrustQuestionTexts question = TrustQuestion(cert);
    Shown s{Shown::Kind::Trust,
            question.text + "\n" + question.details,
            "Server Certificate",
            MsgIcon::Question,
            MsgButtons::YesNo,
            {},
            {},
            {},
            {},
            0,
            0,
            {},
            {},
            cert,
            {}};
    shown.push_back(s);
    if (trustAnswers.empty()) {
        ++unanswered;
        return false;
    }
    const bool yes = trustAnswers.front();
    trustAnswers.pop_front();
    return yes;
}

// SetDialogs takes ownership of the new object and hands back the former one, so only a raw
// pointer is kept here. It is good until the destructor puts the former dialogs back.
ScopedScriptedDialogs::ScopedScriptedDialogs()
{
    auto seam = std::make_unique<ScriptedDialogs>();
    dialogs_ = seam.get();
    previous_ = SetDialogs(std::move(seam));
}

ScopedScriptedDialogs::~ScopedScriptedDialogs() { SetDialogs(std::move(previous_)); }

void ScriptedDialogs::Watch(TWork& work)
{
    const auto ran = TWork::Clock::now() - work.Started();
    // Watch() runs many times during one piece of work, but progress is recorded once per run. The
    // start time is compared as well as the address, so a later run at the same address counts as
    // new.
    if (ran >= TWork::kProgressDelay && (progressOf_ != &work || progressStarted_ != work.Started())) {
        progressOf_ = &work;
        progressStarted_ = work.Started();
        Shown s{};
        s.kind = Shown::Kind::Progress;
        s.text = work.Activity();
        shown.push_back(s);
    }
    // Once a cancel is requested the test's condition is no longer asked, so cancelledAt keeps the
    // time of the first request.
    if (cancelWorkWhen && !work.CancelRequested() && cancelWorkWhen(work)) {
        cancelledAt = std::chrono::steady_clock::now();
        work.RequestCancel();
    }
}

void ScriptedDialogs::WaitForWork(TWork& work, const TCall& call)
{
    // Tick before Watch: work that the grace ends is looked at once past it.
    while (!work.Finished(call)) {
        work.Tick();
        Watch(work);
        // The call can be done before the work counts as finished; waiting on it would then have
        // nothing to wait for, so a plain sleep keeps the loop from spinning.
        if (call.Done())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        else
            call.WaitFor(std::chrono::milliseconds(10));
    }
}

// A single look, with neither a tick nor a wait.
void ScriptedDialogs::PollWork(TWork& work) { Watch(work); }
