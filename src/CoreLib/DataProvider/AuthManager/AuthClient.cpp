#include "CoreLib/DataProvider/AuthManager/AuthClient.h"

#include "CoreLib/DataProvider/Root/QVHTTPSessionManagerFactory.h"

namespace quorvia {

std::shared_ptr<QVHTTPSessionManager> makeAuthClient(Configuration& configuration)
{
    return QVHTTPSessionManagerFactory::authenticationSession(configuration);
}

}  // namespace quorvia
