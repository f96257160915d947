#include "RefServer/RefServer.h"

#include <chrono>
#include <stdexcept>

#include <httplib.h>

#include "RefServer/ControlRoutes.h"
#include "RefServer/Dispatcher.h"
#include "RefServer/ServerContext.h"

namespace quorvia::refserver {
namespace {

constexpr std::size_t kMaxPayload = 64ull * 1024 * 1024 * 1024;

}  // namespace

RefServer::RefServer(RefServerOptions options, std::shared_ptr<BodyStore> bodies) {
    if (!bodies) bodies = DiskBodyStore::temporary();
    context_ = std::make_unique<ServerContext>(std::move(options), std::move(bodies));
    dispatcher_ = std::make_unique<Dispatcher>(*context_);
}

RefServer::~RefServer() { stop(); }

void RefServer::reset(const Json& seed) { resetService(*context_, seed); }

int RefServer::start() {
    if (server_) return port_;
    auto server = std::make_unique<httplib::Server>();
    int threads = context_->options.threads;
    server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    server->set_payload_max_length(kMaxPayload);
    server->set_keep_alive_timeout(2);
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        dispatcher_->handle(request, response);
    };
    auto reading = [this](const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader) {
        dispatcher_->handleWithReader(request, response, reader);
    };
    // Requests with a body go through the reader handlers, so that no body is taken in whole
    // before its route has decided how to read it.
    server->Get(".*", handler);
    server->Post(".*", reading);
    server->Put(".*", reading);
    server->Patch(".*", reading);
    server->Delete(".*", reading);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    int port = context_->options.port;
    if (port == 0) {
        port = server->bind_to_any_port(context_->options.host);
    } else if (!server->bind_to_port(context_->options.host, port)) {
        port = -1;
    }
    if (port <= 0) throw std::runtime_error("cannot bind " + context_->options.host + ":" + std::to_string(context_->options.port));
    port_ = port;
    context_->origin = "http://" + context_->options.host + ":" + std::to_string(port);
    {
        std::lock_guard lock(context_->stopMutex);
        context_->stopping = false;
    }
    server_ = std::move(server);
    thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
    // stop() only reaches a server that runs, so start() returns once it does.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
}

void RefServer::stop() {
    if (!server_) return;
    {
        std::lock_guard lock(context_->stopMutex);
        context_->stopping = true;
    }
    context_->stopSignal.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

std::string RefServer::origin() const { return context_->origin; }

std::string RefServer::baseURL() const { return context_->origin + context_->options.apiPrefix + "/"; }

std::string RefServer::authURL() const { return context_->origin + context_->options.authPrefix; }

void RefServer::withState(const std::function<void(ServiceState&)>& work) {
    std::lock_guard lock(context_->stateMutex);
    work(context_->state);
}

}  // namespace quorvia::refserver
