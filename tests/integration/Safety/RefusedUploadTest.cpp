#include "integration/Pipeline/DriveChangesFixture.h"

namespace quorvia::test {
namespace {

class RefusedUploadTest : public DriveChangesTest {
protected:
    static constexpr const char* kNotice = "User notification:";
};

// The service refuses a new file once, for good (not the network, not the sign-in).
TEST_F(RefusedUploadTest, ARefusedFileStaysOnTheDriveIsToldOnceAndGoesWhenWrittenAgain)
{
    client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 403}, {"body", "{}"},
                              {"times", 1}});
    write(collection() / "refused.txt", "first bytes");
    ASSERT_TRUE(waitUntil([&] { return occurrences(client.logTail(4000), kNotice) == 1; }, 60, 0.2))
        << client.logTail(80);
    EXPECT_EQ(read(collection() / "refused.txt"), "first bytes");
    EXPECT_TRUE(documentsNamed("refused.txt").empty());

    // A start does not send it again, nor tell again.
    ASSERT_TRUE(client.stop()) << client.logTail();
    const std::uint64_t restarted = journalEnd();
    client.launch(false);
    ASSERT_TRUE(client.waitForMount()) << client.logTail();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(collection() / "refused.txt"); }, kEventDeadlineSeconds, 0.1))
        << listing(client.mountPath());
    settle();
    EXPECT_TRUE(uploadsSince(restarted).empty()) << nlohmann::json(uploadsSince(restarted)).dump();
    EXPECT_EQ(occurrences(client.logTail(8000), kNotice), 1u) << client.logTail(80);
    EXPECT_EQ(read(collection() / "refused.txt"), "first bytes");

    // Written again, it goes.
    write(collection() / "refused.txt", "second bytes");
    EXPECT_TRUE(becomesOneDocument("refused.txt", "second bytes"));
}

// The service refuses to make a new folder, for good: the file written into it cannot go up
// and its upload ends, told with its reason, instead of waiting for ever without a word.
TEST_F(RefusedUploadTest, AFileInAFolderTheServiceRefusedToMakeIsToldNotKeptWaiting)
{
    client.server().addFault({{"method", "POST"}, {"path", "/api/folders"}, {"status", 403}, {"body", "{}"}, {"times", 0}});
    ASSERT_TRUE(fs::create_directory(collection() / "Refused folder"));
    write(collection() / "Refused folder" / "inside.txt", "kept on the drive");
    const std::string told = "inside.txt: its folder Refused folder could not be made on the service";
    ASSERT_TRUE(waitUntil([&] { return client.logTail(4000).find(told) != std::string::npos; }, 60, 0.2))
        << client.logTail(80);
    settle();
    EXPECT_EQ(occurrences(client.logTail(4000), told), 1u) << "told once";
    EXPECT_EQ(read(collection() / "Refused folder" / "inside.txt"), "kept on the drive");
    EXPECT_TRUE(documentsNamed("inside.txt").empty());
    ASSERT_TRUE(client.running()) << client.logTail();
}

}  // namespace
}  // namespace quorvia::test
