// The certificate texts and the verdict over a certificate of any bytes:
// what the trust question shows is well formed, and the verdict keeps its
// promises about pins whatever the bytes say.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/db/wire/cert_verdict.h"

namespace {

bool Fingerprint(const std::string& s)
{
    if (s.size() != 95) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i % 3 == 2 ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i])) || std::islower(s[i]))
            return false;
    return true;
}

// "YYYY-MM-DD HH:MM:SS UTC" (or "?" for a time that cannot be read).
bool When(const std::string& t)
{
    const std::string shape = "dddd-dd-dd dd:dd:dd UTC";
    if (t == "?") return true;
    if (t.size() != shape.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string host = in.ConsumeRandomLengthString(40);
    const bool ownAnchor = in.ConsumeBool();
    const std::string der = in.ConsumeRemainingBytesAsString();

    const auto shown = DescribeCertificate(der);
    const std::string pem = CertificatePem(der);
    fuzz::Check(shown.has_value() == !pem.empty(), "readable for the texts but not as PEM, or the other way");
    const CertificateVerdict v = JudgeCertificate({der}, ownAnchor ? pem : std::string(), host, std::nullopt);
    if (!shown) {
        fuzz::Check(v.verdict == Verdict::Refused && v.fingerprint.empty(), "an unreadable certificate not refused");
        return 0;
    }
    fuzz::Check(Fingerprint(shown->sha256), "fingerprint form", shown->sha256);
    fuzz::Check(When(shown->validFrom) && When(shown->validUntil), "date form", shown->validFrom + shown->validUntil);
    fuzz::Check(v.fingerprint == shown->sha256, "the verdict's fingerprint is another", v.fingerprint);
    fuzz::Check(v.verdict != Verdict::Pinned && v.verdict != Verdict::Changed, "pinned without a pin");
    fuzz::Check(v.verdict == Verdict::Vouched || !v.reason.empty(), "a verdict without its reason");

    // With its own pin: taken or refused, never asked or vouched; with
    // another pin: changed, whatever else it is.
    const CertificateVerdict same = JudgeCertificate({der}, pem, host, v.fingerprint);
    fuzz::Check(same.verdict == Verdict::Pinned || same.verdict == Verdict::Refused, "its own pin not decisive");
    // The same rules with a pin as without: only the name check is the pin's to skip.
    const bool byName = v.verdict == Verdict::Refused && v.reason == "the check of its name cannot be set up";
    fuzz::Check((same.verdict == Verdict::Refused) == (v.verdict == Verdict::Refused && !byName),
                "a pin changed what is refused", same.reason + " / " + v.reason);
    const CertificateVerdict other = JudgeCertificate({der}, pem, host, std::string("00:") + v.fingerprint);
    fuzz::Check(other.verdict == Verdict::Changed, "another pin did not refuse it");
    return 0;
}
