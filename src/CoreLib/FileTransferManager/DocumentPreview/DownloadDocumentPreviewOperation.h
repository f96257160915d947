#pragma once

#include "CoreLib/DataProvider/Root/DPAbstract.h"
#include "Platform/Http/HttpTask.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class DBDocument;
class HttpSession;
class ServiceRegistry;

// Fetches the preview image of a document's current version into
// previews/<document id>/<version>/<document id>. Never retried: the next request fetches again.
// Ends with exactly one success or fail notification.
class DownloadDocumentPreviewOperation : public DPAbstract {
public:
    DownloadDocumentPreviewOperation(const std::shared_ptr<DBDocument>& document, ServiceRegistry& registry);

    const std::string& documentID() const { return documentID_; }
    void setSession(std::shared_ptr<HttpSession> session) { session_ = std::move(session); }
    void start() override;

private:
    void didFinishDownloading(const HttpTaskPtr& task, const std::string& location);
    void didComplete(const HttpTaskPtr& task, const std::optional<Error>& error);
    void fail();

    ServiceRegistry& registry_;
    std::string documentID_;
    std::string downloadPreviewURL_;
    std::optional<std::filesystem::path> previewFileURL_;
    std::string documentName_;
    std::string authHeader_;
    std::string temporaryFolder_;
    std::shared_ptr<HttpSession> session_;
    HttpTaskPtr task_;
    // Written and read on the session's serial queue.
    bool arrived_ = false;
    bool stored_ = false;
};

}  // namespace quorvia
