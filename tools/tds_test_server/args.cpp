#include "args.h"

#include <charconv>
#include <cstdlib>
#include <iostream>

namespace tds {

void usage(const std::string& why)
{
    std::cerr << "tds_test_server: " << why << "\n"
              << "usage: tds_test_server --port N [--user NAME:PASSWORD | --user-hex NAME:HEX]...\n"
              << "       [--database NAME=FILE]...\n"
              << "       [--init NAME=SCRIPT.sql]... [--demo] [--log FILE] [--fail-after-rows N]\n"
              << "       [--fail-how drop|reset|bad-packet|bad-length]\n"
              << "       [--stall-after-rows N [--stall-on TEXT] [--stall-answers-cancel]]\n"
              << "       [--tls CERT,KEY [--tls-authority FILE | --tls-self-signed SUBJECT]\n"
              << "        [--tls-rsa BITS] [--tls-digest NAME] [--tls-ca-leaf] [--tls-valid-days FROM,UNTIL]\n"
              << "        [--tls-max-version 1.0|1.1|1.2] [--strict]]\n"
              << "       [--record FILE | --replay FILE] [--route-to HOST,PORT]\n";
    std::exit(2);
}

namespace {

// The whole of text as a number from 0 up, or -1: no sign, no trailing junk.
long long wholeNumber(const std::string& text)
{
    long long n = -1;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, n);
    // from_chars accepts a leading minus, hence the test of n; "12x" stops short of end, and a
    // number too large for long long sets ec.
    if (text.empty() || ec != std::errc() || at != end || n < 0) return -1;
    return n;
}

// The bytes that hex digits (two per byte) stand for; false for any other text.
bool fromHex(const std::string& hex, std::string& bytes)
{
    if (hex.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [at, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (ec != std::errc() || at != hex.data() + i + 2) return false;
        bytes += static_cast<char>(value);
    }
    return true;
}

// Walks argv; each accessor takes the current option's value or ends with the usage.
class ArgReader {
public:
    ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}
    // Steps before reading, so the program name in argv[0] is skipped.
    bool next()
    {
        if (++i_ >= argc_) return false;
        name_ = argv_[i_];
        return true;
    }
    const std::string& name() const { return name_; }
    // Takes the next word whatever it looks like, so "-10,20" can be a value although it starts
    // with a dash. It also moves the position, so a second call would take another word.
    std::string value()
    {
        if (i_ + 1 >= argc_) usage(name_ + " needs a value");
        return argv_[++i_];
    }
    // Splits at the first separator: "velmora:a:b" with ':' gives "velmora" and "a:b". An empty
    // name is refused, an empty second half is not.
    std::pair<std::string, std::string> pair(char sep)
    {
        std::string v = value();
        auto at = v.find(sep);
        if (at == std::string::npos || at == 0) usage(name_ + " wants NAME" + sep + "VALUE, got '" + v + "'");
        return {v.substr(0, at), v.substr(at + 1)};
    }
    long long count(const char* bad)
    {
        const long long n = wholeNumber(value());
        if (n < 0) usage(bad);
        return n;
    }

private:
    int argc_;
    char** argv_;
    int i_ = 0;
    std::string name_;
};

// Port 0 passes; a negative result never leaves here, which lets parseArgs read a negative port as
// "not given".
int readPort(ArgReader& r)
{
    const long long port = wholeNumber(r.value());
    if (port < 0 || port > 65535) usage("bad port");
    return static_cast<int>(port);
}

FailHow readFailHow(ArgReader& r)
{
    const std::string how = r.value();
    if (how == "drop") return FailHow::Drop;
    if (how == "reset") return FailHow::Reset;
    if (how == "bad-packet") return FailHow::BadPacket;
    if (how == "bad-length") return FailHow::BadLength;
    usage("unknown --fail-how " + how);
}

// CERT,KEY; an empty value leaves encryption off.
void readTls(ArgReader& r, Options& o)
{
    const std::string v = r.value();
    // Cleared first, so a later --tls with an empty value undoes an earlier one.
    o.tlsCert.clear();
    o.tlsKey.clear();
    if (v.empty()) return;
    auto comma = v.find(',');
    // The first comma divides the two, so the certificate's path cannot contain one but the key's
    // can.
    if (comma == std::string::npos || comma == 0 || comma + 1 == v.size()) usage("--tls wants CERT,KEY");
    o.tlsCert = v.substr(0, comma);
    o.tlsKey = v.substr(comma + 1);
}

// FROM,UNTIL: days from now, either may be negative.
void readValidDays(ArgReader& r, CertificateForm& form)
{
    const std::string v = r.value();
    const auto comma = v.find(',');
    long from = 0, until = 0;
    const char* end = v.data() + v.size();
    // The comma is tested first because the later conditions build pointers from it. Each half
    // must be used up to its last character: "-10,20" gives -10 and 20, while "5,5" is refused
    // because the range would be empty.
    if (comma == std::string::npos ||
        std::from_chars(v.data(), v.data() + comma, from) != std::from_chars_result{v.data() + comma, std::errc()} ||
        std::from_chars(v.data() + comma + 1, end, until) != std::from_chars_result{end, std::errc()} || from >= until)
        usage("--tls-valid-days wants FROM,UNTIL (days from now, FROM before UNTIL)");
    form.validFromDays = from;
    form.validUntilDays = until;
}

// HOST,PORT, checked here so that a bad one is refused at the start, not
// at the first login.
void readRouteTo(ArgReader& r, Options& o)
{
    o.routeTo = r.value();
    const auto comma = o.routeTo.find(',');
    unsigned port = 0;
    const char* end = o.routeTo.data() + o.routeTo.size();
    // The text is stored whole, and the port is parsed just to check it. As the first comma
    // counts, "a,b,1433" fails on "b,1433". Unlike --port, 0 is refused.
    if (comma == 0 || comma == std::string::npos ||
        std::from_chars(o.routeTo.data() + comma + 1, end, port) != std::from_chars_result{end, std::errc()} ||
        port == 0 || port > 65535)
        usage("--route-to wants HOST,PORT");
}

// The certificate and protocol options of --tls; false when a is none.
bool readTlsForm(ArgReader& r, const std::string& a, Options& o)
{
    if (a == "--tls-rsa") {
        const long long bits = r.count("bad RSA key size");
        // The range is checked while the number is still a long long, so the cast to int cannot
        // lose anything.
        if (bits < 512 || bits > 16384) usage("bad RSA key size");
        o.tlsForm.rsaBits = static_cast<int>(bits);
    } else if (a == "--tls-digest") {
        o.tlsForm.digest = r.value();
    } else if (a == "--tls-ca-leaf") {
        o.tlsForm.authority = true;
    } else if (a == "--tls-valid-days") {
        readValidDays(r, o.tlsForm);
    } else if (a == "--tls-max-version") {
        o.tlsMaxVersion = r.value();
        if (o.tlsMaxVersion != "1.0" && o.tlsMaxVersion != "1.1" && o.tlsMaxVersion != "1.2")
            usage("--tls-max-version wants 1.0, 1.1 or 1.2");
    } else {
        return false;
    }
    return true;
}

void readOption(ArgReader& r, Options& o)
{
    const std::string a = r.name();
    if (a == "--port") {
        o.port = readPort(r);
    } else if (a == "--user") {
        auto [n, p] = r.pair(':');
        o.users[n] = p;
    } else if (a == "--user-hex") {
        auto [n, hex] = r.pair(':');
        std::string password;
        if (!fromHex(hex, password)) usage("--user-hex wants the password as hex digits");
        o.users[n] = password;
    } else if (a == "--database") {
        o.databases.push_back(r.pair('='));
    } else if (a == "--init") {
        o.inits.push_back(r.pair('='));
    } else if (a == "--demo") {
        o.demo = true;
    } else if (a == "--log") {
        o.logPath = r.value();
    } else if (a == "--fail-after-rows") {
        o.failAfterRows = r.count("bad row count");
    } else if (a == "--fail-how") {
        o.failHow = readFailHow(r);
    } else if (a == "--stall-after-rows") {
        o.stallAfterRows = r.count("bad row count");
    } else if (a == "--stall-on") {
        o.stallOn = r.value();
    } else if (a == "--stall-answers-cancel") {
        o.stallAnswersCancel = true;
    } else if (a == "--tls") {
        readTls(r, o);
    } else if (a == "--tls-authority") {
        o.tlsAuthority = r.value();
    } else if (a == "--tls-self-signed") {
        o.tlsSelfSigned = r.value();
    } else if (a == "--strict") {
        o.strict = true;
    } else if (a == "--route-to") {
        readRouteTo(r, o);
    } else if (a == "--record") {
        o.recordPath = r.value();
    } else if (a == "--replay") {
        o.replayPath = r.value();
    } else if (!readTlsForm(r, a, o)) {
        usage("unknown option " + a);
    }
}

} // namespace

Options parseArgs(int argc, char** argv)
{
    Options o;
    ArgReader r(argc, argv);
    while (r.next()) readOption(r, o);
    if (o.port < 0) usage("--port is required");
    // From here on an empty string counts as "not given", so --replay with an empty value does not
    // clash with --record.
    if (!o.recordPath.empty() && !o.replayPath.empty()) usage("--record and --replay exclude each other");
    if (!o.tlsAuthority.empty() && !o.tlsSelfSigned.empty())
        usage("--tls-authority and --tls-self-signed exclude each other");
    // Both options need the certificate and key paths, so an empty --tls value is refused here
    // just like a missing one.
    if ((!o.tlsAuthority.empty() || !o.tlsSelfSigned.empty()) && o.tlsCert.empty())
        usage("--tls-authority and --tls-self-signed want --tls CERT,KEY to write to");
    if (o.strict && o.tlsCert.empty()) usage("--strict wants --tls CERT,KEY");
    return o;
}

} // namespace tds
