#pragma once

#include <string>
#include <vector>

#include <httplib.h>

#include "RefServer/Authentication.h"
#include "RefServer/ContentRoutes.h"
#include "RefServer/ServerContext.h"
#include "RefServer/TenantOperations.h"

namespace quorvia::refserver {

// The tenant REST API below the base address. The tenant and the user come from the
// bearer token alone (except "tenant/{id}/settings", which must name the token's tenant).
class ApiRoutes {
public:
    explicit ApiRoutes(ServerContext& context) : context_(context), content_(context) {}

    // `path` is relative to the base address, e.g. "document/d1". Fills the journal's
    // "tenant" and "user" when the token names them.
    void handle(const httplib::Request& request, httplib::Response& response, const std::string& path, Json& journal);
    // A multipart request: the uploads of new documents and new versions.
    void upload(const httplib::Request& request, httplib::Response& response, const std::string& path,
                const httplib::ContentReader& reader, Json& journal);

private:
    void tenants(const Caller& caller, httplib::Response& response);
    void tenantSettings(const Caller& caller, const std::string& tenantID, httplib::Response& response);
    // A user of the caller's tenant as the tenants answer describes the signed-in one.
    void user(const Caller& caller, const std::string& userID, httplib::Response& response);
    void listCollections(const Caller& caller, const httplib::Request& request, httplib::Response& response);
    void listFolders(const Caller& caller, const httplib::Request& request, httplib::Response& response);
    void listDocuments(const Caller& caller, const httplib::Request& request, httplib::Response& response);
    void searchDocuments(const Caller& caller, const Json& body, httplib::Response& response);
    void containerAction(TenantOperations& operations, bool isCollection, const std::string& id, const Json& body,
                         httplib::Response& response, Json& journal);
    void updateFolder(TenantOperations& operations, const std::string& id, const Json& body, httplib::Response& response);
    void documentAction(TenantOperations& operations, const std::string& id, const Json& body, httplib::Response& response);
    void timeline(const Caller& caller, const Json& body, httplib::Response& response);

    ServerContext& context_;
    ContentRoutes content_;
};

}  // namespace quorvia::refserver
