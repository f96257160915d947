#pragma once

#include "support/ChildProcess.h"
#include "support/SignedInClient.h"
#include "support/Wait.h"

#include "Platform/Digest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::test {

namespace fs = std::filesystem;

// The signed-in client with its drive mounted over the reference service's tenant "Acme Corp",
// empty; each test works in a collection it makes on the drive, "Work".
class DriveChangesTest : public ::testing::Test {
protected:
    static constexpr const char* kTenant = "acme";

    void SetUp() override
    {
        client.startService(seed());
        client.launch();
        ASSERT_TRUE(client.waitForMount()) << client.logTail();
        ASSERT_TRUE(waitUntil([&] { return fs::is_directory(client.mountPath() / "Acme Corp"); }, kEventDeadlineSeconds, 0.05))
            << listing(client.mountPath()) << client.logTail(80);
        ASSERT_TRUE(fs::create_directory(collection()));
        ASSERT_TRUE(waitUntil([&] { return !collectionID().empty(); }, kEventDeadlineSeconds, 0.1))
            << state().dump();
    }
    void TearDown() override
    {
        if (client.running()) {
            EXPECT_TRUE(client.stop());
        }
        if (HasFailure())
            std::cerr << "client log, last lines:\n" << client.logTail(60);
    }

    static nlohmann::json seed()
    {
        auto seed = SignedInClient::demoSeed("");
        nlohmann::json tenant;
        for (const auto& candidate : seed["tenants"])
            if (candidate["id"] == kTenant)
                tenant = candidate;
        for (const char* records : {"collections", "folders", "documents", "timeline", "links"})
            tenant[records] = nlohmann::json::array();
        seed["tenants"] = nlohmann::json::array({tenant});
        for (auto& account : seed["accounts"])
            account["default-tenant"] = kTenant;
        return seed;
    }

    // The service's identifier of the collection "Work"; empty while it does not exist.
    std::string collectionID()
    {
        const auto records = state();
        for (const auto& collection : records["collections"])
            if (collection.value("name", "") == "Work")
                return collection["id"];
        return {};
    }

    static std::string listing(const fs::path& folder)
    {
        std::string text;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error))
            text += it->path().string() + "\n";
        return text;
    }

    fs::path collection() const { return client.mountPath() / "Acme Corp" / "Work"; }

    static std::string read(const fs::path& file) { return readTextFile(file); }

    // How many times `part` stands in `text` (a notice or log line counted in the log's tail).
    static std::size_t occurrences(const std::string& text, const std::string& part)
    {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
            ++count;
        return count;
    }

    // How many times the drive's command queue has taken the changes waiting in it (one log line
    // an analysis). The log goes on across restarts, so the count only grows.
    std::size_t analyses() const { return occurrences(client.logTail(std::size_t(-1)), "COMMANDS3: "); }
    // Waits until the queue takes its changes again after `before` analyses: what was done on
    // the drive before this call is taken, and archived for a restart.
    ::testing::AssertionResult queueTakesChangesAfter(std::size_t before, double seconds = 30) const
    {
        if (waitUntil([&] { return analyses() > before; }, seconds, 0.05))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the command queue took nothing within " << seconds << " s\n"
                                             << client.logTail();
    }

    static void write(const fs::path& file, const std::string& content)
    {
        std::ofstream stream(file, std::ios::binary | std::ios::trunc);
        stream << content;
    }

    nlohmann::json state() { return client.server().tenantState(kTenant); }

    // The service's documents of that name that are not in the trash.
    std::vector<nlohmann::json> documentsNamed(const std::string& filename)
    {
        std::vector<nlohmann::json> found;
        const auto records = state();
        for (const auto& document : records["documents"])
            if (document.value("filename", "") == filename && !document.value("trashed", false))
                found.push_back(document);
        return found;
    }

    // Waits until exactly one such document exists with this content; the message tells what is there.
    ::testing::AssertionResult becomesOneDocument(const std::string& filename, const std::string& content,
                                                  double seconds = kEventDeadlineSeconds)
    {
        std::vector<nlohmann::json> found;
        const std::string hash = md5Hex(content);
        if (waitUntil(
                [&] {
                    found = documentsNamed(filename);
                    return found.size() == 1 && found[0].value("hash", "") == hash;
                },
                seconds, 0.1))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << filename << " on the service: " << nlohmann::json(found).dump() << "\n"
                                             << client.logTail();
    }

    // The service's folder of that name in "Work" below `parentID` ("none": the top level); null
    // when there is none.
    nlohmann::json folderNamed(const std::string& name, const std::string& parentID = "none")
    {
        const auto records = state();
        for (const auto& folder : records["folders"])
            if (folder.value("name", "") == name && folder.value("parent", "none") == parentID)
                return folder;
        return nullptr;
    }

    // The requests the service received since `since` with this method and path.
    std::vector<nlohmann::json> requestsSince(std::uint64_t since, const std::string& method, const std::string& path)
    {
        std::vector<nlohmann::json> found;
        const auto entries = client.server().journal(since);
        for (const auto& entry : entries)
            if (entry.value("method", "") == method && entry.value("path", "") == path)
                found.push_back(entry);
        return found;
    }

    // Runs a command line tool on the drive as a user would; its exit status.
    static int run(std::vector<std::string> arguments)
    {
        ChildProcess::Options options;
        options.arguments = std::move(arguments);
        return ChildProcess::run(std::move(options), 30).status;
    }

    // The uploads (new documents and new versions) the service received since `since`.
    std::vector<nlohmann::json> uploadsSince(std::uint64_t since)
    {
        std::vector<nlohmann::json> uploads;
        const auto entries = client.server().journal(since);
        for (const auto& entry : entries)
            if (entry.contains("upload-size"))
                uploads.push_back(entry);
        return uploads;
    }
    // How many times each name went up as a new document since `since`.
    std::map<std::string, int> newDocumentsSince(std::uint64_t since)
    {
        std::map<std::string, int> created;
        for (const auto& upload : uploadsSince(since))
            if (upload.value("status", 0) == 201)
                ++created[upload["body"]["metadata"]["document"].value("filename", "")];
        return created;
    }
    std::uint64_t journalEnd() { return client.server().control("GET", "journal")["last"].get<std::uint64_t>(); }

    // The service has been quiet about the drive for a while: nothing more is on its way.
    void settle(double seconds = 3) { waitUntilQuiet([&] { return journalEnd(); }, seconds, 60, 0.2); }

    SignedInClient client;
};

}  // namespace quorvia::test
