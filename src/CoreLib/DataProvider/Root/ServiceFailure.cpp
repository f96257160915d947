/*
 * Puts a failed request into words and tracks which of those failures are still being waited on.
 * The error is read first as an HTTP answer or a transport failure, and from that come a terse
 * cause, a reason for a notice, or a wait reason that also serves as a key. tellOfWait files a
 * waiter under tenant and wait reason, and once the condition has lasted long enough, or at once
 * for a lasting one, it gathers the names of what waits and tells them in one notice. wentOn takes
 * the waiter out again, and a told condition left without waiters has its notice withdrawn. Two
 * process-wide tables hold this state, each behind its own mutex.
 */
#include "CoreLib/DataProvider/Root/ServiceFailure.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/Http/HttpError.h"
#include "Platform/MainQueue.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <iterator>
#include <map>
#include <set>
#include <ctime>

namespace quorvia {

namespace {

constexpr long kHTTPInsufficientStorage = 507;
// Counted in bytes on the body as received, before trailing blanks are trimmed.
constexpr std::size_t kLongestPlainExplanation = 200;

// Gives the status as text and through `status`, which must not be null. Empty text and 0 both
// mean that the error carries no HTTP answer, and callers test either one.
std::string statusOf(const Error& error, long* status)
{
    auto response = responseFromError(error);
    *status = response ? response->statusCode : 0;
    return response ? std::to_string(response->statusCode) : std::string();
}

// What an answer's status means, in a few words a person reads without knowing HTTP.
std::string statusInWords(long status)
{
    switch (status) {
    case kHTTPBadRequest:
        return "the service could not take the request";
    case kHTTPForbidden:
        return "the service does not allow it";
    case kHTTPNotFound:
    case kHTTPGone:
        return "the service does not have it";
    case kHTTPRequestTimeout:
        return "the service did not answer in time";
    case kHTTPConflict:
        return "it clashes with what the service holds";
    case kHTTPLocked:
        return "it is locked by another user";
    case kHTTPTooManyRequests:
        return "the service asked to wait";
    case kHTTPBadGateway:
        return "a gateway in front of the service failed";
    case kHTTPServiceUnavailable:
        return "the service is unavailable";
    case kHTTPGatewayTimeout:
        return "the service did not answer in time";
    default:
        // Whatever has no words above is split at 500: a 500 is the service's error, a 418 a
        // refusal. A 401 lands here too when it comes by way of waitReason, since only
        // noticeReason has words of its own for it.
        return status >= 500 ? "the service met an error" : "the service refused it";
    }
}

// The words, then what the service said of it, when it said something.
std::string withExplanation(const std::string& words, const Error& error)
{
    const std::string said = ServiceFailure::explanation(error);
    return said.empty() ? words : fmt::format("{} (\"{}\")", words, said);
}

// A request that got no answer: a timeout is the service's silence, anything else the way there.
std::string transportInWords(const Error& error)
{
    // noticeReason passes this empty text on, and withReason then leaves its notice without a
    // reason.
    if (error.code == kURLErrorCancelled)
        return {};
    if (error.code == kURLErrorTimedOut)
        return "the service did not answer in time";
    return "the service could not be reached";
}

}  // namespace

std::string ServiceFailure::explanation(const Error& error)
{
    const std::string body = responseDataFromError(error);
    if (body.empty())
        return {};
    // With exceptions turned off, a body that is not JSON comes back as a discarded value and is
    // tried as plain text below.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_discarded() && json.is_object()) {
        const auto* holder = &json;
        // The explanation may sit at the top or inside "data": {"data":{"explanation":"quota
        // full"}} gives "quota full". When "data" is an object, only that object is searched.
        if (json.contains("data") && json["data"].is_object())
            holder = &json["data"];
        if (holder->contains("explanation") && (*holder)["explanation"].is_string())
            return (*holder)["explanation"].get<std::string>();
        // A JSON object without a text explanation ends here, so that its raw source is not shown
        // as if it were a short plain answer.
        return {};
    }
    // A short text answer is its own explanation; a page of markup is not.
    if (body.size() <= kLongestPlainExplanation && body.find('<') == std::string::npos) {
        std::string text = body;
        // A body of nothing but blanks and line ends shrinks to empty, which callers take as no
        // explanation.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        return text;
    }
    return {};
}

std::string ServiceFailure::cause(const Error& error)
{
    long status = 0;
    // An HTTP answer goes before the error's domain, so the number is kept whenever there is one,
    // as in: HTTP 409, the service says: "name taken".
    if (!statusOf(error, &status).empty()) {
        const std::string said = explanation(error);
        return said.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {}, the service says: \"{}\"", status, said);
    }
    if (error.domain == kURLErrorDomain)
        return fmt::format("{}: {}", transportInWords(error), error.message);
    return error.description();
}

// Goes from the most specific source to the least: this computer's disk, an upload that cannot go,
// the transport, then the HTTP status. An error that fits none of them gives an empty reason.
std::string ServiceFailure::noticeReason(const Error& error)
{
    // A full disk and a used-up disk quota get the same words.
    if (error.domain == kPOSIXErrorDomain && (error.code == ENOSPC || error.code == EDQUOT))
        return "no space is left on this computer";
    if (error.is(kQVErrorDomain, kQVErrorUploadCannotGo))
        return error.message;
    if (error.domain == kURLErrorDomain)
        return transportInWords(error);
    long status = 0;
    if (statusOf(error, &status).empty())
        return {};
    if (status == kHTTPUnauthorized)
        return "the sign-in is no longer valid";
    if (status == kHTTPInsufficientStorage || status == kHTTPPayloadTooLarge)
        return withExplanation("no space is left on the service", error);
    return withExplanation(statusInWords(status), error);
}

std::string ServiceFailure::withReason(const std::string& notice, const Error& error)
{
    const std::string reason = noticeReason(error);
    if (reason.empty())
        return notice;
    std::string sentence = notice;
    // The notice's own full stop makes way for the reason: "Upload failed." with "the service is
    // unavailable" becomes "Upload failed: the service is unavailable."
    if (!sentence.empty() && sentence.back() == '.')
        sentence.pop_back();
    return sentence + ": " + reason + ".";
}

std::string ServiceFailure::displayName(const std::string& filename)
{
    return PathUtil::hasCloudExtension(filename) ? PathUtil::stringByDeletingCloudExtension(filename) : filename;
}

bool ServiceFailure::isTransientStatus(long status)
{
    // The range takes in 507, so a full service counts as transient here although
    // isLastingCondition calls it lasting.
    return status == kHTTPRequestTimeout || status == kHTTPTooManyRequests || (status >= 500 && status <= 599);
}

std::optional<double> ServiceFailure::retryAfterSeconds(const std::optional<std::string>& header)
{
    // Wall-clock time is needed because the header may name a moment instead of a number of
    // seconds.
    return retryAfterSeconds(header, static_cast<double>(std::time(nullptr)));
}

std::optional<double> ServiceFailure::retryAfterSeconds(const std::optional<std::string>& header, double now)
{
    if (!header)
        return std::nullopt;
    std::string text = *header;
    const auto first = text.find_first_not_of(" \t");
    // Past this point the text has at least one character. The digit test would accept an empty
    // text, and the `size() - 1` after it would wrap around.
    if (first == std::string::npos)
        return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        // Digits beyond the longest wait only make it longer.
        text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
        // Leading zeros are gone by now, with one digit left at least: "0120" became "120" and
        // "000" became "0". Checking the length first keeps std::stod from throwing on a number
        // too large for a double.
        if (text.size() > 9)
            return kLongestRetryAfter;
        return std::min(std::stod(text), kLongestRetryAfter);
    }
    // The three forms of an HTTP date, in UTC.
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        // Made anew for each form, since a failed strptime may leave some fields filled in.
        std::tm parts{};
        const char* end = ::strptime(text.c_str(), format, &parts);
        // The form must use up the whole text; anything left over rules it out.
        if (!end || *end != '\0')
            continue;
        // timegm reads the fields as UTC, where mktime would shift them by the local time zone.
        const double at = static_cast<double>(::timegm(&parts));
        // A date already past gives 0 instead of a negative wait; one 120 seconds ahead gives 120,
        // unless the cap is lower.
        return std::clamp(at - now, 0.0, kLongestRetryAfter);
    }
    return std::nullopt;
}

// The result is also the reason half of the key in waitedConditions, so changed wording starts a
// separate condition. The service's explanation is part of it: two 503 answers with different
// explanations are two conditions.
std::string ServiceFailure::waitReason(const Error& error)
{
    if (error.domain == kURLErrorDomain)
        return transportInWords(error);
    long status = 0;
    statusOf(error, &status);
    if (status == kHTTPInsufficientStorage || status == kHTTPPayloadTooLarge)
        return withExplanation("the service has no space left", error);
    if (status > 0)
        return withExplanation(statusInWords(status), error);
    return "the service could not be reached";
}

namespace {
std::mutex toldMutex;
std::set<std::pair<std::string, std::string>> toldConditions;  // guarded by toldMutex
}  // namespace

bool ServiceFailure::firstTellingOf(const std::string& tenantID, const std::string& reason)
{
    std::lock_guard lock(toldMutex);
    // True just for the first telling of this pair; it stays false until changeWentThrough clears
    // the tenant, after which each reason may be told again.
    return toldConditions.emplace(tenantID, reason).second;
}

void ServiceFailure::changeWentThrough(const std::string& tenantID)
{
    std::lock_guard lock(toldMutex);
    if (!toldConditions.empty())
        std::erase_if(toldConditions, [&](const auto& told) { return told.first == tenantID; });
}

namespace {

// Lives as long as something waits on it. When the last waiter leaves, the entry is erased along
// with `since` and `told`, so the same trouble later counts as new and can be told again.
struct WaitedCondition {
    double since = 0;
    bool told = false;
    std::set<std::string> waiters;
    std::map<std::string, std::string> items;  // waiter -> the name of what waits, when given
};
std::mutex conditionsMutex;
// Guarded by conditionsMutex: by tenant and reason.
std::map<std::pair<std::string, std::string>, WaitedCondition> waitedConditions;

// Guarded by conditionsMutex. Every condition of the tenant but `keptReason`'s loses the waiter;
// the reasons of those told that nothing waits for any more are added to `passedTold`.
void dropWaiterLocked(const std::string& tenantID, const std::string& waiter, const std::string* keptReason,
                      std::vector<std::string>& passedTold)
{
    // Keys sort by tenant first, so the empty reason finds the tenant's first entry and the walk
    // ends at the next tenant.
    for (auto it = waitedConditions.lower_bound({tenantID, std::string()});
         it != waitedConditions.end() && it->first.first == tenantID;) {
        if (keptReason && it->first.second == *keptReason) {
            ++it;
            continue;
        }
        it->second.waiters.erase(waiter);
        it->second.items.erase(waiter);
        if (!it->second.waiters.empty()) {
            ++it;
            continue;
        }
        // The reason has to be copied before the erase below destroys the key. An untold condition
        // has no notice to withdraw.
        if (it->second.told)
            passedTold.push_back(it->first.second);
        it = waitedConditions.erase(it);
    }
}

// A told condition that passed is no longer true: its notice goes.
void withdrawNotices(const std::string& tenantID, const std::vector<std::string>& reasons)
{
    // The notification manager is reached on the main queue, by which time the registry may be
    // gone; the key is built beforehand and travels with the task.
    for (const auto& reason : reasons)
        mainQueue().async([key = ServiceFailure::waitNoticeKey(tenantID, reason)] {
            if (auto registry = ServiceRegistry::sharedPointer())
                registry->uiNotificationManager()->withdrawWait(key);
        });
}

}  // namespace

// Returns the condition's start to the one call that should tell of it, and nothing to the others.
// If a first waiter comes at 1000 and another call at 1000 + kTellConditionAfter, the second gets
// 1000 and a third gets nothing. No timer runs here: the age is checked only when a waiter reports
// again.
std::optional<double> ServiceFailure::waitsFor(const std::string& tenantID, const std::string& reason,
                                               const std::string& waiter, bool lastsAtOnce, double now,
                                               const std::string& item)
{
    std::vector<std::string> passed;
    std::optional<double> tellSince;
    {
        std::lock_guard lock(conditionsMutex);
        // A waiter waits on one reason at a time, so it leaves the tenant's other conditions. This
        // one is spared so that a lone waiter reporting again does not reset `since`.
        dropWaiterLocked(tenantID, waiter, &reason, passed);
        auto [it, made] = waitedConditions.try_emplace({tenantID, reason});
        auto& condition = it->second;
        if (made)
            condition.since = now;
        condition.waiters.insert(waiter);
        if (!item.empty())
            condition.items[waiter] = item;
        if (!condition.told && (lastsAtOnce || now - condition.since >= kTellConditionAfter)) {
            condition.told = true;
            tellSince = condition.since;
        }
    }
    withdrawNotices(tenantID, passed);
    return tellSince;
}

std::string ServiceFailure::waitNoticeKey(const std::string& tenantID, const std::string& reason)
{
    // `reason` must be waitReason's text, without the "since" part, because withdrawNotices builds
    // its key from that.
    return "wait " + tenantID + " " + reason;
}

std::vector<std::string> ServiceFailure::itemsWaitingFor(const std::string& tenantID, const std::string& reason)
{
    std::lock_guard lock(conditionsMutex);
    auto found = waitedConditions.find({tenantID, reason});
    if (found == waitedConditions.end())
        return {};
    // The set sorts the names and merges equal ones given by different waiters.
    std::set<std::string> names;
    for (const auto& [waiter, item] : found->second.items)
        names.insert(item);
    return {names.begin(), names.end()};
}

std::string ServiceFailure::namesInWords(const std::vector<std::string>& names)
{
    std::string words;
    for (std::size_t index = 0; index < names.size(); ++index) {
        // One name stands alone, two give "a and b", three give "a, b and c".
        if (index > 0)
            words += index + 1 == names.size() ? " and " : ", ";
        words += names[index];
    }
    return words;
}

void ServiceFailure::tellOfWait(const std::string& tenantID, const Error& error, const std::string& waiter,
                                const std::string& item, Teller tell)
{
    const std::string reason = waitReason(error);
    const bool lasts = isLastingCondition(error);
    const auto since = waitsFor(tenantID, reason, waiter, lasts, static_cast<double>(std::time(nullptr)), item);
    if (!since || !tell)
        return;
    // The words shown differ from the key: a 507 is told as "no space is left on the service",
    // while others get their start, as in "the service is unavailable since 14:05".
    const std::string told = lasts ? noticeReason(error) : reasonSince(reason, *since);
    // Items that meet the condition together are named in one notice; whoever waits for it by
    // then is named, the first item at least.
    mainQueue().after(kGatherSeconds, [tenantID, reason, told, tell = std::move(tell)] {
        // A condition that passed while the names were gathered is not told at all.
        const auto names = itemsWaitingFor(tenantID, reason);
        if (!names.empty())
            tell(names, told);
    });
}

void ServiceFailure::wentOn(const std::string& tenantID, const std::string& waiter)
{
    std::vector<std::string> passed;
    {
        std::lock_guard lock(conditionsMutex);
        // The null reason spares no condition: the waiter leaves all of the tenant's.
        if (!waitedConditions.empty())
            dropWaiterLocked(tenantID, waiter, nullptr, passed);
    }
    withdrawNotices(tenantID, passed);
}

std::string ServiceFailure::reasonSince(const std::string& reason, double since)
{
    const auto at = static_cast<std::time_t>(since);
    std::tm local{};
    ::localtime_r(&at, &local);
    // Room for "14:05" and its terminator; strftime gives local time without a date.
    char clock[8];
    std::strftime(clock, sizeof clock, "%H:%M", &local);
    return reason + " since " + clock;
}

bool ServiceFailure::isLastingCondition(const Error& error)
{
    long status = 0;
    statusOf(error, &status);
    // A 413 shares its words with 507 but is not lasting, so by itself it is told only after
    // kTellConditionAfter.
    return status == kHTTPInsufficientStorage;
}

}  // namespace quorvia
