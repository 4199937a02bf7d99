#pragma once
// The failure types of the program and the few string helpers its window relies on.
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>

// A failure the user must see: its message goes into the error box as it stands.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

// The silent abort: stops the operation in progress and reaches the event loop without a message.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
};

// A file that cannot be created or opened; the message names the full path and the system's reason.
class EFCreateError : public Exception {
public:
    using Exception::Exception;
};

// A file that cannot be opened or read; the message names the full path and the system's reason.
class EFOpenError : public Exception {
public:
    using Exception::Exception;
};

// Raises the silent abort.
[[noreturn]] void Abort();

// The system's text for an errno value, e.g. "No such file or directory".
std::string SysErrorMessage(int error);

// s with the ASCII letters in lower case; other bytes as they are.
std::string LowerCase(std::string s);
// s without the spaces and tabs at its start and end.
std::string TrimBlanks(const std::string& s);
// size bytes at data as lower-case hex digits, two per byte.
std::string LowerHex(const unsigned char* data, std::size_t size);
// a and b are equal but for the case of ASCII letters.
bool SameText(const std::string& a, const std::string& b);

// s with every occurrence of from replaced by to, left to right, without rescanning what was put in.
std::string StringReplaceAll(const std::string& s, const std::string& from, const std::string& to);

// What call raised, kept to be raised later in its place; none when it raised nothing.
template <class TCall>
std::exception_ptr FaultOf(const TCall& call) {
    try {
        call();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}
