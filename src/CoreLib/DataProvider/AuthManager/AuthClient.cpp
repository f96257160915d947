#include "CoreLib/DataProvider/AuthManager/AuthClient.h"

#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/Main/Configuration.h"
#include "CoreLib/Main/Constants.h"

namespace quorvia {

std::shared_ptr<QVHTTPSessionManager> makeAuthClient(Configuration& configuration)
{
    HttpSessionConfiguration sessionConfiguration;
    sessionConfiguration.additionalCAFile = configuration.trustedCAFile();
    auto session = QVHTTPSessionManager::create(configuration.authURL(), sessionConfiguration);
    session->requestSerializer()->setValue(configuration.clientCredentialsHeader(), kHTTPAuthKey);
    session->responseSerializer()->addAcceptableContentType("text/html");
    return session;
}

}  // namespace quorvia
