/*
 * Orders recorded versions by a counter rather than by time: a request carries the counter's
 * value, and its answer is later compared with the document's latest record.
 */
#include "CoreLib/DataProvider/Document/OwnVersions.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

namespace quorvia {

namespace {

struct Recorded {
    OwnVersions::Mark mark = 0;
    std::int64_t version = 0;
    std::chrono::steady_clock::time_point at;
};

// No answer is awaited this long: older records judge nothing and go.
constexpr auto kForgottenAfter = std::chrono::minutes(30);
constexpr std::size_t kPruneAbove = 1024;

std::mutex mutex;
OwnVersions::Mark last = 0;
std::map<std::pair<std::string, std::string>, Recorded> versions;  // by tenant and document

}  // namespace

OwnVersions::Mark OwnVersions::mark()
{
    std::lock_guard lock(mutex);
    return last;
}

void OwnVersions::recorded(const std::string& tenantID, const std::string& documentID, std::int64_t version)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    // Raised before it is stored: a request leaving at 7 is older than the next record, which gets
    // 8.
    versions[{tenantID, documentID}] = {++last, version, now};
    if (versions.size() > kPruneAbove)
        std::erase_if(versions, [&](const auto& entry) { return now - entry.second.at > kForgottenAfter; });
}

bool OwnVersions::newerSince(const std::string& tenantID, const std::string& documentID, Mark asked,
                             std::int64_t listed)
{
    std::lock_guard lock(mutex);
    auto found = versions.find({tenantID, documentID});
    // With version 5 recorded at mark 8 and a request asked at 7, a listed version 4 gives true
    // and 5 gives false.
    return found != versions.end() && found->second.mark > asked && found->second.version > listed;
}

}  // namespace quorvia
