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
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvia {
namespace {

using test::waitUntil;

// A listening socket on an ephemeral loopback port: a service that answers each request (an
// HTTP status, then it closes), or a hung one whose kernel still completes connections but whose
// program never takes them.
class LoopbackListener {
public:
    enum class Kind { Answering, Hung };

    // On `port`, or on a free one for 0.
    explicit LoopbackListener(int port = 0, Kind kind = Kind::Answering)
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
        if (kind == Kind::Answering)
            server_ = std::thread([this] { serve(); });
    }
    ~LoopbackListener() { close(); }
    void close()
    {
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);  // ends the accept below
        if (server_.joinable())
            server_.join();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    const std::string& port() const { return port_; }
    // A connection the kernel completed waits to be taken.
    bool hasWaitingConnection() const
    {
        pollfd listening{fd_, POLLIN, 0};
        return ::poll(&listening, 1, 0) == 1;
    }

private:
    void serve()
    {
        for (;;) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                return;
            const char answer[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            [[maybe_unused]] auto written = ::send(client, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int fd_ = -1;
    std::string port_;
    std::thread server_;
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

// Reachable means "answers": a hung service completes connections in the kernel and still
// counts as unreachable.
TEST(ReachabilityTest, ProbeTellsAnAnsweringServiceFromAHungOneAndAClosedPort)
{
    // Generous for an answer on a loaded machine; the hung one always takes its whole timeout.
    constexpr double kAnswerSeconds = 30;
    LoopbackListener answering;
    EXPECT_TRUE(NetworkReachability::probe("127.0.0.1", answering.port(), kAnswerSeconds));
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
