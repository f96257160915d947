#pragma once

#include "integration/Desktop/VirtualDesktop.h"
#include "support/SignedInClient.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace quorvia::test {

// The real client on a desktop of its own, and what the tests ask of the reference service about
// the signed-in user's tenant: its documents, and the waits and delays that stage a transfer
// still running or a colleague's version arriving first.
class DesktopClient {
public:
    static constexpr const char* kTenant = "acme";
    static constexpr const char* kColleague = "u-acme-bob";
    static constexpr double kTenSeconds = 10.0;

    VirtualDesktop desktop{std::filesystem::path(::testing::TempDir()) / ("desktop-" + std::to_string(::getpid()))};
    SignedInClient client;

    // The document's identifier, of the one not in the trash with that name; empty when none.
    std::string documentID(const std::string& filename)
    {
        const auto state = server_.tenantState(kTenant);
        for (const auto& document : state["documents"])
            if (document.value("filename", "") == filename && !document.value("trashed", false))
                return document["id"];
        return {};
    }
    std::string hashOf(const std::string& id)
    {
        const auto state = server_.tenantState(kTenant);
        for (const auto& document : state["documents"])
            if (document["id"] == id)
                return document.value("hash", "");
        return {};
    }
    // Uploads wait at the service while held; `discard` drops those waiting when let go.
    void holdUploads(bool on, bool discard = false)
    {
        server_.control("POST", "hold-uploads", {{"hold", on}, {"discard", discard}});
    }
    std::size_t heldUploads() { return server_.control("GET", "hold-uploads")["waiting"].get<std::size_t>(); }
    std::string delayTimelineAnswers(int seconds) { return server_.delayTimelineAnswers(seconds, 60); }
    // A colleague saves a new version of the document.
    void colleagueSaves(const std::string& documentID, const std::string& content)
    {
        server_.control("POST", "event",
                        {{"tenant", kTenant}, {"user", kColleague}, {"type", "document-new-version-uploaded"},
                         {"document-id", documentID}, {"content", content}});
    }
    void removeFault(const std::string& id) { server_.control("DELETE", "faults/" + id); }
    // Every removal the service is asked for waits that long before it is carried out.
    std::string delayRemovals(int seconds)
    {
        return server_.addFault({{"method", "DELETE"}, {"path", "/api/*"}, {"delay-ms", seconds * 1000}, {"times", 0}});
    }
    bool trashed(const std::string& id)
    {
        const auto state = server_.tenantState(kTenant);
        for (const auto& document : state["documents"])
            if (document["id"] == id)
                return document.value("trashed", false);
        return true;
    }

private:
    RefServerFixture& server_ = client.server();
};

}  // namespace quorvia::test
