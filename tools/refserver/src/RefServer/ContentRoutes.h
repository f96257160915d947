#pragma once

#include <map>
#include <string>

#include <httplib.h>

#include "RefServer/ServerContext.h"

namespace quorvia::refserver {

// Document bodies: downloads of a version ("document/{id};version={n}"), previews
// ("document/{id};preview=480x480;pages=1") and the multipart uploads of new documents
// and new versions. Bodies stream from and to the body store; none is held whole.
class ContentRoutes {
public:
    explicit ContentRoutes(ServerContext& context) : context_(context) {}

    // `parameters` are the ";key=value" parts of the path segment. Takes the state lock itself.
    void read(const httplib::Request& request, httplib::Response& response, const std::string& documentID,
              const std::map<std::string, std::string>& parameters, Json& journal);
    // POST "documents" (`documentID` empty) or "document/{id}", multipart/form-data with the
    // parts "metadata" and "document" in this order. Always consumes the request body.
    void upload(const httplib::Request& request, httplib::Response& response, const std::string& documentID,
                const httplib::ContentReader& reader, Json& journal);

private:
    ServerContext& context_;
};

// Reads and drops a request body, so that the connection stays usable after an early answer.
void drainBody(const httplib::Request& request, const httplib::ContentReader& reader);

// Streams a stored body as the answer (nothing is read before the client asks for it).
class BodyReader;
void streamBody(httplib::Response& response, std::shared_ptr<BodyReader> body, const char* contentType);

}  // namespace quorvia::refserver
