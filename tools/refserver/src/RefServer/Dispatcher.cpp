/*
 * Leads each HTTP request through a fixed order: control paths first, then the wait while the
 * service is hung, the fault rules, the routing by path prefix, and last the journal entry.
 * handle() works on a request whose body is already in memory. handleWithReader() gets the body
 * unread; it gathers a plain one and passes it to handle(), but hands a multipart one on as a
 * stream. A fault acts either before the work, in answerWithFault(), or after it, in alterBody(),
 * dropAnswer() and answerAfterCommit(). One journal object travels through these steps, collects
 * what they note and is recorded at the end.
 */
#include "RefServer/Dispatcher.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "RefServer/ApiError.h"
#include "RefServer/HttpUtil.h"

namespace quorvia::refserver {
namespace {

constexpr const char* kControlPrefix = "/_control/";
// A larger body is journaled by its size alone.
constexpr std::size_t kJournalBodyLimit = 64 * 1024;
// Limit for bodies gathered in memory by handleWithReader(); multipart uploads are streamed and do
// not count against it.
constexpr std::size_t kMaxPlainBody = 8 * 1024 * 1024;
constexpr const char* kUpdatesPrefix = "/updates/";

// Gives the port in host byte order, or -1 for sockets that are neither IPv4 nor IPv6, which
// matches no real port.
int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// The HTTP library does not hand its socket to handlers; the connection is found by its
// two ports among the process's descriptors and shut down, so the peer sees it dropped
// without an answer.
bool shutDownConnection(int localPort, int remotePort) {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return false;
    bool done = false;
    while (dirent* item = readdir(directory)) {
        char* end = nullptr;
        long fd = std::strtol(item->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that this very listing
        // uses.
        if (end == item->d_name || *end != '\0' || fd == dirfd(directory)) continue;
        sockaddr_storage local{}, remote{};
        socklen_t localLength = sizeof local, remoteLength = sizeof remote;
        // Descriptors that are not sockets fail here, and listening sockets fail the next call
        // because they have no peer.
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) continue;
        // Connections accepted by the server share the local port, so it takes the remote port as
        // well to pick out one of them.
        if (portOf(local) == localPort && portOf(remote) == remotePort) {
            // Shut down but not closed: the HTTP library still owns the descriptor and closes it
            // later. Closing it here could let the number be reused while the library still works
            // with it.
            shutdown(static_cast<int>(fd), SHUT_RDWR);
            done = true;
            break;
        }
    }
    closedir(directory);
    return done;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Multipart bodies are left out. Text that is not JSON is skipped without an error, since the
// parser is called with exceptions turned off.
void journalBody(const httplib::Request& request, Json& journal) {
    if (request.body.empty() || request.is_multipart_form_data()) return;
    if (request.body.size() > kJournalBodyLimit) {
        journal["body-size"] = request.body.size();
        return;
    }
    Json parsed = Json::parse(request.body, nullptr, false);
    if (!parsed.is_discarded()) journal["body"] = parsed;
}

}  // namespace

// Cut from the request target, without the question mark. A target with no query and one that ends
// in "?" both give an empty string.
std::string Dispatcher::queryOf(const httplib::Request& request) {
    auto query = request.target.find('?');
    return query == std::string::npos ? std::string() : request.target.substr(query + 1);
}

Json Dispatcher::startJournal(const httplib::Request& request) const {
    Json journal = {{"method", request.method}, {"path", request.path}};
    if (auto query = queryOf(request); !query.empty()) journal["query"] = query;
    if (!request.get_header_value("Content-Type").empty()) journal["content-type"] = request.get_header_value("Content-Type");
    return journal;
}

void Dispatcher::handle(const httplib::Request& request, httplib::Response& response) {
    // Set for any method other than GET, control requests included, before it is known whether the
    // request succeeds.
    if (request.method != "GET") context_.dirty = true;
    // Control requests return from this block, so they are neither held up by a hang nor matched
    // with faults nor journaled. That way a test can still steer a service it has hung.
    if (startsWith(request.path, kControlPrefix)) {
        if (!http::fromLoopback(request)) return http::sendText(response, 403, "Forbidden");
        guarded(response, [&] { control_.handle(request, response, request.path.substr(std::string(kControlPrefix).size())); });
        return;
    }
    context_.waitWhileHung();
    Json journal = startJournal(request);
    auto fault = context_.faults.match(request.method, request.path, request.body, queryOf(request));
    // If the fault answers by itself, route() is skipped and the request has no effect on the
    // state. Otherwise the real work is done first and its answer is spoiled afterwards.
    // answerAfterCommit() comes last because it replaces the whole response, including anything
    // alterBody() has set up.
    if (!answerWithFault(fault, request, response, journal)) {
        route(request, response, journal);
        if (fault && fault->altersBody()) alterBody(*fault, response, journal);
        if (fault && fault->dropAfterCommit) dropAnswer(request, response, journal);
        if (fault && fault->statusAfterCommit) answerAfterCommit(*fault, response, journal);
    }
    // The library leaves the status at -1 until one is set and then sends 200, so the journal
    // notes 200.
    journal["status"] = response.status == -1 ? 200 : response.status;
    context_.journal.record(std::move(journal));
}

void Dispatcher::answerAfterCommit(const Fault& fault, httplib::Response& response, Json& journal) {
    journal["answered-after-commit"] = fault.status;
    // Starts from a fresh response, so that no header or body of the real answer shows through.
    // The work behind that answer stays done.
    response = httplib::Response();
    response.status = fault.status;
    response.set_content(fault.body, fault.contentType.c_str());
    for (const auto& [name, value] : fault.headers) response.set_header(name, value);
}

void Dispatcher::handleWithReader(const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& reader) {
    if (!request.is_multipart_form_data()) {
        std::string body;
        bool tooLarge = false;
        // Past the limit the pieces are dropped, but the callback goes on returning true, so the
        // body is read to its end and the client can still receive the 413. Once the flag is set,
        // a later small piece is not appended either.
        reader([&](const char* data, std::size_t length) {
            if (body.size() + length > kMaxPlainBody) {
                tooLarge = true;
            } else if (!tooLarge) {
                body.append(data, length);
            }
            return true;
        });
        if (tooLarge) {
            // This request does not pass through handle(), so it has to write its own journal
            // entry.
            Json journal = startJournal(request);
            http::sendExplanation(response, 413, "the body is too large");
            journal["status"] = response.status == -1 ? 200 : response.status;
            context_.journal.record(std::move(journal));
            return;
        }
        // The request is const, so a copy carries the gathered body.
        httplib::Request withBody = request;
        withBody.body = std::move(body);
        return handle(withBody, response);
    }
    context_.dirty = true;
    if (!startsWith(request.path, kControlPrefix)) context_.waitWhileHung();
    Json journal = startJournal(request);
    std::string apiPrefix = context_.options.apiPrefix + "/";
    // The body has not been read yet, so the rules are matched against an empty one.
    auto fault = context_.faults.match(request.method, request.path, {}, queryOf(request));
    if (answerWithFault(fault, request, response, journal)) {
        // An early answer leaves the body unread on the connection, so it is drained here. After a
        // drop there is no connection left to keep usable.
        if (!journal.contains("dropped")) drainBody(request, reader);
    } else if (startsWith(request.path, apiPrefix) && !startsWith(request.path, kControlPrefix)) {
        guarded(response, [&] { api_.upload(request, response, request.path.substr(apiPrefix.size()), reader, journal); });
        if (fault && fault->altersBody()) alterBody(*fault, response, journal);
        if (fault && fault->dropAfterCommit) dropAnswer(request, response, journal);
        if (fault && fault->statusAfterCommit) answerAfterCommit(*fault, response, journal);
    } else {
        // Multipart bodies are accepted under the API prefix alone; elsewhere, control paths
        // included, they are read, dropped and answered with 404.
        drainBody(request, reader);
        http::sendText(response, 404, "Not found");
    }
    journal["status"] = response.status == -1 ? 200 : response.status;
    context_.journal.record(std::move(journal));
}

// Returns true when the fault has given the answer and the real work must not run. The rule is
// journaled and its delay is served in either case, also when the fault takes effect later.
bool Dispatcher::answerWithFault(const std::optional<Fault>& fault, const httplib::Request& request,
                                 httplib::Response& response, Json& journal) {
    if (!fault) return false;
    journal["fault"] = fault->ruleID;
    if (fault->delayMillis > 0) context_.pause(fault->delayMillis);
    if (fault->drop) {
        journal["dropped"] = true;
        if (!shutDownConnection(request.local_port, request.remote_port)) {
            // Without the socket, the closest is an answer cut off after its headers.
            response.set_content_provider(1, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        }
        // With the connection gone the client does not see this status; it is what the journal
        // shows.
        response.status = 500;
        return true;
    }
    // Status 0 marks a rule that gives no answer of its own, for instance one that just delays. A
    // status meant for after the work is left to answerAfterCommit().
    if (fault->status == 0 || fault->statusAfterCommit) return false;
    response.status = fault->status;
    response.set_content(fault->body, fault->contentType.c_str());
    for (const auto& [name, value] : fault->headers) response.set_header(name, value);
    return true;
}

// Runs after the work, so the change stays in the state although the client gets no answer. If the
// socket is not found, the stand-by answer announces one byte and then fails.
void Dispatcher::dropAnswer(const httplib::Request& request, httplib::Response& response, Json& journal) {
    journal["dropped"] = true;
    if (!shutDownConnection(request.local_port, request.remote_port)) {
        response.set_content_provider(1, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    }
}

// Wraps the content provider of the response, so that the body is cut after a number of bytes,
// slowed down by pauses, or both. The library calls the provider after this method has returned,
// which is why the limits are copied out of the fault.
void Dispatcher::alterBody(const Fault& fault, httplib::Response& response, Json& journal) {
    if (fault.dropAfterBytes >= 0) journal["dropped-after-bytes"] = fault.dropAfterBytes;
    if (fault.chunkDelayMillis > 0) journal["chunk-delay-ms"] = fault.chunkDelayMillis;
    if (!response.content_provider_) {
        // A plain body is served in small pieces, so that the pauses show.
        auto body = std::make_shared<std::string>(std::move(response.body));
        std::string type = response.get_header_value("Content-Type");
        // set_content_provider() adds this header again; without the erase it would be sent twice.
        response.headers.erase("Content-Type");
        response.body.clear();
        // The lambda shares ownership of the text, which keeps it alive until the last piece is
        // sent. Each call writes at most 16 KiB, and the library asks again from the next offset:
        // 40 KiB go out as 16, 16 and 8.
        response.set_content_provider(body->size(), type.c_str(), [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, std::min<std::size_t>(length, 16 * 1024));
        });
    }
    auto inner = std::move(response.content_provider_);
    long long cut = fault.dropAfterBytes;
    int pause = fault.chunkDelayMillis;
    ServerContext* context = &context_;
    response.content_provider_ = [inner, cut, pause, context](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Covers a cut at the edge of a piece: the call before sent everything up to it, and this
        // one ends the transfer.
        if (cut >= 0 && static_cast<long long>(offset) >= cut) return false;
        if (pause > 0) context->pause(pause);
        std::size_t sent = 0;
        httplib::DataSink proxy;
        proxy.is_writable = [&sink] { return sink.is_writable(); };
        proxy.done = [&sink] { sink.done(); };
        proxy.write = [&](const char* data, std::size_t size) {
            std::size_t allowed = size;
            // Offset plus bytes already sent is the position in the whole body. With a cut at
            // 20000 and pieces of 16384 bytes, the first passes whole and the second is trimmed to
            // 20000 - 16384 = 3616.
            if (cut >= 0) allowed = std::min<std::size_t>(size, static_cast<std::size_t>(cut - static_cast<long long>(offset + sent)));
            if (allowed > 0 && !sink.write(data, allowed)) return false;
            sent += allowed;
            // A trimmed piece reports failure, which makes the inner provider stop and the library
            // break off the answer.
            return allowed == size;
        };
        return inner(offset, length, proxy);
    };
}

// Runs the work and turns exceptions into answers, so that the handlers can simply throw. An
// ApiError chooses its status and whether its text goes out bare; any other standard exception
// becomes a 500 with its message.
void Dispatcher::guarded(httplib::Response& response, const std::function<void()>& work) {
    try {
        work();
    } catch (const ApiError& error) {
        if (error.bareText) {
            http::sendText(response, error.status, error.text);
        } else {
            http::sendExplanation(response, error.status, error.text);
        }
    } catch (const std::exception& error) {
        http::sendExplanation(response, 500, error.what());
    }
}

void Dispatcher::route(const httplib::Request& request, httplib::Response& response, Json& journal) {
    const RefServerOptions& options = context_.options;
    // The added slash keeps a path that merely begins with the same letters from matching, and it
    // is cut off together with the prefix.
    std::string apiPrefix = options.apiPrefix + "/";
    std::string authPrefix = options.authPrefix + "/";
    guarded(response, [&] {
        if (startsWith(request.path, apiPrefix)) {
            journalBody(request, journal);
            return api_.handle(request, response, request.path.substr(apiPrefix.size()), journal);
        }
        if (startsWith(request.path, authPrefix)) {
            // The body is not journaled here, unlike that of an API request; the handler gets the
            // journal and can add to it.
            return auth_.handle(request, response, request.path.substr(authPrefix.size()), journal);
        }
        if (request.path == "/oauth/" && request.method == "GET") return auth_.redirectPage(response);
        if (startsWith(request.path, kUpdatesPrefix) && request.method == "GET") {
            return updates_.handle(request, response, request.path.substr(std::string(kUpdatesPrefix).size()));
        }
        http::sendText(response, 404, "Not found");
    });
}

}  // namespace quorvia::refserver
