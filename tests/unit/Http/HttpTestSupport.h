#pragma once

// Loopback servers and a recording completion queue for the HTTP layer's tests.

#include "Platform/Http/HttpTypes.h"
#include "support/Wait.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::test {

inline constexpr auto kDeadline = std::chrono::seconds(10);
inline constexpr double kDeadlineSeconds = 10;

// Waits for a future with a deadline; the test fails instead of hanging.
template <typename T>
T awaitResult(std::future<T>& future)
{
    if (future.wait_for(kDeadline) != std::future_status::ready) {
        ADD_FAILURE() << "no result before the deadline";
        throw std::runtime_error("deadline passed");
    }
    return future.get();
}

// An httplib server on 127.0.0.1 with an ephemeral port, stopped on destruction.
template <typename Server = httplib::Server>
class LoopbackServer {
public:
    template <typename... Arguments>
    explicit LoopbackServer(Arguments&&... arguments) : server(std::forward<Arguments>(arguments)...)
    {
        // The pool that runs the handlers is made here, in code the race checker sees: the
        // library's own, made inside it, hands each connection to a worker and joins the workers
        // at stop out of its sight, so what a handler read would seem to race with the test.
        server.new_task_queue = [] { return new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT); };
    }
    ~LoopbackServer() { stop(); }

    void start()
    {
        // One request per connection, so that stopping never waits for an idle keep-alive.
        server.set_keep_alive_max_count(1);
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server.listen_after_bind(); });
        ASSERT_TRUE(waitUntil([&] { return server.is_running(); }, kDeadlineSeconds));
    }
    void stop()
    {
        if (thread.joinable()) {
            server.stop();
            thread.join();
        }
    }
    std::string baseURL(const std::string& scheme = "http") const
    {
        return scheme + "://127.0.0.1:" + std::to_string(port);
    }

    Server server;
    int port = 0;

private:
    std::thread thread;
};

// A bare TCP listener on 127.0.0.1 that hands each connection to `handler`, for answers no
// well-behaved server gives (a dropped connection, silence).
class RawServer {
public:
    explicit RawServer(std::function<void(int fd)> handler) : handler_(std::move(handler))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0 || stopping_) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                connections_.emplace_back([this, fd] {
                    handler_(fd);
                    ::close(fd);
                });
            }
        });
    }
    ~RawServer()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        for (auto& connection : connections_) {
            connection.join();
        }
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Reads up to the end of the request head.
    static std::string readHead(int fd)
    {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) {
            head += c;
        }
        return head;
    }
    static void writeAll(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

    int port = 0;

private:
    std::function<void(int)> handler_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::thread> connections_;
};

// A port on which nothing listens.
inline int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A serial queue on a thread of its own that knows whether the caller runs on it.
class RecordingQueue {
public:
    RecordingQueue()
        : thread_([this] {
              onQueue() = true;
              for (;;) {
                  std::function<void()> work;
                  {
                      std::unique_lock lock(mutex_);
                      ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
                      if (work_.empty()) return;
                      work = std::move(work_.front());
                      work_.pop_front();
                  }
                  work();
              }
          })
    {
    }
    ~RecordingQueue()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }

    HttpCompletionExecutor executor()
    {
        return [this](std::function<void()> work) {
            // Signalled under the lock: the work may end the test, and the queue with it, before
            // a signal given after the lock returned.
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
            ready_.notify_one();
        };
    }

    static bool& onQueue()
    {
        thread_local bool inside = false;
        return inside;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quorvia::test
