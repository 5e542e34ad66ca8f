/*
 * Sends message boxes, file dialogs and waits for work through one replaceable DialogsSeam held in
 * a function-local static. SetDialogs must install a seam before anything here is shown, since
 * Dialogs throws std::logic_error without one. The rest prepares what the seam displays: default
 * file extensions, the certificate question and error reports. BlockingWaitForWork needs no seam
 * and also serves as the base class's way of waiting.
 */
#include "platform/dialogs.h"

#include <stdexcept>
#include <thread>

#include "platform/exceptions.h"
#include "platform/work.h"

namespace {
// Built on first use, so it exists even for a caller running during static initialisation.
std::unique_ptr<DialogsSeam>& Seam()
{
    static std::unique_ptr<DialogsSeam> seam;
    return seam;
}
} // namespace

DialogsSeam& Dialogs()
{
    auto& seam = Seam();
    if (!seam) throw std::logic_error("no dialogs seam is installed");
    return *seam;
}

// Hands the previous seam to the caller, who can reinstall it later; dropping the result destroys
// it. Passing null leaves none installed.
std::unique_ptr<DialogsSeam> SetDialogs(std::unique_ptr<DialogsSeam> seam)
{
    auto old = std::move(Seam());
    Seam() = std::move(seam);
    return old;
}

bool TFileDialog::Execute() { return Dialogs().ExecuteFileDialog(*this); }

// Filter alternates descriptions and patterns split by '|', so pattern i follows 2*i-1 bars. With
// "Text|*.txt|All|*.*", index 1 skips one bar and gives "txt"; index 2 skips three, finds a
// wildcard after "*." and falls back to DefaultExt.
std::string TFileDialog::DefaultExtFor(int filterIndex) const
{
    std::size_t at = 0;
    for (int part = 1; part < 2 * filterIndex && at != std::string::npos; ++part) {
        at = Filter.find('|', at);
        if (at != std::string::npos) ++at;
    }
    if (filterIndex < 1 || at == std::string::npos) return DefaultExt;
    // The last pattern has no closing bar; the huge length that results is clamped by substr to
    // the end.
    const std::string_view pattern = std::string_view(Filter).substr(at, Filter.find('|', at) - at);
    if (!pattern.starts_with("*.") || pattern.find_first_of("*?;", 2) != std::string_view::npos) return DefaultExt;
    return std::string(pattern.substr(2));
}

std::string TFileDialog::WithDefaultExt(std::string name) const
{
    const std::string ext = DefaultExtFor(FilterIndex);
    if (ext.empty() || name.empty()) return name;
    // Only a dot after the last slash counts: with "txt", "/a.b/report" becomes "/a.b/report.txt",
    // while "report.csv" stays as it is.
    const auto slash = name.find_last_of('/');
    const auto base = slash == std::string::npos ? 0 : slash + 1;
    if (name.find('.', base) == std::string::npos) name += "." + ext;
    return name;
}

TrustQuestionTexts TrustQuestion(const ServerCertificate& cert)
{
    // A redirected connection is asked about after the login prompt: the
    // redirect comes in the first server's answer to the login.
    const bool redirected = !cert.redirectedBy.empty();
    TrustQuestionTexts q{"No trusted authority vouches for the certificate of server '" + cert.server + "' (" +
                             cert.reason + ")." +
                             (redirected ? " Server '" + cert.redirectedBy + "' redirected the connection to it." : ""),
                         "Subject: " + cert.subject + "\nIssuer: " + cert.issuer + "\nValid from: " + cert.validFrom +
                             "\nValid until: " + cert.validUntil + "\nSHA-256 fingerprint: " + cert.sha256 + "\n\n"};
    // SQL Server's own certificate of older releases is weak; the user can
    // only take it or leave it, but the administrator can replace it.
    if (!cert.weakness.empty()) {
        q.text += " Beware: " + cert.weakness + ".";
        q.details += "Ask the server's administrator for a proper certificate (an RSA key of at least 2048 bits or "
                     "an EC key, signed with SHA-256 or better). Until then the connection is only as safe as this "
                     "certificate.\n\n";
    }
    q.details += "Compare this fingerprint with the one the server's administrator gives you, by a way other than "
                 "this connection. Only if they are the same, choose Yes: the certificate is then trusted for this "
                 "server, and a later change of it is refused. No ends the connect before " +
                 std::string(redirected ? "the login goes to this server." : "the login prompt.");
    return q;
}

void ShowErrorReport(const Exception& e)
{
    // A cancellation during window closing is dropped silently; other failures are shown even
    // then.
    if (dynamic_cast<const EOperationCancelled*>(&e) && Dialogs().WindowClosing()) return;
    ShowMessage(e.ClassName() + ": " + e.Message() + ".", "Error", MsgIcon::Error);
}

MsgResult ShowMessage(std::string_view text, std::string_view caption, MsgIcon icon, MsgButtons buttons)
{
    return Dialogs().MessageBox(text, caption, icon, buttons);
}

bool DialogsInstalled() { return Seam() != nullptr; }

void DialogsSeam::WaitForWork(TWork& work, const TCall& call) { BlockingWaitForWork(work, call); }

void BlockingWaitForWork(TWork& work, const TCall& call)
{
    // Finished decides the end, not Done: a call can be done while its cancel still runs. Tick
    // follows each wait, and never runs if the work is finished on entry.
    while (!work.Finished(call)) {
        if (call.Done()) // its cancel is still under way
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        else
            call.WaitFor(std::chrono::milliseconds(50));
        work.Tick();
    }
}

void DialogsSeam::PollWork(TWork&) {}
