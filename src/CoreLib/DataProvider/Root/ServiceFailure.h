#pragma once

#include "Platform/Error.h"

#include <optional>
#include <string>

namespace quorvia {

// What a failed request says to the people who read about it: the log names the cause (the
// HTTP status and the service's own explanation), a desktop notice gives the reason in words.
namespace ServiceFailure {

// The service's explanation carried by a refused answer ({"data":{"explanation":…}}, or a
// short plain-text body); empty when there is none.
std::string explanation(const Error& error);

// For log lines: "HTTP 423, the service says: \"…\"", or the transport's failure, or the error's
// own description.
std::string cause(const Error& error);

// For desktop notices: "the sign-in is no longer valid", "it is locked by another user", "no space is left on the service",
// "no space is left on this computer", "the service refused it: …", "the service could not be
// reached", or empty when there is nothing a person can use.
std::string noticeReason(const Error& error);

// A notice sentence ("The document \"a\" could not be renamed.") with the reason after a colon,
// when there is one.
std::string withReason(const std::string& notice, const Error& error);

// An answer that says "not now" rather than "no": 408, 429 and every 5xx. Such a request goes
// again on its own schedule until it succeeds, is refused for good or is no longer wanted.
bool isTransientStatus(long status);

// The whole seconds of a "Retry-After" header; nothing when absent or not a number (a date).
std::optional<double> retryAfterSeconds(const std::optional<std::string>& header);

// The document's name as the drive shows it once it is downloaded: without the placeholder's
// extension.
std::string displayName(const std::string& filename);

}  // namespace ServiceFailure

}  // namespace quorvia
