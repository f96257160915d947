#include "integration/Sync/OfflineSyncTest.h"
#include "integration/RefServer/ServiceClient.h"
#include "support/Wait.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>

namespace quorvia::test {
namespace {

// A collection kept offline through the command: the fetch waits for the tenant's first timeline
// batch, asks for each folder's children once, searches the documents after the last of them,
// and every document ends on the drive with the service's bytes. Without a running client the
// command is refused.
TEST_F(OfflineSyncTest, SyncContainerThroughTheCommand)
{
    auto refused = command("sync-all");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.output.find("No running Quorvia"), std::string::npos) << refused.output;
    EXPECT_EQ(command("no-such-command").status, 2);

    start();
    const auto since = journalEnd();
    auto delivered = command("sync-container", std::string(kTenant) + "." + kBox);
    ASSERT_EQ(delivered.status, 0) << delivered.output;
    ASSERT_TRUE(contentArrives("Sync Box"));
    EXPECT_TRUE(fs::is_directory(acme("Sync Box/Level 1/Empty")));

    // One children request per folder of the tree, none repeated.
    std::map<std::string, int> listed;
    std::uint64_t lastFolderRequest = 0, firstFolderRequest = UINT64_MAX;
    for (const auto& entry : requests(since, "GET", "/api/folders")) {
        const std::string query = entry.value("query", "");
        std::string key;
        if (query.find("collection=csync") != std::string::npos)
            key = kBox;
        for (const auto& id : boxFolders)
            if (query.find("parent=" + id + "&") != std::string::npos || query.ends_with("parent=" + id))
                key = id;
        if (key.empty())
            continue;
        ++listed[key];
        lastFolderRequest = std::max<std::uint64_t>(lastFolderRequest, entry["seq"].get<std::uint64_t>());
        firstFolderRequest = std::min<std::uint64_t>(firstFolderRequest, entry["seq"].get<std::uint64_t>());
    }
    std::map<std::string, int> once{{kBox, 1}};
    for (const auto& id : boxFolders)
        once[id] = 1;
    EXPECT_EQ(listed, once);

    // After the tenant's first timeline answer.
    auto timeline = timelineRequests(since);
    ASSERT_FALSE(timeline.empty());
    EXPECT_LT(timeline.front()["seq"].get<std::uint64_t>(), firstFolderRequest);

    // One search (its pages), after the last folder request.
    std::vector<std::uint64_t> searches;
    for (const auto& entry : requests(since, "POST", "/api/documents"))
        if (entry.value("body", nlohmann::json()).dump().find(kBox) != std::string::npos)
            searches.push_back(entry["seq"].get<std::uint64_t>());
    ASSERT_FALSE(searches.empty());
    EXPECT_GT(searches.front(), lastFolderRequest);
    EXPECT_LE(searches.size(), static_cast<std::size_t>(kDocuments / 100 + 1));

    // Each document came once.
    auto fetched = downloads(since);
    EXPECT_EQ(fetched.size(), static_cast<std::size_t>(kDocuments));
    EXPECT_TRUE(std::all_of(fetched.begin(), fetched.end(), [](const auto& item) { return item.second == 1; }));
}

// Withdrawing everything with the cloud view off deletes the downloads and the tenant store and
// stops the timeline, also after a restart.
TEST_F(OfflineSyncTest, UnsyncAllWithTheCloudViewOff)
{
    start();
    ASSERT_EQ(command("sync-container", std::string(kTenant) + "." + kBox).status, 0);
    ASSERT_TRUE(contentArrives("Sync Box"));

    // The tenant store's files, held open: once the client removed one it has no name left. (A
    // store made afresh later can take the same name and even the same inode number.)
    struct HeldFiles {
        std::vector<int> descriptors;
        ~HeldFiles()
        {
            for (int descriptor : descriptors)
                ::close(descriptor);
        }
        bool allRemoved() const
        {
            return std::all_of(descriptors.begin(), descriptors.end(), [](int descriptor) {
                struct stat info {};
                return ::fstat(descriptor, &info) == 0 && info.st_nlink == 0;
            });
        }
    } store;
    for (const auto& entry : fs::directory_iterator(client.home().appData() / kTenant))
        if (entry.is_regular_file())
            if (int descriptor = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC); descriptor >= 0)
                store.descriptors.push_back(descriptor);
    ASSERT_FALSE(store.descriptors.empty());

    ASSERT_EQ(command("unsync-all").status, 0);
    // The store goes, and with it the downloads and the timeline.
    EXPECT_TRUE(waitUntil([&] { return store.allRemoved(); }, 60, 0.25)) << client.logTail(60);
    EXPECT_TRUE(waitUntil([&] { return fs::is_empty(downloadsFolder()); }, kEventDeadlineSeconds, 0.25));
    // A running timeline asks every five seconds: a stopped one stays silent for that interval,
    // its fetch and a margin.
    constexpr double timelineSilence = 8;
    const auto quiet = journalEnd();
    EXPECT_TRUE(holdsFor([&] { return timelineRequests(quiet).empty(); }, timelineSilence, 0.25));

    ASSERT_TRUE(client.stop());
    const auto restart = journalEnd();
    start(false);
    EXPECT_TRUE(holdsFor([&] { return timelineRequests(restart).empty() && downloads(restart).empty(); },
                         timelineSilence, 0.25));
}

// The whole tenant kept offline: every collection arrives with the service's bytes, a document
// filed in two folders in both of them, each document fetched once.
TEST_F(OfflineSyncTest, SyncAllBringsEveryPlacement)
{
    start();
    const auto since = journalEnd();
    ASSERT_EQ(command("sync-all").status, 0);
    for (const auto* collection : {"Sync Box", "Engineering", "Marketing", "My Documents"}) {
        ASSERT_TRUE(contentArrives(collection)) << collection;
    }
    EXPECT_EQ(contentOf(acme("Engineering/Place A/twice.txt")), "in two places");
    EXPECT_EQ(contentOf(acme("Engineering/Place B/twice.txt")), "in two places");
    auto fetched = downloads(since);
    EXPECT_EQ(fetched["dtwice"], 1);
    EXPECT_TRUE(std::all_of(fetched.begin(), fetched.end(), [](const auto& item) { return item.second == 1; }));
}

// An edit whose upload the service holds survives withdrawing every choice, and reaches the
// service once the upload goes on.
TEST_F(OfflineSyncTest, HeldUploadSurvivesUnsyncAll)
{
    start();
    ASSERT_EQ(command("sync-container", std::string(kTenant) + "." + kBox).status, 0);
    ASSERT_TRUE(contentArrives("Sync Box"));

    client.server().control("POST", "hold-uploads", {{"hold", true}});
    const std::string edit = "edited while the choices are withdrawn";
    writeContent(acme("Sync Box/note 0.txt"), edit);
    ASSERT_TRUE(waitUntil([&] { return client.server().control("GET", "hold-uploads").value("waiting", 0) >= 1; }, 60, 0.1))
        << client.logTail(40);
    ASSERT_EQ(command("unsync-all").status, 0);
    ASSERT_TRUE(waitUntil([&] { return client.logTail(200).find("until its changes reach the server") != std::string::npos; }, kEventDeadlineSeconds, 0.2))
        << client.logTail(60);

    client.server().control("POST", "hold-uploads", {{"hold", false}});
    EXPECT_TRUE(waitUntil([&] { return serverHash("ds0") == md5Hex(edit); }, 60, 0.25)) << client.logTail(60);
    // Then the withdrawal finishes.
    EXPECT_TRUE(waitUntil([&] { return fs::is_empty(downloadsFolder()); }, 60, 0.25)) << client.logTail(60);
}

// A folder another user moves into a kept collection is fetched, subfolders and documents
// included, and the client sends nothing back.
TEST_F(OfflineSyncTest, FolderMovedInByAnotherUserIsFetched)
{
    start();
    ASSERT_EQ(command("sync-container", std::string(kTenant) + "." + kBox).status, 0);
    ASSERT_TRUE(contentArrives("Sync Box"));

    ServiceClient api(client.server().port());
    const auto bob = client.server().actAs(kTenant, kBob);
    const auto since = journalEnd();
    ASSERT_EQ(api.putJson("folder/fmove", {{"parent", "none"}, {"collection", kBox}}, bob).status, 204);
    ASSERT_TRUE(contentArrives("Sync Box"));
    EXPECT_EQ(contentOf(acme("Sync Box/Moved in/moved 1.txt")), "came with the folder");
    EXPECT_EQ(contentOf(acme("Sync Box/Moved in/Inner/moved 2.txt")), "came with the subfolder");
    EXPECT_EQ(clientWrites(since), std::vector<nlohmann::json>{});
}

// With the cloud view on, one document chosen through the command arrives in every folder it is
// filed in, fetched once.
class SyncDocumentTest : public OfflineSyncTest {
protected:
    bool cloudViewAtStart() const override { return true; }
};

TEST_F(SyncDocumentTest, BringsEveryPlacement)
{
    start();
    // Listing the folders, from the tenant's down, makes the document known.
    ASSERT_TRUE(waitUntil(
        [&] {
            return namesIn(acme()).contains("Engineering") && namesIn(acme("Engineering")).contains("Place A") &&
                   namesIn(acme("Engineering/Place A")).contains("twice.txt.quorvia") &&
                   namesIn(acme("Engineering/Place B")).contains("twice.txt.quorvia");
        },
        60, 0.25))
        << client.logTail(60);
    const auto since = journalEnd();
    ASSERT_EQ(command("sync-document", std::string(kTenant) + ".dtwice").status, 0);
    EXPECT_TRUE(waitUntil(
        [&] {
            return contentOf(acme("Engineering/Place A/twice.txt")) == "in two places" &&
                   contentOf(acme("Engineering/Place B/twice.txt")) == "in two places";
        },
        60, 0.25))
        << namesIn(acme("Engineering/Place A")).size() << client.logTail(60);
    EXPECT_EQ(downloads(since), (std::map<std::string, int>{{"dtwice", 1}}));
}

// A whole-tenant sync killed while its downloads run slowly, or while its folders are fetched,
// resumes after a restart: every file ends with the service's bytes, and nothing already stored
// is fetched again.
class KilledSyncTest : public OfflineSyncTest {
protected:
    void killDuringThenResume(bool duringFolders)
    {
        start();
        client.server().addFault({{"method", "GET"},
                                  {"path", duringFolders ? "/api/folders" : "/api/document/*;*"},
                                  {"delay-ms", 400},
                                  {"times", 0}});
        const auto since = journalEnd();
        ASSERT_EQ(command("sync-all").status, 0);
        if (duringFolders)
            ASSERT_TRUE(waitUntil([&] { return requests(since, "GET", "/api/folders").size() >= 3; }, 60, 0.05));
        else
            ASSERT_TRUE(waitUntil([&] { return downloads(since).size() >= 20; }, 120, 0.05)) << client.logTail(40);
        client.kill();
        client.server().clearFaults();

        // What was stored before the kill.
        std::set<std::string> stored;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(downloadsFolder(), error))
            if (entry.is_regular_file())
                stored.insert(entry.path().filename().string());

        const auto restart = journalEnd();
        start(false);
        ASSERT_TRUE(contentArrives("Sync Box"));
        ASSERT_TRUE(contentArrives("Marketing"));
        for (const auto& [id, count] : downloads(restart))
            EXPECT_FALSE(stored.contains(id)) << id << " was stored before the kill and came again";
    }
};

TEST_F(KilledSyncTest, DuringTheFolderFetch)
{
    killDuringThenResume(true);
}

TEST_F(KilledSyncTest, DuringTheDownloads)
{
    killDuringThenResume(false);
}

}  // namespace
}  // namespace quorvia::test
