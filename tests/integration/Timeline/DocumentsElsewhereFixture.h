#pragma once

#include "integration/Timeline/TimelineDriveTest.h"
#include "support/ChildProcess.h"
#include "support/PrivateBus.h"

namespace quorvia::test {

// Documents Bob changes on the service reach the drive within a poll or two, and the client
// sends nothing back. "Kept" is chosen for offline use where a test needs content.
class DocumentsElsewhereTest : public TimelineDriveTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start());
        TimelineDriveTest::SetUp();
    }
    std::map<std::string, std::string> clientEnvironment() const override { return {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}; }

    nlohmann::json seed() override
    {
        auto seed = TimelineDriveTest::seed();
        auto& acme = seed["tenants"][0];
        auto folder = [&](const char* id, const char* name, const char* collection) {
            acme["folders"].push_back({{"id", id}, {"name", name}, {"collection", collection}, {"parent", "none"}});
        };
        auto document = [&](const char* id, const char* name, const char* content, nlohmann::json folders) {
            acme["documents"].push_back({{"id", id}, {"filename", name}, {"owner", kBob}, {"content", content}, {"folders", folders}});
        };
        folder("fk", "Kept", "c191");
        folder("fa", "Place A", "c88");
        folder("fb", "Place B", "c88");
        folder("fc", "Place C", "c191");
        document("dk", "kept.txt", "version one", {"fk"});
        document("dtwo", "two places.txt", "twice", {"fa", "fc"});
        document("dsib", "renamed.txt", "sibling", {"fc"});
        document("dmove", "move me.txt", "moving", {"fa"});
        document("dclash", "same.txt", "from A", {"fa"});
        document("dsame", "same.txt", "from B", {"fb"});
        document("dq", "inner.txt", "inner", {"fb"});
        return seed;
    }

    ChildProcess::Result command(const std::string& name, const std::string& argument, const std::string& more = {})
    {
        ChildProcess::Options options;
        options.arguments = {SignedInClient::binary("src/quorvia").string(), "--command", name, argument};
        if (!more.empty())
            options.arguments.push_back(more);
        options.environment = client.home().environment();
        options.environment["QUORVIA_RESOURCES_DIR"] = client.resourcesDirectory().string();
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        return ChildProcess::run(std::move(options), 60);
    }
    // "Kept" offline, with its document's content on the drive.
    void keepOffline()
    {
        ASSERT_TRUE(waitUntil([&] { return namesIn(acme("My Documents")).contains("Kept"); }, kEventDeadlineSeconds, 0.2));
        ASSERT_EQ(command("sync-container", "acme.fk").status, 0);
        ASSERT_TRUE(waitUntil([&] { return contentOf(acme("My Documents/Kept/kept.txt")) == "version one"; }, 60, 0.2))
            << client.logTail(80);
    }
    void event(nlohmann::json body)
    {
        body["tenant"] = kTenant;
        body["user"] = kBob;
        client.server().control("POST", "event", body);
    }
    // Waits until the client has asked for the timeline twice after `since`: whatever was on
    // the service at `since` has been applied.
    bool twoPollsAfter(std::uint64_t since) { return waitUntil([&] { return timelineRequests(since).size() >= 2; }, kEventDeadlineSeconds, 0.2); }
    std::vector<nlohmann::json> contentDownloads(std::uint64_t since, const std::string& documentID)
    {
        return requestsTo(since, "GET", "/api/document/" + documentID + ";");
    }

    PrivateBus bus;
};

}  // namespace quorvia::test
