#pragma once

#include "CoreLib/FileTransferManager/FTMOperation.h"

#include <memory>
#include <string>

namespace quorvia {

class FTMDownload;
struct Notification;
class ServiceRegistry;

// A download waiting its turn on "FTM-DownloadQueue". It holds its slot until the download of
// its document has ended, however it ended, through retries and while it is parked; a
// download that succeeded gives its slot back before it is announced.
class FTMDownloadOperation : public FTMOperation {
public:
    FTMDownloadOperation(std::string documentID, const std::string& tenantID, std::weak_ptr<FTMDownload> manager,
                         ServiceRegistry& registry);
    ~FTMDownloadOperation() override;

    const std::string& documentID() const { return documentID_; }
    // Started by the main queue: a finished download's slot goes to the next one without a
    // trip through a thread of the global queue.
    bool startsOnMain() const override { return true; }
    void start() override;
    void didFinishDocumentDownload(const Notification& notification);
    // The body is in place and the mirror saved.
    void transferEnded();

private:
    void startOnMain();
    void finish();

    std::string documentID_;
    std::weak_ptr<FTMDownload> manager_;
    ServiceRegistry& registry_;
};

}  // namespace quorvia
