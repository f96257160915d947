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

// Renames the document again to the record's name when the upload, which carried the older
// name `sent` as `version`, is still the service's last word on it: once no rename of the file
// waits, and again, growing apart, while the service cannot be asked.
void putBackNameSentOver(ServiceRegistry& registry, std::shared_ptr<HttpSession> session, const std::string& tenantID,
                         const std::string& documentID, std::int64_t version, const std::string& sent);

}  // namespace UploadLaterLooks

}  // namespace quorvia
