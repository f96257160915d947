#include "RefServer/Dispatcher.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "RefServer/ApiError.h"
#include "RefServer/HttpUtil.h"

namespace quorvia::refserver {
namespace {

constexpr const char* kControlPrefix = "/_control/";
constexpr std::size_t kJournalBodyLimit = 64 * 1024;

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
        if (end == item->d_name || *end != '\0' || fd == dirfd(directory)) continue;
        sockaddr_storage local{}, remote{};
        socklen_t localLength = sizeof local, remoteLength = sizeof remote;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) continue;
        if (portOf(local) == localPort && portOf(remote) == remotePort) {
            shutdown(static_cast<int>(fd), SHUT_RDWR);
            done = true;
            break;
        }
    }
    closedir(directory);
    return done;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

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

void Dispatcher::handle(const httplib::Request& request, httplib::Response& response) {
    if (startsWith(request.path, kControlPrefix)) {
        if (!http::fromLoopback(request)) return http::sendText(response, 403, "Forbidden");
        try {
            control_.handle(request, response, request.path.substr(std::string(kControlPrefix).size()));
        } catch (const ApiError& error) {
            http::sendExplanation(response, error.status, error.text);
        } catch (const std::exception& error) {
            http::sendExplanation(response, 500, error.what());
        }
        return;
    }
    Json journal = {{"method", request.method}, {"path", request.path}};
    auto query = request.target.find('?');
    if (query != std::string::npos) journal["query"] = request.target.substr(query + 1);
    if (!request.get_header_value("Content-Type").empty()) journal["content-type"] = request.get_header_value("Content-Type");
    if (!applyFault(request, response, journal)) route(request, response, journal);
    journal["status"] = response.status;
    context_.journal.record(std::move(journal));
}

bool Dispatcher::applyFault(const httplib::Request& request, httplib::Response& response, Json& journal) {
    auto fault = context_.faults.match(request.method, request.path, request.body);
    if (!fault) return false;
    journal["fault"] = fault->ruleID;
    if (fault->delayMillis > 0) context_.pause(fault->delayMillis);
    if (fault->drop) {
        journal["dropped"] = true;
        if (!shutDownConnection(request.local_port, request.remote_port)) {
            // Without the socket, the closest is an answer cut off after its headers.
            response.set_content_provider(1, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        }
        response.status = 500;
        return true;
    }
    if (fault->status == 0) return false;
    response.status = fault->status;
    response.set_content(fault->body, fault->contentType.c_str());
    for (const auto& [name, value] : fault->headers) response.set_header(name, value);
    return true;
}

void Dispatcher::route(const httplib::Request& request, httplib::Response& response, Json& journal) {
    const RefServerOptions& options = context_.options;
    std::string apiPrefix = options.apiPrefix + "/";
    std::string authPrefix = options.authPrefix + "/";
    try {
        if (startsWith(request.path, apiPrefix)) {
            journalBody(request, journal);
            return api_.handle(request, response, request.path.substr(apiPrefix.size()), journal);
        }
        if (startsWith(request.path, authPrefix)) {
            return auth_.handle(request, response, request.path.substr(authPrefix.size()), journal);
        }
        if (request.path == "/oauth/" && request.method == "GET") return auth_.redirectPage(response);
        http::sendText(response, 404, "Not found");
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

}  // namespace quorvia::refserver
