#include "Platform/Reachability.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    LoopbackListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    std::mutex mutex;
    std::vector<bool> reports;
    monitor.start([&](bool reachable) {
        std::lock_guard lock(mutex);
        reports.push_back(reachable);
    });
    auto count = [&] {
        std::lock_guard lock(mutex);
        return reports.size();
    };
    ASSERT_TRUE(waitUntil([&] { return count() == 1; }));
    EXPECT_TRUE(monitor.reachable());

    listener.reset();
    monitor.probeSoon();
    ASSERT_TRUE(waitUntil([&] { return count() == 2; }));
    EXPECT_FALSE(monitor.reachable());
    monitor.probeSoon();
    monitor.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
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
