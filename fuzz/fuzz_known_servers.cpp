// The known_servers reader: a file of any bytes and a key; the pin found is
// checked against the line rules written out plainly below, then a line is
// added and must be found, the old bytes kept before it.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/stat.h>

#include <cctype>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "platform/db/wire/known_servers.h"
#include "platform/exceptions.h"

namespace {

// The first line (ended by LF, one CR before it dropped) that starts with
// the key, a blank and "SHA256:" gives what follows.
std::optional<std::string> ExpectedPin(const std::string& bytes, const std::string& key)
{
    const std::string prefix = key + " SHA256:";
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
        start = end + 1;
    }
    return std::nullopt;
}

// A key as a look makes one: host and port, or host and instance.
std::string KeyFrom(const std::string& raw)
{
    std::string key;
    for (char c : raw)
        if (std::isalnum(static_cast<unsigned char>(c)) ||
            std::string_view(".-_:,\\").find(c) != std::string_view::npos)
            key += c;
    return key.empty() ? "db1,1433" : key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string key = KeyFrom(in.ConsumeRandomLengthString(40));
    const std::string fingerprint = in.ConsumeRandomLengthString(16);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    const std::string path = fuzz::ScratchDir() + "/known_servers";
    fuzz::WriteBytes(path, bytes);
    ::chmod(path.c_str(), 0600); // whatever the umask: a file others may write is refused

    const std::optional<std::string> found = FindKnownServer(path, key);
    fuzz::Check(found == ExpectedPin(bytes, key), "the pin differs from the line rules", found.value_or("(none)"));

    if (fingerprint.find_first_of("\r\n") != std::string::npos) return 0; // a fingerprint is one line
    AddKnownServer(path, key, fingerprint);
    const std::string after = fuzz::ReadBytes(path);
    const std::string old = bytes.empty() || bytes.back() == '\n' ? bytes : bytes + '\n';
    fuzz::Check(after == old + KnownServerLine(key, fingerprint) + '\n', "the added line", after);
    fuzz::Check(FindKnownServer(path, key) == (found ? *found : fingerprint), "the pin after the added line");
    return 0;
}
