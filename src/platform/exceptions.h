#pragma once
// The system's failures. Handlers catch only Exception; anything else goes on
// to the toolkit's default handler. Type names and messages are byte strings
// in the system's code page.
#include <exception>
#include <string>
#include <vector>

class Exception : public std::exception {
public:
    Exception(std::string typeName, std::string message) : typeName_(std::move(typeName)), message_(std::move(message))
    {}
    const std::string& ClassName() const noexcept { return typeName_; }
    const std::string& Message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string typeName_;
    std::string message_;
};

#define VELMORA_FAILURE_KIND(Name, Base)                                                                               \
    class Name : public Base {                                                                                         \
    public:                                                                                                            \
        explicit Name(std::string message) : Base(#Name, std::move(message)) {}                                        \
                                                                                                                       \
    protected:                                                                                                         \
        Name(std::string typeName, std::string message) : Base(std::move(typeName), std::move(message)) {}             \
    };

// Runtime file failure; the message is chosen by the code (see InOutMessage).
class EInOutError : public Exception {
public:
    explicit EInOutError(int code);
    // The failure of a system call: the runtime's code for err and its message.
    static EInOutError FromErrno(int err);
    int ErrorCode() const noexcept { return code_; }

private:
    int code_;
};

VELMORA_FAILURE_KIND(EStreamError, Exception)
VELMORA_FAILURE_KIND(EFOpenError, EStreamError)
VELMORA_FAILURE_KIND(EFCreateError, EStreamError)
VELMORA_FAILURE_KIND(EInvalidOperation, Exception)
VELMORA_FAILURE_KIND(EDatabaseError, Exception)

// One diagnostic record of the database driver: the SQLSTATE, the native
// error number (the server's, where it sent one) and the record's text.
struct TDBError {
    std::string SQLState;
    int NativeError = 0;
    std::string Message;
    int Line = 0; // the line of the batch that the server named; 0: none
};

// A failure reported by the database driver. Its message is the records'
// texts, folded; the records themselves travel with it, so that code that
// needs a code reads it here rather than from the handle, which a later call
// may have cleared.
class EDBEngineError : public EDatabaseError {
public:
    explicit EDBEngineError(std::string message, std::vector<TDBError> errors = {})
        : EDatabaseError("EDBEngineError", std::move(message)), errors_(std::move(errors))
    {}
    const std::vector<TDBError>& Errors() const noexcept { return errors_; }

private:
    std::vector<TDBError> errors_;
};

VELMORA_FAILURE_KIND(ENoResultSet, EDatabaseError)
VELMORA_FAILURE_KIND(EOleError, Exception)
VELMORA_FAILURE_KIND(EOleSysError, EOleError)
VELMORA_FAILURE_KIND(EOleException, EOleError)

#undef VELMORA_FAILURE_KIND

// Message of a runtime I/O error code ("File not found", "I/O error 13", ...).
std::string InOutMessage(int code);

// Maps a POSIX errno onto the runtime's error code.
int InOutCodeFromErrno(int err);

// Replaces each %s of fmt in turn by the next argument (the messages' only
// placeholder besides %d, which InOutMessage fills itself).
std::string Format(std::string_view fmt, std::initializer_list<std::string_view> args);
