/*
 * Runs the service: a plain HTTP listener, an optional TLS one and a thread that saves the state
 * to disk, all over one shared ServerContext. Both listeners hand their requests to the same
 * Dispatcher. start() and resume() bind a port and launch the threads; stop() ends them in turn
 * and saves once more, after which the object can be started again. `stateMutex` guards the
 * service state, `stopMutex` with `stopSignal` ends the saver's wait, and `dirty` marks that a
 * save is due.
 */
#include "RefServer/RefServer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>
#include <stdexcept>

#include <httplib.h>

#include "RefServer/ControlRoutes.h"
#include "RefServer/Dispatcher.h"
#include "RefServer/SelfSignedCertificate.h"
#include "RefServer/ServerContext.h"

namespace quorvia::refserver {
namespace {

constexpr std::size_t kMaxPayload = 64ull * 1024 * 1024 * 1024;

}  // namespace

RefServer::RefServer(RefServerOptions options, std::shared_ptr<BodyStore> bodies) {
    // A store passed in wins, then a folder beside the state file, then a temporary one. The path
    // has to be read here, before `options` is moved into the context.
    if (!bodies && !options.statePath.empty()) bodies = std::make_shared<DiskBodyStore>(options.statePath + ".bodies", false);
    if (!bodies) bodies = DiskBodyStore::temporary();
    context_ = std::make_unique<ServerContext>(std::move(options), std::move(bodies));
    dispatcher_ = std::make_unique<Dispatcher>(*context_);
}

// Destroying a std::thread that is still joinable ends the process, so the threads are joined
// first.
RefServer::~RefServer() { stop(); }

void RefServer::reset(const Json& seed) {
    resetService(*context_, seed);
    // Leaves the writing to the saver's next round; a seed that throws above does not get this
    // far.
    context_->dirty = true;
}

bool RefServer::restore() {
    const std::string& path = context_->options.statePath;
    if (path.empty()) return false;
    std::ifstream input(path);
    if (!input) return false;
    // With `false` the parser returns a discarded value instead of throwing, so the error can name
    // the file.
    Json json = Json::parse(input, nullptr, false);
    if (json.is_discarded()) throw std::runtime_error(path + " is not JSON");
    // Taken only after parsing, so the lock is not held while the file is read.
    std::lock_guard lock(context_->stateMutex);
    context_->state.fromJson(json);
    return true;
}

void RefServer::save() {
    const std::string& path = context_->options.statePath;
    if (path.empty()) return;
    // Cleared before the state is copied: a change that sets it again during the write is picked
    // up by the next round. Clearing it afterwards would lose that change.
    context_->dirty = false;
    std::string text;
    {
        // Held only while the text is made, so requests do not wait for the disk.
        std::lock_guard lock(context_->stateMutex);
        text = context_->state.toJson().dump();
    }
    // Written aside and renamed, so that a crash never leaves half a file; 0600, as it holds
    // password and token hashes.
    std::string partial = path + ".partial";
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + partial);
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // fsync stands first so that it runs even after a failed write, and it comes before the rename
    // so that the final name is not given to data still unwritten.
    written = ::fsync(fd) == 0 && written;
    ::close(fd);
    if (!written || ::rename(partial.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

void RefServer::installRoutes(httplib::Server& server) {
    int threads = context_->options.threads;
    // httplib takes ownership of the pool. Each listener makes its own, so with TLS on there can
    // be twice `threads` workers.
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    server.set_payload_max_length(kMaxPayload);
    // An idle kept-alive connection occupies a worker, so it is given up after two seconds.
    server.set_keep_alive_timeout(2);
    // Small answers on kept-alive connections would otherwise wait for the peer's delayed ack.
    server.set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        dispatcher_->handle(request, response);
    };
    auto reading = [this](const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader) {
        dispatcher_->handleWithReader(request, response, reader);
    };
    // Requests with a body go through the reader handlers, so that no body is taken in whole
    // before its route has decided how to read it.
    server.Get(".*", handler);
    server.Post(".*", reading);
    server.Put(".*", reading);
    server.Patch(".*", reading);
    server.Delete(".*", reading);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
}

int RefServer::bind(httplib::Server& server, int wantedPort) {
    const std::string& host = context_->options.host;
    int port = wantedPort;
    if (port == 0) {
        // The system picks a free port here; a failure comes back as a value below 1 and joins the
        // check below.
        port = server.bind_to_any_port(host);
    } else if (!server.bind_to_port(host, port)) {
        port = -1;
    }
    if (port <= 0) throw std::runtime_error("cannot bind " + host + ":" + std::to_string(wantedPort));
    return port;
}

void RefServer::startTLS() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvia-refserver-tls-XXXXXX";
    // mkdtemp() fills in the X's in place and makes the folder accessible to its owner only, which
    // matters for the private key.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder for the certificate");
    // Remembered at once, so that stopTLS() removes the folder even if a later step throws.
    tlsFolder_ = pattern;
    CertificateFiles files = writeSelfSignedCertificate(tlsFolder_);
    auto server = std::make_unique<httplib::SSLServer>(files.certificate.c_str(), files.key.c_str());
    if (!server->is_valid()) throw std::runtime_error("the TLS listener refuses its certificate");
    installRoutes(*server);
    tlsPort_ = bind(*server, context_->options.tlsPort);
    tlsCertificateFile_ = files.certificate;
    tlsServer_ = std::move(server);
    // The thread gets a plain pointer; `tlsServer_` keeps the object alive until stopTLS() has
    // joined the thread.
    tlsThread_ = std::thread([server = tlsServer_.get()] { server->listen_after_bind(); });
    while (!tlsServer_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Works from any stage of startTLS(), as each step first checks whether there is something to
// undo. The thread is joined before the server it uses is destroyed.
void RefServer::stopTLS() {
    if (tlsServer_) tlsServer_->stop();
    if (tlsThread_.joinable()) tlsThread_.join();
    tlsServer_.reset();
    if (!tlsFolder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(tlsFolder_, ignored);
    }
    tlsFolder_.clear();
    tlsCertificateFile_.clear();
    tlsPort_ = 0;
}

int RefServer::start() { return startOn(context_->options.port); }

// stop() leaves `port_` as it was, so clients find the service at the same place even if the
// options asked for port 0.
int RefServer::resume() { return startOn(port_ != 0 ? port_ : context_->options.port); }

int RefServer::startOn(int wantedPort) {
    // `server_` is the mark of a running service, so a second start changes nothing and returns
    // the current port.
    if (server_) return port_;
    auto server = std::make_unique<httplib::Server>();
    installRoutes(*server);
    port_ = bind(*server, wantedPort);
    // Built only after binding, because with port 0 the real number is not known earlier.
    context_->origin = "http://" + context_->options.host + ":" + std::to_string(port_);
    if (context_->options.tls) {
        try {
            startTLS();
        } catch (...) {
            // `server_` is not set yet, so stop() would return before its cleanup; the TLS part is
            // undone here and the plain server goes with its local pointer.
            stopTLS();
            port_ = 0;
            throw;
        }
    }
    {
        std::lock_guard lock(context_->stopMutex);
        // Must be cleared before the saver starts, or after a resume it would see the old flag and
        // quit at once.
        context_->stopping = false;
    }
    server_ = std::move(server);
    thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
    if (!context_->options.statePath.empty()) {
        saver_ = std::thread([this] {
            for (;;) {
                {
                    std::unique_lock lock(context_->stopMutex);
                    // Returns true as soon as `stopping` is set, otherwise false after half a
                    // second. However many changes come in one round, they cost one save.
                    if (context_->stopSignal.wait_for(lock, std::chrono::milliseconds(500), [this] { return context_->stopping; })) return;
                }
                if (context_->dirty) {
                    try {
                        save();
                    } catch (const std::exception&) {
                        context_->dirty = true;  // tried again at the next round
                    }
                }
            }
        });
    }
    // stop() only reaches a server that runs, so start() returns once it does.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
}

void RefServer::stop() {
    context_->load.stop();
    context_->uploadHold.releaseDiscarding();
    if (!server_) return;
    {
        // Setting the flag under the mutex keeps the saver from missing the signal between
        // checking the flag and going to sleep.
        std::lock_guard lock(context_->stopMutex);
        context_->stopping = true;
    }
    context_->stopSignal.notify_all();
    server_->stop();
    stopTLS();
    if (thread_.joinable()) thread_.join();
    // Both listeners and the saver have ended before the last save, so nobody else writes the same
    // partial file at that moment.
    if (saver_.joinable()) saver_.join();
    // Lets startOn() run again.
    server_.reset();
    try {
        save();
    } catch (const std::exception&) {
        // Nothing more can be done at shutdown; the previous state file stays whole.
    }
}

std::string RefServer::origin() const { return context_->origin; }

std::string RefServer::baseURL() const { return context_->origin + context_->options.apiPrefix + "/"; }

std::string RefServer::authURL() const { return context_->origin + context_->options.authPrefix; }

std::string RefServer::tlsOrigin() const {
    // A TLS port of 0 means no listener, and the three TLS getters then return an empty string.
    return tlsPort_ == 0 ? std::string() : "https://" + context_->options.host + ":" + std::to_string(tlsPort_);
}

std::string RefServer::tlsBaseURL() const {
    return tlsPort_ == 0 ? std::string() : tlsOrigin() + context_->options.apiPrefix + "/";
}

std::string RefServer::tlsAuthURL() const {
    return tlsPort_ == 0 ? std::string() : tlsOrigin() + context_->options.authPrefix;
}

LoadGenerator& RefServer::load() { return context_->load; }

void RefServer::withState(const std::function<void(ServiceState&)>& work) {
    // Released also when `work` throws.
    std::lock_guard lock(context_->stateMutex);
    work(context_->state);
}

}  // namespace quorvia::refserver
