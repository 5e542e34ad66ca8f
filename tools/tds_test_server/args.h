#pragma once
// The command line, read into plain options; a bad option prints the usage
// and exits with 2.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "certificate.h"
#include "server.h"

namespace tds {

struct Options {
    int port = -1;
    std::map<std::string, std::string> users;                   // name -> password
    std::vector<std::pair<std::string, std::string>> databases; // name, file or :memory:
    std::vector<std::pair<std::string, std::string>> inits;     // name, script
    bool demo = false;
    std::string logPath;
    std::string tlsCert, tlsKey;
    // Made at start into tlsCert and tlsKey: signed by this authority file, or self-signed with this subject.
    std::string tlsAuthority, tlsSelfSigned;
    CertificateForm tlsForm;
    std::string tlsMaxVersion = "1.2"; // "1.0", "1.1" or "1.2"
    bool strict = false;               // TDS 8.0: TLS first, the pre-login inside it
    std::string routeTo;               // HOST,PORT
    long long failAfterRows = -1;
    FailHow failHow = FailHow::Drop;
    long long stallAfterRows = -1;
    std::string stallOn;
    bool stallAnswersCancel = false;
    std::string recordPath, replayPath;
};

Options parseArgs(int argc, char** argv);

// Prints why and the usage, and exits with 2.
[[noreturn]] void usage(const std::string& why);

} // namespace tds
