#include "integration/Sync/OfflineSyncTest.h"
#include "support/Wait.h"

namespace quorvia::test {
namespace {

// A folder chosen for offline use while the service fails one of the listings on the way: the
// real client, the choice made with `quorvia --command`.
class KeepOfflineFailuresTest : public OfflineSyncTest {
protected:
    static constexpr const char* kFolder = "fs1";
    static constexpr const char* kFolderPath = "Sync Box/Level 1";
    static constexpr const char* kToldFailure = "could not be made available offline";

    std::size_t told(const std::string& part)
    {
        const std::string log = client.logTail(std::size_t(-1));
        std::size_t count = 0;
        for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + part.size()))
            ++count;
        return count;
    }
    // The requests after `since` that a fault answered with `status`.
    std::size_t answered(std::uint64_t since, int status)
    {
        std::size_t count = 0;
        for (const auto& entry : client.server().journal(since))
            if (entry.contains("fault") && entry.value("status", 0) == status)
                ++count;
        return count;
    }
    // One answer that says "not now" to the request `fault` matches, on the way to the folder's
    // content: the request goes again, and every document of the folder's tree arrives.
    void retriedAfterNotNow(nlohmann::json fault)
    {
        start();
        fault["status"] = 503;
        fault["body"] = R"({"data":{"explanation":"busy for a moment"}})";
        fault["times"] = 1;
        client.server().addFault(fault);
        const auto since = journalEnd();
        auto delivered = command("sync-container", std::string(kTenant) + "." + kFolder);
        ASSERT_EQ(delivered.status, 0) << delivered.output;
        EXPECT_TRUE(contentArrives(kFolderPath, 90));
        EXPECT_EQ(answered(since, 503), 1u);
        EXPECT_EQ(told(kToldFailure), 0u) << client.logTail(40);
    }
};

TEST_F(KeepOfflineFailuresTest, ADocumentSearchThatSaysNotNowIsRetried)
{
    retriedAfterNotNow({{"method", "POST"}, {"path", "/api/documents"}, {"body-contains", kFolder}});
}

// Also when the folder was never listed: the listing of its subfolders goes again.
TEST_F(KeepOfflineFailuresTest, ASubfolderListingThatSaysNotNowIsRetried)
{
    retriedAfterNotNow({{"method", "GET"}, {"path", "/api/folders"}, {"query-contains", std::string("parent=") + kFolder}});
}

// A search refused for good: the person is told once, and choosing the folder again fetches it
// again instead of being refused as already kept offline.
TEST_F(KeepOfflineFailuresTest, AChoiceThatCouldNotFinishIsToldOnceAndCanBeMadeAgain)
{
    start();
    client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"body-contains", kFolder},
                              {"status", 403}, {"body", R"({"data":{"explanation":"not now, not ever"}})"},
                              {"times", 1}});
    ASSERT_EQ(command("sync-container", std::string(kTenant) + "." + kFolder).status, 0);
    ASSERT_TRUE(waitUntil([&] { return told(kToldFailure) == 1; }, 60, 0.2)) << client.logTail(60);

    ASSERT_EQ(command("sync-container", std::string(kTenant) + "." + kFolder).status, 0);
    EXPECT_TRUE(contentArrives(kFolderPath, 90));
    EXPECT_EQ(told(kToldFailure), 1u);
}

}  // namespace
}  // namespace quorvia::test
