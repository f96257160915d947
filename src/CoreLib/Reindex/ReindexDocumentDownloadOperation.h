#pragma once

#include "Platform/Operation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvia {

class HttpSession;
class ManagedObjectContext;
class Progress;
class ReindexUrlSessionDelegate;
class ServiceRegistry;

// One download of the repair: stays executing from its task's start until the task completed,
// so that the one-wide download queue runs the transfers strictly one after another.
class ReindexDocumentDownloadOperation : public Operation {
public:
    using Update = std::function<void(const std::string& format, const std::vector<std::string>& fill)>;

    ReindexDocumentDownloadOperation(ServiceRegistry& registry, std::string documentID);
    ~ReindexDocumentDownloadOperation() override;

    const std::string& documentID() const { return documentID_; }
    uint64_t taskIdentifier() const { return taskIdentifier_.load(); }

    Update update;
    std::shared_ptr<HttpSession> session;
    std::shared_ptr<ReindexUrlSessionDelegate> delegate;
    std::shared_ptr<Progress> progress;
    std::shared_ptr<ManagedObjectContext> moc;
    std::string authHeader;
    // Where the session writes the body before it is stored.
    std::string temporaryFolder;

    void main() override;

private:
    void startTask(const std::string& url);

    ServiceRegistry& registry_;
    const std::string documentID_;
    std::atomic<uint64_t> taskIdentifier_{0};
};

}  // namespace quorvia
