#pragma once

#include "Platform/Error.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// For desktop notices, a short reason in words and, when the service gave one, its explanation:
// "the sign-in is no longer valid", "the service does not allow it (\"Uploads are closed\")",
// "no space is left on the service", "no space is left on this computer", "the service did not
// answer in time", "the service could not be reached", or empty when there is nothing a person
// can use.
std::string noticeReason(const Error& error);

// A notice sentence ("The document \"a\" could not be renamed.") with the reason after a colon,
// when there is one.
std::string withReason(const std::string& notice, const Error& error);

// An answer that says "not now" rather than "no": 408, 429 and every 5xx. Such a request goes
// again on its own schedule until it succeeds, is refused for good or is no longer wanted.
bool isTransientStatus(long status);

// The wait a "Retry-After" header asks for, in seconds from `now` (seconds since the epoch):
// whole seconds (any number of digits, spaces around them) or an HTTP date (a date already
// past asks for none); at most kLongestRetryAfter. Nothing when absent or unreadable.
inline constexpr double kLongestRetryAfter = 24 * 3600;
std::optional<double> retryAfterSeconds(const std::optional<std::string>& header);
std::optional<double> retryAfterSeconds(const std::optional<std::string>& header, double now);

// The reason of a condition that lasts, as the transfer list and the notices say it, in words
// with the service's explanation when it gave one: "the service has no space left", "the
// service is unavailable (\"Back at noon\")", "the service did not answer in time", "the service
// could not be reached".
std::string waitReason(const Error& error);
// A condition that does not pass by itself soon (the service's storage is full): the change
// waits for it, and the person is told once.
bool isLastingCondition(const Error& error);
// Whether the person is still to be told of that lasting condition of the tenant (true once,
// until a change of the tenant goes through again: changeWentThrough). Any thread.
bool firstTellingOf(const std::string& tenantID, const std::string& reason);
void changeWentThrough(const std::string& tenantID);

// The conditions a tenant's changes and transfers wait for, each one reason ("the service is
// unavailable") from the first failure for it until nothing waits for it any more. The person is told of
// a condition once: at once when it does not pass by itself (isLastingCondition), otherwise once
// it has lasted kTellConditionAfter. Any thread.
inline constexpr double kTellConditionAfter = 60;
// Notes that `waiter` (a request's or transfer's own key) waits for `reason` (and for no other
// reason any more). Answers since when the condition lasts when the person is to be told of it
// now, and nothing otherwise.
// `item` names what waits, for the notice (empty: unnamed).
std::optional<double> waitsFor(const std::string& tenantID, const std::string& reason, const std::string& waiter,
                               bool lastsAtOnce, double now, const std::string& item = {});
// The names of the items that wait for the condition now, sorted.
std::vector<std::string> itemsWaitingFor(const std::string& tenantID, const std::string& reason);
// "a", "a and b", "a, b and c".
std::string namesInWords(const std::vector<std::string>& names);
// Notes that `waiter`, the item named `item`, waits for the condition `error` shows (waitsFor),
// and when the person is to be told of it, tells them through `tell` on the main queue
// kGatherSeconds later, with the names of every item waiting for it then and the reason: items
// that meet a condition together are named in one notice. A condition that passed by then is
// not told.
inline constexpr double kGatherSeconds = 2;
using Teller = std::function<void(const std::vector<std::string>& names, const std::string& reason)>;
void tellOfWait(const std::string& tenantID, const Error& error, const std::string& waiter, const std::string& item,
                Teller tell);
// `waiter` went on (sent, ended or given up): a condition nothing waits for has passed, and is told
// again should it come back. The notice of a told condition that passed is withdrawn.
void wentOn(const std::string& tenantID, const std::string& waiter);
// The key a condition's notice is told under (QVUINotificationManager::showWait).
std::string waitNoticeKey(const std::string& tenantID, const std::string& reason);
// "the service is unavailable since 10:42", the time of day local.
std::string reasonSince(const std::string& reason, double since);

// The document's name as the drive shows it once it is downloaded: without the placeholder's
// extension.
std::string displayName(const std::string& filename);

}  // namespace ServiceFailure

}  // namespace quorvia
