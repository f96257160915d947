#include "integration/Pipeline/DriveChangesFixture.h"

namespace quorvia::test {
namespace {

// A user resets the application's settings by removing its preferences file while it is
// stopped: every launch step then runs as on a new installation. What the drive had not sent
// yet still reaches the service, once; with nothing unsent the start is a clean one.
enum class Unsent { NewFiles, RenamesAndDeletes, RefusedChange, Nothing };

struct Row {
    const char* name;
    Unsent unsent;
};

class LostPreferencesTest : public DriveChangesTest, public ::testing::WithParamInterface<Row> {
protected:
    fs::path preferences() { return client.home().configHome() / "com.quorvia.Quorvia.plist"; }

    std::vector<std::string> setAsideFolders()
    {
        std::vector<std::string> found;
        std::error_code error;
        for (fs::directory_iterator it(client.home().dataHome(), error), end; !error && it != end; it.increment(error))
            if (it->path().filename().string().find(".set-aside-") != std::string::npos)
                found.push_back(it->path().filename().string());
        return found;
    }

    // The document requests the service received since `since`, by method.
    std::size_t tried(std::uint64_t since, const std::string& method)
    {
        std::size_t count = 0;
        const auto entries = client.server().journal(since);
        for (const auto& entry : entries)
            if (entry.value("method", "") == method && entry.value("path", "").starts_with("/api/document"))
                ++count;
        return count;
    }
};

TEST_P(LostPreferencesTest, ChangesNotYetSentReachTheServiceOnceAfterTheNextStart)
{
    const std::uint64_t start = journalEnd();
    std::map<std::string, std::string> onService;  // what the service must hold in the end
    std::map<std::string, std::string> onDrive;    // what the drive shows, when not that
    switch (GetParam().unsent) {
    case Unsent::NewFiles: {
        client.server().control("POST", "hold-uploads", {{"hold", true}});
        write(collection() / "first.txt", "first, never sent");
        write(collection() / "second.txt", "second, never sent");
        ASSERT_TRUE(waitUntil([&] { return client.server().control("GET", "hold-uploads")["waiting"].get<std::size_t>() >= 1; }, kEventDeadlineSeconds, 0.05))
            << client.logTail();
        onService = {{"first.txt", "first, never sent"}, {"second.txt", "second, never sent"}};
        break;
    }
    case Unsent::RenamesAndDeletes: {
        for (const char* name : {"keep.txt", "rename me.txt", "delete me.txt"})
            write(collection() / name, std::string(name) + " content");
        for (const char* name : {"keep.txt", "rename me.txt", "delete me.txt"})
            ASSERT_TRUE(becomesOneDocument(name, std::string(name) + " content"));
        settle();
        const std::uint64_t since = journalEnd();
        // The connection drops without an answer: the client keeps trying, the changes queued.
        for (const char* method : {"POST", "PUT", "DELETE"})
            client.server().addFault({{"method", method}, {"path", "/api/document*"}, {"drop", true}, {"times", 0}});
        fs::rename(collection() / "rename me.txt", collection() / "renamed.txt");
        ASSERT_TRUE(fs::remove(collection() / "delete me.txt"));
        ASSERT_TRUE(waitUntil([&] { return tried(since, "DELETE") >= 1 && tried(since, "POST") + tried(since, "PUT") >= 1; },
                              60, 0.1))
            << client.server().journal(since).dump() << client.logTail();
        onService = {{"keep.txt", "keep.txt content"}, {"renamed.txt", "rename me.txt content"}};
        break;
    }
    case Unsent::RefusedChange: {
        // The service refuses a change for good: the bytes stay on the drive only.
        write(collection() / "refused.txt", "what the service holds");
        ASSERT_TRUE(becomesOneDocument("refused.txt", "what the service holds"));
        settle();
        const auto told = occurrences(client.logTail(std::size_t(-1)), "User notification:");
        client.server().addFault({{"method", "POST"}, {"path", "/api/document/*"}, {"status", 423}, {"times", 1}});
        write(collection() / "refused.txt", "refused for good");
        ASSERT_TRUE(waitUntil([&] { return occurrences(client.logTail(std::size_t(-1)), "User notification:") > told; }, 60, 0.2))
            << client.logTail();
        onService = {{"refused.txt", "what the service holds"}};
        onDrive = {{"refused.txt", "refused for good"}};
        break;
    }
    case Unsent::Nothing:
        write(collection() / "sent.txt", "already there");
        ASSERT_TRUE(becomesOneDocument("sent.txt", "already there"));
        settle();
        onService = {{"sent.txt", "already there"}};
        break;
    }
    ASSERT_TRUE(client.stop()) << client.logTail();
    client.server().control("POST", "hold-uploads", {{"hold", false}, {"discard", true}});
    client.server().control("DELETE", "faults");
    ASSERT_TRUE(fs::remove(preferences()));

    client.launch(true);
    ASSERT_TRUE(client.waitForMount()) << client.logTail();
    for (const auto& [name, content] : onService)
        ASSERT_TRUE(becomesOneDocument(name, content, 120)) << name;
    settle();
    std::map<std::string, std::string> live;
    const auto records = state();
    for (const auto& document : records["documents"])
        if (!document.value("trashed", false))
            live[document.value("filename", "")] = document.value("hash", "");
    EXPECT_EQ(live.size(), onService.size()) << nlohmann::json(live).dump();
    const auto created = newDocumentsSince(start);
    for (const auto& [name, count] : created)
        EXPECT_EQ(count, 1) << name << " went up as a new document more than once";

    if (GetParam().unsent == Unsent::Nothing) {
        // A new installation's start: signed in afresh on a new data directory (the settings,
        // cloud view among them, are the defaults again), the old one set aside beside it.
        const auto aside = setAsideFolders();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(fs::exists(client.home().dataHome() / aside[0] / "DBGeneral.sqlite"));
        EXPECT_TRUE(fs::exists(client.home().appData() / "DBGeneral.sqlite"));
        EXPECT_TRUE(waitUntil([&] { return fs::is_directory(client.mountPath() / "Acme Corp"); }, kEventDeadlineSeconds, 0.1));
        // The person is told once that it was set aside, and where.
        EXPECT_TRUE(waitUntil([&] { return occurrences(client.logTail(std::size_t(-1)), "User notification:") == 1; }, kEventDeadlineSeconds, 0.1))
            << client.logTail();
        settle();
        EXPECT_EQ(occurrences(client.logTail(std::size_t(-1)), "User notification:"), 1u);
        return;
    }
    EXPECT_TRUE(setAsideFolders().empty()) << "a data directory with unsent work is used, not set aside";
    for (const auto& [name, content] : onService)
        EXPECT_EQ(read(collection() / name), onDrive.contains(name) ? onDrive[name] : content) << name;
}

INSTANTIATE_TEST_SUITE_P(Rows, LostPreferencesTest,
                         ::testing::Values(Row{"TwoNewFiles", Unsent::NewFiles},
                                           Row{"QueuedRenamesAndDeletes", Unsent::RenamesAndDeletes},
                                           Row{"ARefusedChange", Unsent::RefusedChange},
                                           Row{"NothingUnsentStartsClean", Unsent::Nothing}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvia::test
