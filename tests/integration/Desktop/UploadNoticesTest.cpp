#include "integration/Desktop/DesktopConflictScene.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvia::test {
namespace {

// What the desktop is told of uploads: a wait is never a failure, and an upload that stopped for
// good is told once, in the client's one form (summary, body, icon).
class UploadNoticesTest : public ::testing::Test, protected DesktopConflictScene {
protected:
    void SetUp() override { startSignedIn(); }

    std::string shown() const
    {
        std::string all;
        for (const auto& notice : desktop.notifications())
            all += notice.dump() + "\n";
        return all;
    }
    std::size_t failuresShown() const
    {
        std::size_t count = 0;
        for (const auto& notice : desktop.notifications())
            if ((notice.value("summary", "") + notice.value("body", "")).find("error") != std::string::npos)
                ++count;
        return count;
    }
    // Whether a notice about the file is on screen now.
    bool onScreenAbout(const std::string& filename) const
    {
        const auto states = desktop.onScreen();
        if (states.empty())
            return false;
        for (const auto& notice : noticesAbout(filename))
            for (unsigned id : states.back())
                if (notice.value("id", 0u) == id)
                    return true;
        return false;
    }
};

TEST_F(UploadNoticesTest, AWaitIsToldAsAWaitAndOnlyAFinalRefusalAsAFailureInTheClientsForm)
{
    // The service is full for new documents: the upload waits, and the person is told so at once.
    const auto full = client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 507}, {"times", 0}});
    std::ofstream(drive("waits.txt")) << "words that wait";
    ASSERT_TRUE(waitUntil([&] { return !noticesAbout("waits.txt").empty(); }, 60, 0.1)) << shown() << client.logTail(60);
    const auto waiting = noticesAbout("waits.txt").front();
    EXPECT_EQ(waiting.value("summary", ""), "The upload of waits.txt is waiting: no space is left on the service.")
        << waiting.dump();
    removeFault(full);
    ASSERT_TRUE(waitUntil([&] { auto id = documentID("waits.txt"); return !id.empty() && hashOf(id) == md5Hex("words that wait"); },
                          300, 0.2))
        << client.logTail(60);
    EXPECT_EQ(failuresShown(), 0u) << "a failure told where nothing failed:\n" << shown();
    EXPECT_TRUE(waitUntil([&] { return !onScreenAbout("waits.txt"); }, kEventDeadlineSeconds, 0.1))
        << "the wait is over and its notice still shows:\n" << shown();

    // Refused for good: one notice, what failed in the summary, why in the body, with the icon.
    client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 400}, {"times", 1}});
    std::ofstream(drive("refused.txt")) << "words refused";
    ASSERT_TRUE(waitUntil([&] { return failuresShown() == 1; }, 60, 0.1)) << shown() << client.logTail(60);
    const auto refused = noticesAbout("refused.txt").back();
    EXPECT_EQ(refused.value("summary", ""), "There was an error uploading refused.txt") << refused.dump();
    EXPECT_EQ(refused.value("body", ""), "The service could not take the request.") << refused.dump();
    EXPECT_EQ(refused.value("icon", ""), "com.quorvia.Quorvia") << refused.dump();
}

// The service takes the bytes and hangs before it answers: the client gives up on that answer,
// finds the bytes there when it tries again and does not send them again. Nothing failed.
TEST_F(UploadNoticesTest, AnUploadThatMetAHungServiceAndWentOnLeavesNoFailureAndNoWaitShowing)
{
    holdUploads(true);
    std::ofstream(drive("hung.txt")) << "words the service kept";
    ASSERT_TRUE(waitUntil([&] { return heldUploads() == 1; }, kEventDeadlineSeconds, 0.1)) << client.logTail(60);
    // The client stops waiting for the answer and waits for its next attempt.
    ASSERT_TRUE(waitUntil([&] { return client.logTail(400).find("for its next attempt") != std::string::npos; },
                          kEventDeadlineSeconds, 0.2))
        << client.logTail(60);
    holdUploads(false);
    ASSERT_TRUE(uploaded("hung.txt", "words the service kept")) << client.logTail(60);
    ASSERT_TRUE(waitUntil([&] { return client.logTail(400).find("not sent again") != std::string::npos; },
                          kEventDeadlineSeconds, 0.2))
        << client.logTail(60);

    EXPECT_EQ(failuresShown(), 0u) << "a failure told where nothing failed:\n" << shown();
    EXPECT_TRUE(waitUntil([&] { return !onScreenAbout("hung.txt"); }, kEventDeadlineSeconds, 0.1))
        << "the upload went on and a notice of its wait still shows:\n" << shown();
}

}  // namespace
}  // namespace quorvia::test
