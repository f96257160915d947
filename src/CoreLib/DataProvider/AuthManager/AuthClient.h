#pragma once

#include <memory>

namespace quorvia {

class Configuration;
class QVHTTPSessionManager;

// The session to the authentication server: requests relative to the authentication address,
// form-field bodies with the client-credentials "Authorization" header, JSON answers (HTML
// accepted too, for the sign-in page), answers on its own concurrent completion queue, and the
// certificates the configuration trusts besides the system's.
std::shared_ptr<QVHTTPSessionManager> makeAuthClient(Configuration& configuration);

}  // namespace quorvia
