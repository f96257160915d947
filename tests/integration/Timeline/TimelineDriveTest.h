#pragma once

#include "integration/EndToEnd/EndToEndTest.h"
#include "integration/RefServer/ServiceClient.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quorvia::test {

// Events of one folder as a file manager's watcher gets them.
class FolderWatch {
public:
    explicit FolderWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB);
    }
    ~FolderWatch() { ::close(fd_); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Waits for an event with `mask` about `name` (empty: the folder itself).
    bool waitFor(std::uint32_t mask, const std::string& name, double seconds = 20)
    {
        return waitUntil(
            [&] {
                read();
                for (const auto& [eventMask, eventName] : events_)
                    if ((eventMask & mask) && eventName == name)
                        return true;
                return false;
            },
            seconds, 0.05);
    }

    // The events seen so far, as "mask name" lines; empty when there were none.
    std::vector<std::string> seen()
    {
        read();
        std::vector<std::string> lines;
        for (const auto& [eventMask, eventName] : events_)
            lines.push_back(std::to_string(eventMask) + " " + eventName);
        return lines;
    }

private:
    void read()
    {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            ssize_t size = ::read(fd_, buffer, sizeof(buffer));
            if (size <= 0)
                return;
            for (char* at = buffer; at < buffer + size;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                events_.emplace_back(event->mask, event->len ? std::string(event->name) : std::string());
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

    int fd_;
    std::vector<std::pair<std::uint32_t, std::string>> events_;
};

// The demo tenant "Acme Corp" on a real drive (cloud view on), with Bob changing things on the
// service as another user would.
class TimelineDriveTest : public EndToEndTest {
protected:
    static constexpr const char* kTenant = "acme";
    static constexpr const char* kBob = "u-acme-bob";
    static constexpr const char* kDana = "u-acme-dana";
    // One poll: the scheduler's interval, the fetch and the handling.
    static constexpr double kOnePoll = 15;

    void SetUp() override
    {
        EndToEndTest::SetUp();
        api = std::make_unique<ServiceClient>(client.server().port());
        bob = client.server().actAs(kTenant, kBob);
        // The tree the tests work in is listed (folders are fetched when first listed).
        ASSERT_TRUE(waitUntil(
            [&] {
                // Listing a folder is what fetches its content.
                return namesIn(acme()).contains("My Documents") && namesIn(acme("My Documents")).contains("Ideas 1") &&
                       !namesIn(acme("Engineering")).empty() &&
                       !namesIn(acme("Marketing")).empty();
            }, kEventDeadlineSeconds, 0.2))
            << [&] {
                   std::string paths;
                   for (const auto& entry : client.server().journal(0))
                       paths += entry.value("method", "") + " " + entry.value("path", "") + " " + entry.value("query", "") + " " +
                                std::to_string(entry.value("status", 0)) + " " + entry.value("body", nlohmann::json()).dump() + "\n";
                   client.stop();
                   return paths + client.logTail(100);
               }();
        // The client has settled on its cursor: its first search has been answered.
        if (!waitUntil([&] { return timelineRequests(0).size() >= 1; }, 30, 0.2)) {
            client.stop();
            FAIL() << "no timeline request; the client's log:\n" << client.logTail(300);
        }
    }

    fs::path acme(const std::string& relative = {}) const
    {
        return relative.empty() ? tenantFolder(acmeOnTheDrive) : tenantFolder(acmeOnTheDrive) / relative;
    }

    std::uint64_t journalEnd() { return client.server().control("GET", "journal")["last"].get<std::uint64_t>(); }

    // The client's requests after `since` that change something on the service.
    std::vector<nlohmann::json> clientWrites(std::uint64_t since)
    {
        std::vector<nlohmann::json> writes;
        for (const auto& entry : client.server().journal(since)) {
            const std::string path = entry.value("path", "");
            const auto body = entry.value("body", nlohmann::json());
            const std::string action = body.is_object() ? body.value("action", "") : "";
            if (entry.value("user", "") == kDana && entry.value("method", "") != "GET" && path.find("timeline") == std::string::npos &&
                path.find("/auth/") == std::string::npos && action != "search")
                writes.push_back(entry);
        }
        return writes;
    }
    std::vector<nlohmann::json> timelineRequests(std::uint64_t since)
    {
        std::vector<nlohmann::json> found;
        for (const auto& entry : client.server().journal(since))
            if (entry.value("path", "").ends_with("/timeline") && entry.value("tenant", "") == kTenant)
                found.push_back(entry);
        return found;
    }
    // The client's (the signed-in user's) requests.
    std::vector<nlohmann::json> requestsTo(std::uint64_t since, const std::string& method, const std::string& pathPart)
    {
        std::vector<nlohmann::json> found;
        for (const auto& entry : client.server().journal(since))
            if (entry.value("user", "") == kDana && entry.value("method", "") == method &&
                entry.value("path", "").find(pathPart) != std::string::npos)
                found.push_back(entry);
        return found;
    }

    std::string created(const Reply& reply)
    {
        EXPECT_LT(reply.status, 300) << reply.body;
        return reply.json().value("id", "");
    }
    void hold(bool on) { client.server().control("POST", "timeline-hold", {{"tenant", kTenant}, {"hold", on}}); }
    std::string rawEntry(const nlohmann::json& entry)
    {
        return client.server().control("POST", "timeline", {{"tenant", kTenant}, {"entry", entry}})["id"].get<std::string>();
    }

    std::unique_ptr<ServiceClient> api;
    std::string bob;
    // Acme's folder on the drive: a fixture that renames the tenant in its seed sets it there.
    std::string acmeOnTheDrive = "Acme Corp";
};

}  // namespace quorvia::test
