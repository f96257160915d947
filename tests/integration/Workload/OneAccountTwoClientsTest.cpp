#include "integration/EndToEnd/EndToEndTest.h"

#include "support/ChildProcess.h"
#include "support/PrivateBus.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

namespace quorvia::test {
namespace {

// What the second client does to "doc.txt" while the first one saves new bytes into it.
enum class Change { Save, Rename, Move };

struct Crossing {
    const char* name;
    Change change;      // made on drive A
    bool changeFirst;   // A's change before B's save
    int gapMs;          // between the two, plus up to 250 ms drawn from the seed
    unsigned seed;
    int slowChangeMs = 0;  // the service answers A's rename or move this late
    bool relistWhileSlow = false;  // A lists "Shared" again while its change is on its way
};

std::ostream& operator<<(std::ostream& out, const Crossing& row) { return out << row.name; }

// One person with two computers on one account: both keep the collection "Shared" offline.
// Drive A changes "doc.txt" (saves it, renames it, or moves it into "Sub") while drive B saves
// new bytes into it. Two saves that cross are a conflict on one side with both contents kept;
// a rename or a move crossing a save ends as one document with the new name or place and the
// newer bytes, on both drives and on the service, and nobody is asked to choose; so too when the
// service answers A's rename or move late, and B's version reaches A while it is on its way.
class OneAccountTwoClientsTest : public ::testing::TestWithParam<Crossing> {
protected:
    static constexpr const char* kTenant = "acme";

    void SetUp() override
    {
        ASSERT_TRUE(busA.start());
        ASSERT_TRUE(busB.start());
        a.startService(seed());
        b.useServiceOf(a);
        a.launch(true, {{"DBUS_SESSION_BUS_ADDRESS", busA.address()}});
        b.launch(true, {{"DBUS_SESSION_BUS_ADDRESS", busB.address()}});
        for (auto* client : {&a, &b}) {
            ASSERT_TRUE(client->waitForMount()) << client->logTail();
            ASSERT_TRUE(waitUntil([&] { return namesIn(shared(*client).parent_path()).contains("Shared"); }, 60, 0.2))
                << client->logTail();
        }
        ASSERT_EQ(command(a, busA, "sync-container", "acme.cw").status, 0);
        ASSERT_EQ(command(b, busB, "sync-container", "acme.cw").status, 0);
        for (auto* client : {&a, &b})
            ASSERT_TRUE(waitUntil([&] { return contentOf(shared(*client) / "doc.txt") == kFirst; }, 60, 0.2))
                << client->logTail(80);
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "drive A, last lines:\n" << a.logTail(80) << "\ndrive B, last lines:\n" << b.logTail(80);
        }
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
        tenant["collections"].push_back({{"id", "cw"}, {"name", "Shared"}, {"owner", "u-acme-dana"}});
        tenant["folders"].push_back({{"id", "fsub"}, {"name", "Sub"}, {"collection", "cw"}, {"parent", "none"}, {"owner", "u-acme-dana"}});
        tenant["documents"].push_back({{"id", "dd"}, {"filename", "doc.txt"}, {"owner", "u-acme-dana"}, {"content", kFirst}, {"collections", {"cw"}}});
        seed["tenants"] = nlohmann::json::array({tenant});
        for (auto& account : seed["accounts"])
            account["default-tenant"] = kTenant;
        return seed;
    }

    static fs::path shared(SignedInClient& client) { return client.mountPath() / "Acme Corp" / "Shared"; }

    ChildProcess::Result command(SignedInClient& client, PrivateBus& bus, const std::string& name, const std::string& argument)
    {
        ChildProcess::Options options;
        options.arguments = {SignedInClient::binary("src/quorvia").string(), "--command", name, argument};
        options.environment = client.home().environment();
        options.environment["QUORVIA_RESOURCES_DIR"] = client.resourcesDirectory().string();
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        return ChildProcess::run(std::move(options), 60);
    }

    nlohmann::json documentOnTheService()
    {
        nlohmann::json found = nlohmann::json::array();
        const auto records = a.server().tenantState(kTenant);
        for (const auto& document : records["documents"])
            if (!document.value("trashed", false))
                found.push_back(document);
        return found;
    }

    // The conflict copies beside the files of a drive's "Shared", with their contents.
    static std::map<std::string, std::string> copies(SignedInClient& client)
    {
        std::map<std::string, std::string> found;
        for (const auto& folder : {shared(client), shared(client) / "Sub"})
            for (const auto& name : namesIn(folder))
                if (name.find("(server version") != std::string::npos)
                    found[name] = contentOf(folder / name);
        return found;
    }
    static std::size_t conflictLines(SignedInClient& client)
    {
        const std::string log = client.logTail(std::size_t(-1));
        std::size_t count = 0;
        for (auto at = log.find("is in conflict with version"); at != std::string::npos;
             at = log.find("is in conflict with version", at + 1))
            ++count;
        return count;
    }

    static constexpr const char* kFirst = "the first words, on both drives\n";
    PrivateBus busA, busB;
    SignedInClient a;
    SignedInClient b;
};

TEST_P(OneAccountTwoClientsTest, EndsAsOneDocumentWithNothingLost)
{
    const auto& row = GetParam();
    std::mt19937 random(row.seed);
    const int gap = row.gapMs + std::uniform_int_distribution<int>(0, 250)(random);
    const std::string bBytes = "B's newer words " + std::to_string(random()) + "\n";
    const std::string aBytes = "A's own words " + std::to_string(random()) + "\n";
    std::cout << "[ row ] " << row.name << ": seed " << row.seed << ", gap " << gap << " ms" << std::endl;

    if (row.slowChangeMs > 0) {
        a.server().addFault({{"method", "POST"}, {"path", "/api/folder/*"}, {"delay-ms", row.slowChangeMs}, {"times", 0}});
        a.server().addFault({{"method", "POST"}, {"path", "/api/document/*"}, {"body-contains", "\"rename\""},
                             {"delay-ms", row.slowChangeMs}, {"times", 0}});
    }
    const fs::path docA = shared(a) / "doc.txt";
    const fs::path docB = shared(b) / "doc.txt";
    auto changeOnA = [&] {
        std::error_code error;
        switch (row.change) {
        case Change::Save: writeContent(docA, aBytes); break;
        case Change::Rename: fs::rename(docA, shared(a) / "renamed.txt", error); break;
        case Change::Move: fs::rename(docA, shared(a) / "Sub" / "doc.txt", error); break;
        }
        EXPECT_FALSE(error) << error.message();
    };
    // B saves the file under the name its drive shows now: an editor writes the file it has open.
    const fs::path movedB = shared(b) / (row.change == Change::Rename ? fs::path("renamed.txt") : fs::path("Sub") / "doc.txt");
    auto saveOnB = [&] {
        for (const auto& path : {docB, movedB, docB}) {
            const int descriptor = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (descriptor < 0)
                continue;
            const bool written = ::write(descriptor, bBytes.data(), bBytes.size()) == static_cast<ssize_t>(bBytes.size());
            EXPECT_EQ(::close(descriptor), 0);
            EXPECT_TRUE(written);
            return;
        }
        ADD_FAILURE() << "B's file is under neither name";
    };
    if (row.changeFirst) {
        changeOnA();
        if (row.relistWhileSlow) {
            EXPECT_EQ(command(a, busA, "sync-container", "acme.cw").status, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        saveOnB();
    } else {
        saveOnB();
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        changeOnA();
    }

    if (row.change == Change::Save) {
        // A conflict on one side; the other side's bytes are its copy, its own stay in the file.
        ASSERT_TRUE(waitUntil([&] { return copies(a).size() + copies(b).size() >= 1; }, 120, 0.25));
        auto& kept = copies(a).empty() ? b : a;
        auto& other = &kept == &a ? b : a;
        const std::string keptBytes = &kept == &a ? aBytes : bBytes;
        const std::string otherBytes = &kept == &a ? bBytes : aBytes;
        EXPECT_TRUE(waitUntil([&] { return copies(kept).size() == 1 && copies(kept).begin()->second == otherBytes; }, 60, 0.25))
            << ::testing::PrintToString(copies(kept));
        EXPECT_EQ(contentOf(shared(kept) / "doc.txt"), keptBytes);
        EXPECT_TRUE(copies(other).empty()) << ::testing::PrintToString(copies(other));
        EXPECT_EQ(documentOnTheService().size(), 1u) << documentOnTheService().dump();
        return;
    }

    const fs::path place = row.change == Change::Rename ? fs::path("renamed.txt") : fs::path("Sub") / "doc.txt";
    auto settled = [&] {
        const auto documents = documentOnTheService();
        if (documents.size() != 1 || documents[0].value("hash", "") != md5Hex(bBytes))
            return false;
        if (row.change == Change::Rename && documents[0].value("filename", "") != "renamed.txt")
            return false;
        if (row.change == Change::Move && documents[0]["folders"].dump().find("fsub") == std::string::npos)
            return false;
        for (auto* client : {&a, &b}) {
            if (contentOf(shared(*client) / place) != bBytes || fs::exists(shared(*client) / "doc.txt"))
                return false;
        }
        return true;
    };
    const bool held = waitUntil(settled, 150, 0.5);
    EXPECT_TRUE(held) << documentOnTheService().dump() << "\nA: " << ::testing::PrintToString(namesIn(shared(a)))
                      << " " << contentOf(shared(a) / place) << "\nB: " << ::testing::PrintToString(namesIn(shared(b)))
                      << " " << contentOf(shared(b) / place);
    // And it stays so: later polls change nothing.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    EXPECT_TRUE(settled()) << documentOnTheService().dump();
    EXPECT_TRUE(copies(a).empty()) << ::testing::PrintToString(copies(a));
    EXPECT_TRUE(copies(b).empty()) << ::testing::PrintToString(copies(b));
    EXPECT_EQ(conflictLines(a) + conflictLines(b), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OneAccountTwoClientsTest,
    ::testing::Values(Crossing{"BothSaveWithinASecond", Change::Save, true, 0, 5701},
                      Crossing{"RenameThenSaveAtOnce", Change::Rename, true, 0, 5702},
                      Crossing{"RenameThenSaveOneSecondLater", Change::Rename, true, 1000, 5703},
                      Crossing{"RenameThenSaveThreeSecondsLater", Change::Rename, true, 3000, 5704},
                      Crossing{"SaveThenRenameAtOnce", Change::Rename, false, 0, 5705},
                      Crossing{"SaveThenRenameOneSecondLater", Change::Rename, false, 1000, 5706},
                      Crossing{"SaveThenRenameThreeSecondsLater", Change::Rename, false, 3000, 5707},
                      Crossing{"MoveThenSave", Change::Move, true, 500, 5708},
                      Crossing{"SaveThenMoveAtOnce", Change::Move, false, 0, 5709},
                      Crossing{"SaveThenMoveOneSecondLater", Change::Move, false, 1000, 5710},
                      Crossing{"SlowMoveThenSave", Change::Move, true, 500, 5711, 15000},
                      Crossing{"SaveThenSlowMove", Change::Move, false, 0, 5712, 15000},
                      Crossing{"SlowRenameThenSave", Change::Rename, true, 500, 5713, 15000},
                      Crossing{"SlowMoveListedAgainThenSave", Change::Move, true, 500, 5714, 15000, true},
                      Crossing{"SlowRenameListedAgainThenSave", Change::Rename, true, 500, 5715, 15000, true}),
    [](const ::testing::TestParamInfo<Crossing>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvia::test
