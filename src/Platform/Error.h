#pragma once

#include <map>
#include <stdexcept>
#include <string>

namespace quorvia {

// Expected failures travel as values: a domain, a code and a message, as the service's
// callers compare them ("QuorviaErrorDomain" with negative codes, POSIX codes at the drive).
struct Error {
    std::string domain;
    long code = 0;
    std::string message;
    std::map<std::string, std::string> userInfo;

    bool is(const std::string& errorDomain, long errorCode) const { return domain == errorDomain && code == errorCode; }
    std::string description() const;

    friend bool operator==(const Error&, const Error&) = default;
};

inline constexpr const char* kQVErrorDomain = "QuorviaErrorDomain";
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

// Named exceptions for impossible states; `name` is the constant's own name.
inline constexpr const char* kQVOperationNotImplementedException = "kQVOperationNotImplementedException";
inline constexpr const char* kQVIllegalStateException = "kQVIllegalStateException";
inline constexpr const char* kQVIllegalInvocationException = "kQVIllegalInvocationException";
inline constexpr const char* kQVManagedObjectContextSaveException = "kQVManagedObjectContextSaveException";

class QVException : public std::runtime_error {
public:
    QVException(std::string name, const std::string& reason)
        : std::runtime_error(reason), name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    std::string reason() const { return what(); }

    [[noreturn]] static void abstractMethod() { throw QVException(kQVOperationNotImplementedException, "abstract class method"); }

private:
    std::string name_;
};

}  // namespace quorvia
