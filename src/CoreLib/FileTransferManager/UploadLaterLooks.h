#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quorvia {

class HttpSession;
class ServiceRegistry;

// Looks at a document on the service after its upload ended, asked again further apart while
// the service cannot tell. Main thread.
namespace UploadLaterLooks {

// A version that came in between the upload's question and its commit: another user's content
// there becomes the conflict's remote side. `before`: the content the upload was let go on,
// empty when not known; `folder` receives the version's bytes for a moment.
void lookAtSlippedVersion(ServiceRegistry& registry, std::shared_ptr<HttpSession> session, const std::string& tenantID,
                          const std::string& documentID, std::int64_t version, const std::string& folder,
                          const std::string& before);
// Renames the document again to the record's name when the upload, which carried the older
// name `sent` as `version`, is still the service's last word on it: once no rename of the file
// waits, and again, growing apart, while the service cannot be asked.
void putBackNameSentOver(ServiceRegistry& registry, std::shared_ptr<HttpSession> session, const std::string& tenantID,
                         const std::string& documentID, std::int64_t version, const std::string& sent);

}  // namespace UploadLaterLooks

}  // namespace quorvia
