#pragma once
// Certificates made at start, so that no caller needs the openssl tool: a
// fresh P-256 key and a certificate for 127.0.0.1, valid for two days.
// Failures throw TlsError.
#include <string>

namespace tds {

// Self-signed, with this subject ("/CN=name/O=...").
void makeSelfSigned(const std::string& subject, const std::string& certFile, const std::string& keyFile);

// CN=127.0.0.1, signed by the authority in authorityFile (its key in
// authorityFile + ".key"). The authority is made first when the file does
// not exist yet; servers that start together make it once.
void makeSignedBy(const std::string& authorityFile, const std::string& certFile, const std::string& keyFile);

} // namespace tds
