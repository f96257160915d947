#include "Platform/Reachability.h"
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
#include <sys/socket.h>
#include <unistd.h>

namespace quorvia {
namespace {

using test::waitUntil;

// A listening socket on an ephemeral loopback port.
class LoopbackListener {
public:
    // On `port`, or on a free one for 0.
    explicit LoopbackListener(int port = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int reuse = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd_, 16);
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = std::to_string(ntohs(address.sin_port));
    }
    ~LoopbackListener() { close(); }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    const std::string& port() const { return port_; }

private:
    int fd_ = -1;
    std::string port_;
};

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

TEST(ReachabilityTest, ProbeTellsAListeningHostFromAClosedPort)
{
    LoopbackListener listener;
    EXPECT_TRUE(NetworkReachability::probe("127.0.0.1", listener.port(), 1));
    std::string port = listener.port();
    listener.close();
    EXPECT_FALSE(NetworkReachability::probe("127.0.0.1", port, 1));
    EXPECT_FALSE(NetworkReachability::probe("no-such-host.invalid", "80", 1));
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
