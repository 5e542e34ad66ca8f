#pragma once
// What is shown of a server's certificate when no trusted authority vouches
// for it: the engine reads it off the chain, the dialogs seam asks about it.
#include <string>

struct ServerCertificate {
    std::string server;       // as the user typed it, or as a redirect named it
    std::string redirectedBy; // the server that redirected the connection here ("" for one typed)
    std::string subject;      // RFC 2253 form
    std::string issuer;
    std::string validFrom; // "YYYY-MM-DD HH:MM:SS UTC"
    std::string validUntil;
    std::string sha256;   // "AB:CD:..."
    std::string reason;   // why it could not be checked, e.g. "self-signed certificate"
    std::string weakness; // how its key or signature is weak, e.g. "its key is too weak (RSA, 1024 bits)"; "" if not
};
