/*
 * Keeps a current yes-or-no answer to whether a host responds, using one thread that sleeps in
 * poll between probes. start() launches run(), which takes pending requests under the mutex,
 * probes when one is due and otherwise waits for a wakeup, a route change or the recheck time.
 * Results pass through update(), which tells the listener about changes, and then go to the
 * waiting askers. stop() sets its flag, signals both eventfds and joins the thread before closing
 * them. The scripted variant offers the same interface without a thread or network.
 */
#include "Platform/Reachability.h"

#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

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

// Returns a descriptor the caller must close, or -1.
int openRouteMonitor()
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Links, addresses and routes of both IP families are covered, since a change in any of them
    // can gain or lose the host.
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The messages' content is not needed, only that something changed. Emptying the queue keeps poll
// from waking again for the same burst.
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
    // Destroying a thread that is still joinable would terminate the process. Without a running
    // monitor this returns at once.
    stop();
}

namespace {

using ProbeClock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as no limit. With 12.7 ms left it gives
// 12; 3 ms past the deadline it gives 0.
int millisecondsLeft(ProbeClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProbeClock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// Waits for `events` on fd until the deadline; false as well when `cancelFd` becomes readable.
bool waitFor(int fd, short events, ProbeClock::time_point deadline, int cancelFd)
{
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int ready = ::poll(fds, cancelFd >= 0 ? 2 : 1, millisecondsLeft(deadline));
        // The time left is worked out again on each pass, so signals do not stretch the deadline.
        if (ready < 0 && errno == EINTR)
            continue;
        // Cancelling wins when both descriptors are ready. Error and hangup flags count as ready
        // too, so the caller's next socket call finds out what happened.
        return ready > 0 && fds[0].revents != 0 && (cancelFd < 0 || fds[1].revents == 0);
    }
}

// Whether the service behind the connected socket answers a small request before the deadline.
// Any answer counts (bytes, an HTTP error, a TLS alert, an orderly close or a reset): the
// service's program took the connection. A hung one never does, though the kernel completes its connections.
bool answers(int fd, const std::string& host, ProbeClock::time_point deadline, int cancelFd)
{
    const std::string request = "HEAD / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    // A send may take only part of the request; the next pass continues after the bytes already
    // sent.
    while (sent < request.size()) {
        if (!waitFor(fd, POLLOUT, deadline, cancelFd))
            return false;
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default.
        const auto written = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (written < 0 && (errno == EPIPE || errno == ECONNRESET))
            return true;  // the program took the connection and dropped it: it acts
        if (written < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (written > 0)
            sent += static_cast<std::size_t>(written);
    }
    for (;;) {
        if (!waitFor(fd, POLLIN, deadline, cancelFd))
            return false;
        char byte = 0;
        // One byte is enough, and zero means an orderly close, which also counts as an answer.
        const auto read = ::recv(fd, &byte, 1, 0);
        // A reset counts too: a TLS service may close on a plain request before it is read whole.
        if (read >= 0 || errno == ECONNRESET)
            return true;
        if (errno != EAGAIN && errno != EINTR)
            return false;
    }
}

}  // namespace

bool NetworkReachability::probe(const std::string& host, const std::string& port, double timeoutSeconds, int cancelFd)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    // A name that does not resolve counts as unreachable.
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &results) != 0 || !results)
        return false;
    bool reachable = false;
    // Addresses are tried in the resolver's order until one answers.
    for (addrinfo* each = results; each && !reachable; each = each->ai_next) {
        int fd = ::socket(each->ai_family, each->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, each->ai_protocol);
        // The machine may lack this address family; another address can still work.
        if (fd < 0)
            continue;
        // Each address gets a fresh deadline shared by its connection and answer. With a limit of
        // 10 seconds, two silent addresses can take about 20.
        const auto deadline = ProbeClock::now() + std::chrono::duration_cast<ProbeClock::duration>(
                                                      std::chrono::duration<double>(timeoutSeconds));
        bool connected = false;
        bool reset = false;
        int result = ::connect(fd, each->ai_addr, each->ai_addrlen);
        if (result == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            if (waitFor(fd, POLLOUT, deadline, cancelFd)) {
                // Becoming writable only says that the attempt has ended; SO_ERROR tells whether
                // it succeeded.
                int error = 0;
                socklen_t length = sizeof(error);
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                connected = error == 0;
                // Taken and dropped before this side looked: the program acted on it.
                reset = error == ECONNRESET;
            }
        }
        // A reset already proves the program acted, so no request is sent on that socket.
        reachable = reset || (connected && answers(fd, host, deadline, cancelFd));
        ::close(fd);
    }
    ::freeaddrinfo(results);
    return reachable;
}

void NetworkReachability::start(Listener listener)
{
    std::lock_guard lock(mutex_);
    // While the monitor runs, another start() only replaces the listener, which then hears of the
    // next change, not the current state.
    listener_ = std::move(listener);
    if (thread_.joinable())
        return;
    stopRequested_ = false;
    probeRequested_ = true;
    // Both descriptors must exist before the thread starts, since run() polls one and hands the
    // other to probe().
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

// Must not be called from the listener or an asker's callback: those run on the very thread joined
// here.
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
    // A probe waiting for a slow answer ends too.
    written = ::write(stopFd_, &one, sizeof(one));
    // Joined without holding the mutex, because run() needs it to see the stop flag.
    thread_.join();
    std::vector<Listener> unanswered;
    {
        std::lock_guard lock(mutex_);
        // Holds asks that run() had not taken yet or put back on stopping. Their callbacks are
        // dropped uncalled.
        unanswered.swap(asks_);
    }
    // Balances the begin() made for each ask in probeNow().
    for (std::size_t index = 0; index < unanswered.size(); ++index)
        BackgroundActivity::end();
    ::close(wakeFd_);
    ::close(stopFd_);
    wakeFd_ = -1;
    stopFd_ = -1;
}

void NetworkReachability::probeSoon()
{
    {
        std::lock_guard lock(mutex_);
        // Set before the wakeup is written; otherwise the thread could wake, find no request and
        // go back to sleep.
        probeRequested_ = true;
    }
    uint64_t one = 1;
    if (wakeFd_ >= 0) {
        [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof(one));
    }
}

void NetworkReachability::probeNow(double timeoutSeconds, Listener answered)
{
    {
        std::lock_guard lock(mutex_);
        // Not watching: the last answer is the only one there is.
        if (thread_.joinable() && !stopRequested_) {
            // The shortest waiting limit wins: 5 seconds, then 2, gives 2. The first ask of a
            // batch replaces whatever the last batch left.
            askTimeout_ = asks_.empty() ? timeoutSeconds : std::min(askTimeout_, timeoutSeconds);
            asks_.push_back(std::move(answered));
            // A moved-from std::function has an unspecified state, so it is cleared for the test
            // below to be reliable.
            answered = nullptr;
            // Work off the main queue, as a request in flight: a virtual clock waits for it.
            BackgroundActivity::begin();
        }
    }
    if (answered) {
        // Runs on the caller's thread, outside the lock. Before a first probe the answer is false.
        answered(reachable_.load());
        return;
    }
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof(one));
}

void NetworkReachability::update(bool reachable)
{
    // The first answer is reported even when it equals the initial false.
    bool changed = reachable_.exchange(reachable) != reachable || !known_;
    known_ = true;
    if (!changed)
        return;
    // Copied under the lock and called after it is released, so a listener may call back into
    // start() or probeNow() without deadlock.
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
    // Without route monitoring the loop still serves asks and timed rechecks.
    int routes = openRouteMonitor();
    if (routes < 0)
        QV_LOG_WARN(kLogContextCore, "Route changes cannot be watched: {}", std::strerror(errno));
    // Never once the host answered: the next probe waits for a route change or an ask.
    constexpr Clock::time_point kNever = Clock::time_point::max();
    Clock::time_point nextProbe = Clock::now();
    for (;;) {
        std::vector<Listener> asks;
        double askTimeout = 0;
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_)
                break;
            if (probeRequested_) {
                probeRequested_ = false;
                // An explicit request overrides a pending debounce or recheck delay.
                nextProbe = Clock::now();
            }
            // Asks arriving during the probe gather in the emptied list and wait for the next
            // pass.
            asks.swap(asks_);
            askTimeout = askTimeout_;
        }
        auto now = Clock::now();
        const bool due = nextProbe != kNever && now >= nextProbe;
        if (due || !asks.empty()) {
            // A probe of the monitor's own answers the askers too; one only they asked for may be
            // shorter, and its silence then tells only them.
            const double timeout = due ? timing_.connectTimeoutSeconds : std::min(askTimeout, timing_.connectTimeoutSeconds);
            // With a connect timeout of 10, a lone ask for 3 seconds probes for 3 and is not the
            // monitor's own; one for 30 is cut to 10 and is.
            const bool own = due || timeout >= timing_.connectTimeoutSeconds;
            const bool reachable = probe(host_, port_, timeout, stopFd_);
            {
                std::lock_guard lock(mutex_);
                // Checked before the result is used, since a cancelled probe returns false without
                // saying anything about the host.
                if (stopRequested_) {
                    // Stopped: the askers are not answered (stop ends their count).
                    asks_.insert(asks_.end(), std::make_move_iterator(asks.begin()), std::make_move_iterator(asks.end()));
                    break;
                }
            }
            // Silence on a shorter, ask-only probe leaves both the stored state and the schedule
            // as they were.
            if (own || reachable) {
                update(reachable);
                nextProbe = kNever;
                if (!reachable)
                    nextProbe = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(timing_.recheckSeconds));
            }
            for (auto& answered : asks) {
                if (answered)
                    answered(reachable);
                // Ended after the callback, so the activity count covers the asker's work as well.
                BackgroundActivity::end();
            }
            continue;
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {routes, POLLIN, 0}};
        // A negative timeout sleeps until a descriptor wakes the thread. A timed wait is at least
        // 1 ms, because 0.4 ms left would round to 0 and spin.
        int timeout = -1;
        if (nextProbe != kNever)
            timeout = static_cast<int>(std::max<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(nextProbe - now).count(), 1));
        int ready = ::poll(fds, routes >= 0 ? 2 : 1, timeout);
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            // Reading resets the eventfd counter, so several wakeups collapse into one pass.
            [[maybe_unused]] auto read = ::read(wakeFd_, &value, sizeof(value));
        }
        if (routes >= 0 && (fds[1].revents & POLLIN)) {
            // Each new change pushes the probe back: with a 0.5 second debounce, changes at 0 and
            // 0.3 lead to a probe at 0.8.
            drain(routes);
            // Changes come in bursts; probe once they have settled.
            nextProbe = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timing_.debounceSeconds));
        }
    }
    // The eventfds stay open here; stop() closes them after the join.
    if (routes >= 0)
        ::close(routes);
}

// Does not report the current state; the listener hears only later changes.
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

// The time limit is ignored because there is nothing to wait for.
void ScriptedReachability::probeNow(double, Listener answered)
{
    if (answered)
        answered(reachable_.load());
}

void ScriptedReachability::setReachable(bool reachable)
{
    // Setting the same value again is silent, so the listener hears real changes only.
    if (reachable_.exchange(reachable) == reachable)
        return;
    // As in update(), the call happens outside the lock, so the listener may call stop() here.
    Listener listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener)
        listener(reachable);
}

}  // namespace quorvia
