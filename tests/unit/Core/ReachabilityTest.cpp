#include "Platform/Reachability.h"
#include "support/LoopbackListener.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvia {
namespace {

using test::waitUntil;

using test::LoopbackListener;

// What a monitor reports, read from the test's thread while the monitor's thread adds to it.
class Reports {
public:
    std::function<void(bool)> sink()
    {
        return [this](bool reachable) {
            std::lock_guard lock(mutex_);
            reports_.push_back(reachable);
        };
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }
    std::vector<bool> all()
    {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    std::mutex mutex_;
    std::vector<bool> reports_;
};

// Reachable means "answers": a hung service completes connections in the kernel and still
// counts as unreachable.
TEST(ReachabilityTest, ProbeTellsAnAnsweringServiceFromAHungOneAndAClosedPort)
{
    // Generous for an answer on a loaded machine; the hung one always takes its whole timeout.
    constexpr double kAnswerSeconds = 30;
    LoopbackListener answering;
    EXPECT_TRUE(NetworkReachability::probe("127.0.0.1", answering.port(), kAnswerSeconds));
    LoopbackListener resetting(0, LoopbackListener::Kind::Resetting);
    EXPECT_TRUE(NetworkReachability::probe("127.0.0.1", resetting.port(), kAnswerSeconds)) << "a reset is an answer";
    LoopbackListener hung(0, LoopbackListener::Kind::Hung);
    EXPECT_FALSE(NetworkReachability::probe("127.0.0.1", hung.port(), 0.3));
    std::string port = answering.port();
    answering.close();
    EXPECT_FALSE(NetworkReachability::probe("127.0.0.1", port, kAnswerSeconds));
    EXPECT_FALSE(NetworkReachability::probe("no-such-host.invalid", "80", 1));
}

// A monitor stopped while its probe waits for a hung service's answer ends at once, and
// reports nothing.
TEST(ReachabilityTest, StopEndsAProbeWaitingForAnAnswer)
{
    LoopbackListener hung(0, LoopbackListener::Kind::Hung);
    NetworkReachability monitor("127.0.0.1", hung.port(), {0.05, 60, 600});
    Reports reports;
    monitor.start(reports.sink());
    ASSERT_TRUE(waitUntil([&] { return hung.hasWaitingConnection(); }, 30)) << "the probe connected";
    {
        test::HangGuard guard("stopping a monitor whose probe waits", 60);
        monitor.stop();
    }
    EXPECT_EQ(reports.count(), 0u);
}

TEST(ReachabilityTest, MonitorReportsTheFirstAnswerAndEachChange)
{
    auto listener = std::make_unique<LoopbackListener>();
    std::string port = listener->port();
    NetworkReachability monitor("127.0.0.1", port, {0.05, 60, 1});
    Reports reports;
    monitor.start(reports.sink());
    auto count = [&] { return reports.count(); };
    ASSERT_TRUE(waitUntil([&] { return count() == 1; }));
    EXPECT_TRUE(monitor.reachable());

    listener.reset();
    monitor.probeSoon();
    ASSERT_TRUE(waitUntil([&] { return count() == 2; }));
    EXPECT_FALSE(monitor.reachable());
    monitor.probeSoon();
    monitor.stop();
    EXPECT_EQ(reports.all(), (std::vector<bool>{true, false}));
}

// A host that answered is not probed on a timer (a resting client would wake for it): its loss
// shows at the next probe asked for. An unreachable host is probed every recheck until it
// answers.
TEST(ReachabilityTest, OnlyAnUnreachableHostIsProbedOnATimer)
{
    auto listener = std::make_unique<LoopbackListener>();
    const std::string port = listener->port();
    NetworkReachability monitor("127.0.0.1", port, {0.05, 0.05, 1});
    Reports reports;
    monitor.start(reports.sink());
    auto count = [&] { return reports.count(); };
    ASSERT_TRUE(waitUntil([&] { return count() == 1; }));
    listener.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what must not happen: ten rechecks' time
    EXPECT_EQ(count(), 1u) << "ten rechecks' time without a probe";
    EXPECT_TRUE(monitor.reachable());

    monitor.probeSoon();
    ASSERT_TRUE(waitUntil([&] { return count() == 2; }));
    listener = std::make_unique<LoopbackListener>(std::stoi(port));
    ASSERT_EQ(listener->port(), port);
    EXPECT_TRUE(waitUntil([&] { return count() == 3; })) << "found again without being asked";
    monitor.stop();
    EXPECT_EQ(reports.all(), (std::vector<bool>{true, false, true}));
}

// A quick look asked of the monitor tells its asker what it found; its silence says nothing to
// the rest of the client (a slow answer is not a lost host), an answer tells everyone.
TEST(ReachabilityTest, AQuickLookTellsItsAskerAndOnlyAnAnswerTellsEveryone)
{
    auto listener = std::make_unique<LoopbackListener>();
    const std::string port = listener->port();
    NetworkReachability monitor("127.0.0.1", port, {0.05, 600, 600});
    Reports reports;
    monitor.start(reports.sink());
    ASSERT_TRUE(waitUntil([&] { return reports.count() == 1; }));

    listener.reset();
    listener = std::make_unique<LoopbackListener>(std::stoi(port), LoopbackListener::Kind::Hung);
    Reports answers;
    monitor.probeNow(0.2, answers.sink());
    ASSERT_TRUE(waitUntil([&] { return answers.count() == 1; }));
    EXPECT_EQ(answers.all(), std::vector<bool>{false});
    EXPECT_TRUE(monitor.reachable()) << "no answer in a quick look is not a lost host";

    listener.reset();
    monitor.probeSoon();
    ASSERT_TRUE(waitUntil([&] { return reports.count() == 2; }));
    listener = std::make_unique<LoopbackListener>(std::stoi(port));
    monitor.probeNow(30, answers.sink());
    ASSERT_TRUE(waitUntil([&] { return answers.count() == 2; }));
    EXPECT_EQ(answers.all(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(monitor.reachable());
    monitor.stop();
    EXPECT_EQ(reports.all(), (std::vector<bool>{true, false, true}));
}

TEST(ReachabilityTest, ScriptedMonitorReportsOnlyChanges)
{
    ScriptedReachability monitor(false);
    std::vector<bool> reports;
    monitor.start([&](bool reachable) { reports.push_back(reachable); });
    monitor.setReachable(false);
    monitor.setReachable(true);
    monitor.setReachable(true);
    monitor.setReachable(false);
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace quorvia
