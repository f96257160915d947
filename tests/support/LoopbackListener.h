#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvia::test {

// A listening socket on an ephemeral loopback port: a service that answers each request (an
// HTTP status, then it closes), one that takes each connection and resets it at once (as a TLS
// service may on a plain request), or a hung one whose kernel still completes connections but
// whose program never takes them.
class LoopbackListener {
public:
    enum class Kind { Answering, Resetting, Hung };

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
        if (kind != Kind::Hung)
            server_ = std::thread([this, kind] { serve(kind); });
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
    void serve(Kind kind)
    {
        for (;;) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                return;
            if (kind == Kind::Resetting) {
                linger reset{1, 0};
                ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                ::close(client);
                continue;
            }
            const char answer[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            [[maybe_unused]] auto written = ::send(client, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int fd_ = -1;
    std::string port_;
    std::thread server_;
};

}  // namespace quorvia::test
