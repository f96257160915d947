/*
 * Builds the two kinds of HTTP session from the configuration and the stored tokens. sessionOfType
 * either hands over to authenticationSession or makes a JSON session, finds its token through
 * tokenFor on the main thread and sets the header. The token is read once, when the session is
 * made; a token that changes later does not reach the session from here.
 */
#include "CoreLib/DataProvider/Root/QVHTTPSessionManagerFactory.h"

#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <optional>

namespace quorvia {

namespace {

HttpSessionConfiguration sessionConfiguration(Configuration& configuration)
{
    HttpSessionConfiguration result;
    // The test configuration trusts its own CA instead of switching verification off.
    result.additionalCAFile = configuration.trustedCAFile();
    if (!result.additionalCAFile.empty()) {
        QV_LOG_WARN(kLogContextCore, "Certificates of {} are trusted.", result.additionalCAFile);
    }
    return result;
}

// An empty stored token counts as none, so the search in tokenFor goes on and no header with a
// bare "Bearer " is sent.
std::optional<std::string> nonEmpty(std::optional<std::string> token)
{
    if (token && token->empty()) {
        return std::nullopt;
    }
    return token;
}

// The token an API session carries; reads records, so main thread only.
std::optional<std::string> tokenFor(const std::string& tenantID, ServiceRegistry& registry)
{
    // A named tenant gets its own token or none: falling through to the search below would send
    // another tenant's token in its name.
    if (!tenantID.empty()) {
        auto manager = TenantManager::forTenant(tenantID, registry);
        return manager ? nonEmpty(manager->tokenAccess()) : std::nullopt;
    }
    if (auto auth = registry.authManager()) {
        if (auto token = nonEmpty(auth->tokenAccess())) {
            return token;
        }
    }
    auto dao = GeneralStore::daoOf(registry);
    if (!dao) {
        return std::nullopt;
    }
    // Valid tenants with an empty token are passed over, so the result is the first token that can
    // be used, not the first tenant's.
    for (const auto& tenant : dao->tenant().findValid()) {
        if (auto token = nonEmpty(tenant->tokenAccess())) {
            return token;
        }
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<QVHTTPSessionManager> QVHTTPSessionManagerFactory::authenticationSession(Configuration& configuration)
{
    auto session = QVHTTPSessionManager::create(configuration.authURL(), sessionConfiguration(configuration));
    // Authentication requests carry the client's own credentials under the header that holds the
    // Bearer token in API sessions.
    session->requestSerializer()->setValue(configuration.clientCredentialsHeader(), kHTTPAuthKey);
    session->responseSerializer()->addAcceptableContentType("text/html");
    return session;
}

std::shared_ptr<QVHTTPSessionManager> QVHTTPSessionManagerFactory::sessionOfType(QVHTTPSessionType type,
                                                                                 const std::string& tenantID)
{
    return sessionOfType(type, tenantID, ServiceRegistry::shared());
}

std::shared_ptr<QVHTTPSessionManager> QVHTTPSessionManagerFactory::sessionOfType(QVHTTPSessionType type,
                                                                                 const std::string& tenantID,
                                                                                 ServiceRegistry& registry,
                                                                                 std::optional<double> timeoutInterval)
{
    auto configuration = registry.configuration();
    // This kind returns early: the tenant id and the timeout are not applied to it, and no record
    // is read.
    if (type == QVHTTPSessionType::Authentication) {
        return authenticationSession(*configuration);
    }

    auto settings = sessionConfiguration(*configuration);
    if (timeoutInterval)
        settings.timeoutInterval = *timeoutInterval;
    auto session = QVHTTPSessionManager::create(configuration->baseURL(), std::move(settings));
    // Headers live on the serializer, so it is replaced before they are set; replaced afterwards,
    // they would be lost.
    session->setRequestSerializer(std::make_shared<HttpJSONRequestSerializer>());
    session->requestSerializer()->setValue("application/json", "Accept");
    // On the main thread the records are read directly, since waiting there for the main thread
    // would never end. Elsewhere the call blocks until the read is done, which is why capturing by
    // reference is sound; the caller must not hold a lock the main thread may be waiting for.
    const auto token = isMainThread() ? tokenFor(tenantID, registry)
                                      : syncOnMain([&] { return tokenFor(tenantID, registry); });
    if (token) {
        session->requestSerializer()->setValue("Bearer " + *token, kHTTPAuthKey);
    }
    session->setTenantID(tenantID);
    return session;
}

}  // namespace quorvia
