/*
 * Turns failed system calls into exceptions that carry a runtime error code and its text, and
 * fills message templates. An errno is mapped to a code first, and the code alone then picks the
 * text.
 */
#include "platform/exceptions.h"

#include <cerrno>
#include <charconv>

std::string InOutMessage(int code)
{
    switch (code) {
    case 2: return "File not found";
    case 3: return "Invalid filename";
    case 4: return "Too many open files";
    case 5: return "File access denied";
    case 100: return "Read beyond end of file";
    case 101: return "Disk full";
    case 106: return "Invalid numeric input";
    default: {
        // Sixteen bytes hold any 32-bit int, sign included; to_chars writes no terminator, so
        // r.ptr marks the end.
        char buf[16];
        auto r = std::to_chars(buf, buf + sizeof buf, code);
        return "I/O error " + std::string(buf, r.ptr);
    }
    }
}

int InOutCodeFromErrno(int err)
{
    switch (err) {
    case ENOENT: return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY: return 5;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return 101;
    // errno numbers that would read as one of the table's meanings take the
    // system's codes for a failing device and a failing network instead.
    case ESRCH:
    case EINTR:
    // On Linux EIO is 5, which passed through would read "File access denied"; as 31 it gives "I/O
    // error 31".
    case EIO: return 31;
    case ENETDOWN:
    case ENETUNREACH:
    case EISCONN: return 59;
    default: return err;
    }
}

EInOutError::EInOutError(int code) : Exception("EInOutError", InOutMessage(code)), code_(code) {}

EInOutError EInOutError::FromErrno(int err) { return EInOutError(InOutCodeFromErrno(err)); }

std::string Format(std::string_view fmt, std::initializer_list<std::string_view> args)
{
    std::string out;
    out.reserve(fmt.size() + 32);
    auto it = args.begin();
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        // Inserted text is not scanned again, so a "%s" inside an argument stays literal. Once the
        // arguments run out, further placeholders are copied unchanged; surplus arguments are
        // ignored.
        if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == 's' && it != args.end()) {
            out += *it++;
            ++i;
        } else {
            out += fmt[i];
        }
    }
    return out;
}
