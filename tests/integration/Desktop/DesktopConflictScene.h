#pragma once

#include "integration/Desktop/DesktopClient.h"
#include "integration/EndToEnd/EndToEndTest.h"
#include "support/ChildProcess.h"
#include "support/Wait.h"

#include "Platform/Digest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvia::test {

// The scene of the conflict tests: the client signed in on a desktop of its own with the
// Engineering folder on its drive, Dana's hello.txt on the service, a save of hers that waits at
// the service, and Bob's version arriving meanwhile.
class DesktopConflictScene : protected DesktopClient {
protected:
    static constexpr const char* kMine = "Dana's words";
    static constexpr const char* kBobs = "Bob's words";

    // For the fixture's SetUp: the desktop, the service, and the client launched with a code.
    void startSignedIn()
    {
        const auto problem = desktop.start();
        ASSERT_TRUE(problem.empty()) << problem;
        client.startService();
        launchUntilDriveShows(true);
    }
    void launchUntilDriveShows(bool withCode)
    {
        client.launch(withCode, desktop.environment());
        ASSERT_TRUE(client.waitForMount());
        ASSERT_TRUE(waitUntil([&] { return fs::is_directory(drive("")); }, 60, 0.2)) << client.logTail(40);
    }

    fs::path drive(const std::string& relative) const { return client.drive("Acme Corp/Engineering/" + relative); }
    // The name of the conflict copy beside hello.txt; empty when there is none.
    std::string copyOfHello() const
    {
        for (const auto& name : namesIn(drive("")))
            if (name.starts_with("hello (server version "))
                return name;
        return {};
    }
    bool uploaded(const std::string& name, const std::string& content)
    {
        return waitUntil([&] { auto id = documentID(name); return !id.empty() && hashOf(id) == md5Hex(content); }, 60, 0.2);
    }
    // The notifications about the file shown so far, in order.
    std::vector<nlohmann::json> noticesAbout(const std::string& filename) const
    {
        std::vector<nlohmann::json> found;
        for (const auto& shown : desktop.notifications())
            if (shown.value("summary", "").find(filename) != std::string::npos)
                found.push_back(shown);
        return found;
    }
    // The client's command line, run beside the running client on the same desktop and home.
    ChildProcess::Result commandLine(const std::vector<std::string>& words)
    {
        ChildProcess::Options options;
        options.arguments = {SignedInClient::binary("src/quorvia").string()};
        options.arguments.insert(options.arguments.end(), words.begin(), words.end());
        options.environment = desktop.environment(client.home().environment());
        options.environment["QUORVIA_RESOURCES_DIR"] = client.resourcesDirectory().string();
        return ChildProcess::run(std::move(options), 60);
    }

    // Dana's first version of hello.txt, on the service.
    void saveFirstVersion()
    {
        std::ofstream(drive("hello.txt")) << "first words";
        ASSERT_TRUE(uploaded("hello.txt", "first words")) << client.logTail(60);
    }
    // Dana saves hello.txt again; her upload waits at the service until uploads are let go.
    void saveWhileUploadsHeld(const std::string& content)
    {
        holdUploads(true);
        std::ofstream(drive("hello.txt"), std::ios::trunc) << content;
        ASSERT_TRUE(waitUntil([&] { return heldUploads() == 1; }, 60, 0.1)) << client.logTail(60);
    }
    // Dana's change of hello.txt waits at the service while Bob's version arrives; once the
    // conflict copy shows, her waiting upload is dropped and the conflict stays open.
    void makeConflict()
    {
        ASSERT_NO_FATAL_FAILURE(saveFirstVersion());
        const auto delay = delayTimelineAnswers(30);
        ASSERT_FALSE(delay.empty());
        ASSERT_NO_FATAL_FAILURE(saveWhileUploadsHeld(kMine));
        colleagueSaves(documentID("hello.txt"), kBobs);
        const bool conflicted = waitUntil([&] { return !copyOfHello().empty(); }, 90, 0.2);
        removeFault(delay);
        holdUploads(false, true);
        ASSERT_TRUE(conflicted) << client.logTail(120);
    }
};

}  // namespace quorvia::test
