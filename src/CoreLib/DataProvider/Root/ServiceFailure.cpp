#include "CoreLib/DataProvider/Root/ServiceFailure.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "Platform/Http/HttpError.h"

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
constexpr std::size_t kLongestPlainExplanation = 200;

std::string statusOf(const Error& error, long* status)
{
    auto response = responseFromError(error);
    *status = response ? response->statusCode : 0;
    return response ? std::to_string(response->statusCode) : std::string();
}

}  // namespace

std::string ServiceFailure::explanation(const Error& error)
{
    const std::string body = responseDataFromError(error);
    if (body.empty())
        return {};
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_discarded() && json.is_object()) {
        const auto* holder = &json;
        if (json.contains("data") && json["data"].is_object())
            holder = &json["data"];
        if (holder->contains("explanation") && (*holder)["explanation"].is_string())
            return (*holder)["explanation"].get<std::string>();
        return {};
    }
    // A short text answer is its own explanation; a page of markup is not.
    if (body.size() <= kLongestPlainExplanation && body.find('<') == std::string::npos) {
        std::string text = body;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        return text;
    }
    return {};
}

std::string ServiceFailure::cause(const Error& error)
{
    long status = 0;
    if (!statusOf(error, &status).empty()) {
        const std::string said = explanation(error);
        return said.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {}, the service says: \"{}\"", status, said);
    }
    if (error.domain == kURLErrorDomain)
        return fmt::format("the service could not be reached: {}", error.message);
    return error.description();
}

std::string ServiceFailure::noticeReason(const Error& error)
{
    if (error.domain == kPOSIXErrorDomain && (error.code == ENOSPC || error.code == EDQUOT))
        return "no space is left on this computer";
    if (error.is(kQVErrorDomain, kQVErrorUploadCannotGo))
        return error.message;
    if (error.domain == kURLErrorDomain)
        return error.code == kURLErrorCancelled ? std::string() : "the service could not be reached";
    long status = 0;
    if (statusOf(error, &status).empty())
        return {};
    if (status == kHTTPUnauthorized)
        return "the sign-in is no longer valid";
    if (status == kHTTPLocked)
        return "it is locked by another user";
    if (status == kHTTPInsufficientStorage || status == kHTTPPayloadTooLarge)
        return "no space is left on the service";
    const std::string said = explanation(error);
    return said.empty() ? fmt::format("the service refused it (HTTP {})", status) : "the service refused it: " + said;
}

std::string ServiceFailure::withReason(const std::string& notice, const Error& error)
{
    const std::string reason = noticeReason(error);
    if (reason.empty())
        return notice;
    std::string sentence = notice;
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
    return status == kHTTPRequestTimeout || status == kHTTPTooManyRequests || (status >= 500 && status <= 599);
}

std::optional<double> ServiceFailure::retryAfterSeconds(const std::optional<std::string>& header)
{
    return retryAfterSeconds(header, static_cast<double>(std::time(nullptr)));
}

std::optional<double> ServiceFailure::retryAfterSeconds(const std::optional<std::string>& header, double now)
{
    if (!header)
        return std::nullopt;
    std::string text = *header;
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        // Digits beyond the longest wait only make it longer.
        text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
        if (text.size() > 9)
            return kLongestRetryAfter;
        return std::min(std::stod(text), kLongestRetryAfter);
    }
    // The three forms of an HTTP date, in UTC.
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        std::tm parts{};
        const char* end = ::strptime(text.c_str(), format, &parts);
        if (!end || *end != '\0')
            continue;
        const double at = static_cast<double>(::timegm(&parts));
        return std::clamp(at - now, 0.0, kLongestRetryAfter);
    }
    return std::nullopt;
}

std::string ServiceFailure::waitReason(const Error& error)
{
    long status = 0;
    statusOf(error, &status);
    if (status == kHTTPInsufficientStorage || status == kHTTPPayloadTooLarge)
        return "the service has no space left";
    if (status == kHTTPTooManyRequests)
        return "the service asked to wait";
    if (status > 0)
        return fmt::format("the service answered {}", status);
    return "the service could not be reached";
}

namespace {
std::mutex toldMutex;
std::set<std::pair<std::string, std::string>> toldConditions;  // guarded by toldMutex
}  // namespace

bool ServiceFailure::firstTellingOf(const std::string& tenantID, const std::string& reason)
{
    std::lock_guard lock(toldMutex);
    return toldConditions.emplace(tenantID, reason).second;
}

void ServiceFailure::changeWentThrough(const std::string& tenantID)
{
    std::lock_guard lock(toldMutex);
    if (!toldConditions.empty())
        std::erase_if(toldConditions, [&](const auto& told) { return told.first == tenantID; });
}

namespace {

struct WaitedCondition {
    double since = 0;
    bool told = false;
    std::set<std::string> waiters;
};
std::mutex conditionsMutex;
// Guarded by conditionsMutex: by tenant and reason.
std::map<std::pair<std::string, std::string>, WaitedCondition> waitedConditions;

// Guarded by conditionsMutex. Every condition of the tenant but `keptReason`'s loses the waiter.
void dropWaiterLocked(const std::string& tenantID, const std::string& waiter, const std::string* keptReason)
{
    for (auto it = waitedConditions.lower_bound({tenantID, std::string()});
         it != waitedConditions.end() && it->first.first == tenantID;) {
        if (keptReason && it->first.second == *keptReason) {
            ++it;
            continue;
        }
        it->second.waiters.erase(waiter);
        it = it->second.waiters.empty() ? waitedConditions.erase(it) : std::next(it);
    }
}

}  // namespace

std::optional<double> ServiceFailure::waitsFor(const std::string& tenantID, const std::string& reason,
                                               const std::string& waiter, bool lastsAtOnce, double now)
{
    std::lock_guard lock(conditionsMutex);
    dropWaiterLocked(tenantID, waiter, &reason);
    auto [it, made] = waitedConditions.try_emplace({tenantID, reason});
    auto& condition = it->second;
    if (made)
        condition.since = now;
    condition.waiters.insert(waiter);
    if (condition.told || (!lastsAtOnce && now - condition.since < kTellConditionAfter))
        return std::nullopt;
    condition.told = true;
    return condition.since;
}

void ServiceFailure::wentOn(const std::string& tenantID, const std::string& waiter)
{
    std::lock_guard lock(conditionsMutex);
    if (!waitedConditions.empty())
        dropWaiterLocked(tenantID, waiter, nullptr);
}

std::string ServiceFailure::reasonSince(const std::string& reason, double since)
{
    const auto at = static_cast<std::time_t>(since);
    std::tm local{};
    ::localtime_r(&at, &local);
    char clock[8];
    std::strftime(clock, sizeof clock, "%H:%M", &local);
    return reason + " since " + clock;
}

bool ServiceFailure::isLastingCondition(const Error& error)
{
    long status = 0;
    statusOf(error, &status);
    return status == kHTTPInsufficientStorage;
}

}  // namespace quorvia
