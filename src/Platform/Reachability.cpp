#include "Platform/Reachability.h"

#include "Platform/Log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvia {

namespace {

int openRouteMonitor()
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void drain(int fd)
{
    char buffer[8192];
    while (::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

NetworkReachability::NetworkReachability(std::string host, std::string port)
    : NetworkReachability(std::move(host), std::move(port), Timing())
{
}

NetworkReachability::NetworkReachability(std::string host, std::string port, Timing timing)
    : host_(std::move(host)), port_(std::move(port)), timing_(timing)
{
}

NetworkReachability::~NetworkReachability()
{
    stop();
}

bool NetworkReachability::probe(const std::string& host, const std::string& port, double timeoutSeconds)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &results) != 0 || !results)
        return false;
    bool connected = false;
    for (addrinfo* each = results; each && !connected; each = each->ai_next) {
        int fd = ::socket(each->ai_family, each->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, each->ai_protocol);
        if (fd < 0)
            continue;
        int result = ::connect(fd, each->ai_addr, each->ai_addrlen);
        if (result == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            pollfd waiting{fd, POLLOUT, 0};
            if (::poll(&waiting, 1, static_cast<int>(timeoutSeconds * 1000)) == 1) {
                int error = 0;
                socklen_t length = sizeof(error);
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                connected = error == 0;
            }
        }
        ::close(fd);
    }
    ::freeaddrinfo(results);
    return connected;
}

void NetworkReachability::start(Listener listener)
{
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
    if (thread_.joinable())
        return;
    stopRequested_ = false;
    probeRequested_ = true;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

void NetworkReachability::stop()
{
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable())
            return;
        stopRequested_ = true;
        listener_ = nullptr;
    }
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof(one));
    thread_.join();
    ::close(wakeFd_);
    wakeFd_ = -1;
}

void NetworkReachability::probeSoon()
{
    {
        std::lock_guard lock(mutex_);
        probeRequested_ = true;
    }
    uint64_t one = 1;
    if (wakeFd_ >= 0) {
        [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof(one));
    }
}

void NetworkReachability::update(bool reachable)
{
    bool changed = reachable_.exchange(reachable) != reachable || !known_;
    known_ = true;
    if (!changed)
        return;
    Listener listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener)
        listener(reachable);
}

void NetworkReachability::run()
{
    using Clock = std::chrono::steady_clock;
    int routes = openRouteMonitor();
    if (routes < 0)
        QV_LOG_WARN(kLogContextCore, "Route changes cannot be watched: {}", std::strerror(errno));
    // Empty once the host answered: the next probe waits for a route change or probeSoon.
    std::optional<Clock::time_point> nextProbe = Clock::now();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_)
                break;
            if (probeRequested_) {
                probeRequested_ = false;
                nextProbe = Clock::now();
            }
        }
        auto now = Clock::now();
        if (nextProbe && now >= *nextProbe) {
            const bool reachable = probe(host_, port_, timing_.connectTimeoutSeconds);
            update(reachable);
            nextProbe.reset();
            if (!reachable)
                nextProbe = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(timing_.recheckSeconds));
            continue;
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {routes, POLLIN, 0}};
        int timeout = -1;
        if (nextProbe)
            timeout = static_cast<int>(std::max<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*nextProbe - now).count(), 1));
        int ready = ::poll(fds, routes >= 0 ? 2 : 1, timeout);
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            [[maybe_unused]] auto read = ::read(wakeFd_, &value, sizeof(value));
        }
        if (routes >= 0 && (fds[1].revents & POLLIN)) {
            drain(routes);
            // Changes come in bursts; probe once they have settled.
            nextProbe = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timing_.debounceSeconds));
        }
    }
    if (routes >= 0)
        ::close(routes);
}

void ScriptedReachability::start(Listener listener)
{
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void ScriptedReachability::stop()
{
    std::lock_guard lock(mutex_);
    listener_ = nullptr;
}

void ScriptedReachability::setReachable(bool reachable)
{
    if (reachable_.exchange(reachable) == reachable)
        return;
    Listener listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener)
        listener(reachable);
}

}  // namespace quorvia
