#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "RefServer/BodyStore.h"
#include "RefServer/Model.h"
#include "RefServer/RefServerOptions.h"

namespace httplib {
class Server;
}

namespace quorvia::refserver {

struct ServerContext;
class ServiceState;
class Dispatcher;

// The reference service: a threaded HTTP server on the loopback interface that speaks the
// tenant API, the authentication server and the control endpoints. Usable from a test
// (start → port, stop) as well as from the executable.
class RefServer {
public:
    explicit RefServer(RefServerOptions options = {}, std::shared_ptr<BodyStore> bodies = nullptr);
    ~RefServer();
    RefServer(const RefServer&) = delete;
    RefServer& operator=(const RefServer&) = delete;

    // Replaces the state; throws SeedError for a seed that contradicts itself.
    void reset(const Json& seed);
    // Loads the state file when there is one; false when there is none yet. Throws when it
    // cannot be read.
    bool restore();
    // Writes the state file now (also done a moment after every change and at stop).
    void save();
    // Binds and starts serving; returns the bound port. Throws std::runtime_error when the
    // port cannot be bound.
    int start();
    // Stops accepting, wakes delayed answers and waits for the serving thread.
    void stop();

    int port() const { return port_; }
    std::string origin() const;
    std::string baseURL() const;  // ends with "/"
    std::string authURL() const;  // no trailing slash

    // Runs `work` with the state under the server's lock (in-process tests and tools).
    void withState(const std::function<void(ServiceState&)>& work);

private:
    std::unique_ptr<ServerContext> context_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::thread saver_;
    int port_ = 0;
};

}  // namespace quorvia::refserver
