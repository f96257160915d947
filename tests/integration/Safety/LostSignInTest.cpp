#include "integration/Pipeline/DriveChangesFixture.h"


#include <utility>

namespace quorvia::test {
namespace {

// The tenant's sign-in is lost while changes wait to go out: the service forgets its access and
// refresh tokens, so that the refresh and the swap are both refused.
class LostSignInTest : public DriveChangesTest {
protected:
    static constexpr const char* kLostLine = "is no longer valid; its changes wait for a new sign-in";

    // The accepted uploads (new documents and new versions) since `since`.
    std::vector<nlohmann::json> acceptedUploadsSince(std::uint64_t since)
    {
        std::vector<nlohmann::json> accepted;
        for (const auto& entry : uploadsSince(since))
            if (const int status = entry.value("status", 0); status >= 200 && status < 300)
                accepted.push_back(entry);
        return accepted;
    }
};

TEST_F(LostSignInTest, RevokedRefreshTokenWhileUploadsAreQueuedLosesNothingAndANewSignInSendsEachOnce)
{
    const std::vector<std::pair<std::string, std::string>> files = {
        {"one.txt", "first file, written while signed out"},
        {"two.txt", "second file"},
        {"three.md", "# third"},
    };
    client.server().control("POST", "expire-tokens", {{"tenant", kTenant}, {"refresh", true}});
    const std::uint64_t since = journalEnd();
    for (const auto& [name, content] : files)
        write(collection() / name, content);
    ASSERT_TRUE(fs::create_directory(collection() / "Kept folder"));

    ASSERT_TRUE(waitUntil([&] { return client.logTail(2000).find(kLostLine) != std::string::npos; }, 60, 0.2))
        << client.logTail(80);
    // Told once, however often its changes meet the refusal: counted once the service has
    // heard nothing more from the client, so that no refusal is still on its way. Nothing is
    // torn down or signed out.
    settle();
    EXPECT_EQ(occurrences(client.logTail(4000), kLostLine), 1u) << client.logTail(80);
    ASSERT_TRUE(client.running()) << client.logTail();
    ASSERT_TRUE(isFuseMountedAt(client.mountPath()));
    for (const auto& [name, content] : files) {
        EXPECT_EQ(read(collection() / name), content) << name << " reads from the drive";
        EXPECT_TRUE(documentsNamed(name).empty()) << name;
    }
    EXPECT_TRUE(fs::is_directory(collection() / "Kept folder"));
    EXPECT_TRUE(acceptedUploadsSince(since).empty());

    // A new sign-in: the client started again with a fresh code.
    ASSERT_TRUE(client.stop()) << client.logTail();
    client.launch(true);
    ASSERT_TRUE(client.waitForMount()) << client.logTail();
    for (const auto& [name, content] : files)
        EXPECT_TRUE(becomesOneDocument(name, content, 60));
    EXPECT_TRUE(waitUntil([&] { return !folderNamed("Kept folder").is_null(); }, 60, 0.2)) << state().dump();
    settle();
    for (const auto& [name, content] : files) {
        EXPECT_TRUE(becomesOneDocument(name, content, 1));
        EXPECT_EQ(read(collection() / name), content) << name;
    }
    const auto accepted = acceptedUploadsSince(since);
    EXPECT_EQ(accepted.size(), files.size()) << "each parked upload reaches the service once: "
                                             << nlohmann::json(accepted).dump();
}

}  // namespace
}  // namespace quorvia::test
