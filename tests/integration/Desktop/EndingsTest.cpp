#include "integration/Desktop/DesktopConflictScene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class State { Idle, TransfersDone, TransfersRunning, ConflictOpen };
enum class Ending { Terminate, FailedSignIn };

struct Row {
    State state;
    Ending ending;
    const char* name;
};

// The client in each state a person leaves it in, and the two ways it can end there besides
// the window's buttons: the desktop's SIGTERM (a session logout, a shutdown) and a sign-in the
// service refuses (a start with a code whose exchange fails, while the stored sign-in stays).
class EndingsTest : public ::testing::TestWithParam<Row>, protected DesktopConflictScene {
protected:
    void SetUp() override { startSignedIn(); }

    // Puts the client into the row's state.
    void enter(State state)
    {
        if (state == State::Idle)
            return;
        if (state == State::ConflictOpen) {
            // A colleague's version while the user's upload waits at the service.
            ASSERT_NO_FATAL_FAILURE(makeConflict());
            return;
        }
        ASSERT_NO_FATAL_FAILURE(saveFirstVersion());
        if (state == State::TransfersDone)
            return;
        holdUploads(true);
        std::ofstream(drive("running.txt")) << "on its way";
        ASSERT_TRUE(waitUntil([&] { return heldUploads() == 1; }, 60, 0.1)) << client.logTail(60);
    }

    // What the state keeps is still there after the client started again.
    void expectKept(State state)
    {
        if (state == State::TransfersRunning) {
            holdUploads(false, true);
            EXPECT_TRUE(uploaded("running.txt", "on its way")) << "the waiting upload was lost\n" << client.logTail(80);
        }
        if (state == State::ConflictOpen) {
            EXPECT_TRUE(waitUntil([&] { return !copyOfHello().empty(); }, kEventDeadlineSeconds, 0.2)) << "the conflict was lost";
            EXPECT_EQ(contentOf(drive("hello.txt")), kMine) << client.logTail(300);
        }
        if (state != State::Idle) {
            EXPECT_TRUE(fs::exists(drive("hello.txt")));
        }
    }
};

TEST_P(EndingsTest, EndsWithinTenSecondsAndKeepsWhatTheStateHolds)
{
    const auto row = GetParam();
    ASSERT_NO_FATAL_FAILURE(enter(row.state));

    const auto start = Clock::now();
    ASSERT_TRUE(client.stop(kTenSeconds)) << client.logTail(80);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), kTenSeconds);

    if (row.ending == Ending::FailedSignIn) {
        // The service refuses the code's exchange: the client goes on with its stored sign-in
        // and says so within ten seconds.
        client.server().addFault({{"method", "POST"}, {"path", "/auth/token"}, {"status", 400},
                                  {"body", R"({"error":"invalid_grant"})"}, {"content-type", "application/json"}, {"times", 0}});
        auto refusalShown = [&] {
            for (const auto& shown : desktop.notifications())
                if ((shown.value("summary", "") + shown.value("body", "")).find("sign-in failed") != std::string::npos)
                    return true;
            return false;
        };
        client.launch(true, desktop.environment());
        ASSERT_TRUE(client.waitForMount());
        EXPECT_TRUE(waitUntil(refusalShown, kEventDeadlineSeconds, 0.05)) << "no word of the refused sign-in\n" << client.logTail(80);
        EXPECT_TRUE(client.running());
        ASSERT_NO_FATAL_FAILURE(expectKept(row.state));
        EXPECT_TRUE(client.stop(kTenSeconds)) << client.logTail(80);
        return;
    }
    client.launch(false, desktop.environment());
    ASSERT_TRUE(client.waitForMount());
    ASSERT_NO_FATAL_FAILURE(expectKept(row.state));
    EXPECT_TRUE(client.stop(kTenSeconds)) << client.logTail(80);
}

INSTANTIATE_TEST_SUITE_P(States, EndingsTest,
                         ::testing::Values(Row{State::Idle, Ending::Terminate, "IdleSigterm"},
                                           Row{State::TransfersDone, Ending::Terminate, "TransfersDoneSigterm"},
                                           Row{State::TransfersRunning, Ending::Terminate, "TransfersRunningSigterm"},
                                           Row{State::ConflictOpen, Ending::Terminate, "ConflictOpenSigterm"},
                                           Row{State::Idle, Ending::FailedSignIn, "IdleFailedSignIn"},
                                           Row{State::TransfersDone, Ending::FailedSignIn, "TransfersDoneFailedSignIn"},
                                           Row{State::TransfersRunning, Ending::FailedSignIn, "TransfersRunningFailedSignIn"},
                                           Row{State::ConflictOpen, Ending::FailedSignIn, "ConflictOpenFailedSignIn"}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvia::test
