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
class LoadGenerator;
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
    // Starts serving again after stop() on the port it had, with the state it kept: the end of
    // an outage.
    int resume();
    // Stops the load, stops accepting, wakes delayed answers and waits for the serving thread.
    void stop();

    int port() const { return port_; }
    std::string origin() const;
    std::string baseURL() const;  // ends with "/"
    std::string authURL() const;  // no trailing slash

    // The TLS listener, when the options ask for one (0 and empty otherwise). The certificate
    // file lives in a folder of the server's own until stop(); hand it to a client as its CA.
    int tlsPort() const { return tlsPort_; }
    std::string tlsOrigin() const;
    std::string tlsBaseURL() const;
    std::string tlsAuthURL() const;
    std::string tlsCertificateFile() const { return tlsCertificateFile_; }

    // Runs `work` with the state under the server's lock (in-process tests and tools).
    void withState(const std::function<void(ServiceState&)>& work);
    // Another user's changes at a steady rate; stopped by stop() and by a reset.
    LoadGenerator& load();

private:
    int startOn(int wantedPort);
    void installRoutes(httplib::Server& server);
    // Binds `server` as the options ask; returns the port or throws.
    int bind(httplib::Server& server, int wantedPort);
    void startTLS();
    void stopTLS();

    std::unique_ptr<ServerContext> context_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::thread saver_;
    int port_ = 0;
    std::unique_ptr<httplib::Server> tlsServer_;
    std::thread tlsThread_;
    int tlsPort_ = 0;
    std::string tlsFolder_;
    std::string tlsCertificateFile_;
};

}  // namespace quorvia::refserver
