#pragma once

#include "CoreLib/FileTransferManager/SentDocumentLookup.h"
#include "CoreLib/FileTransferManager/UploadSnapshot.h"
#include "Platform/ObjectID.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class DBFile;
class DBNode;
class DAOTenant;
class ServiceRegistry;

// What an upload does for a file that has no document on the service yet: it marks the bytes
// as sent before they leave, takes the service's document as the file's own once it is known
// (from the answer, or found after a lost one), and turns a version whose document is gone
// into a new document. The upload's states and its sends stay with the upload. Main thread.
class NewDocumentUpload {
public:
    // `filename` is the name the log gives the upload.
    NewDocumentUpload(ServiceRegistry& registry, std::string tenantID, std::string filename);

    // The folder, else the collection, that a new document of `file` is added to; nothing when neither is known.
    static std::shared_ptr<DBNode> containerOf(const std::shared_ptr<DBFile>& file);

    // Written before the request leaves: after a lost answer or a kill, the next attempt asks
    // first. Notes the bytes that go (`snapshot`) and where they go. Nothing for a file with a
    // document.
    void markSent(const std::shared_ptr<DBFile>& file, const std::optional<UploadSnapshot::Taken>& snapshot) const;

    // The file takes the service's document `documentID` at `version` as its own, once its
    // content moved to the document's folder; nothing when the identifier cannot name a cache
    // folder. `sentTo` is the container the document was made in, when known.
    enum class Taken { Taken, UnusableIdentifier, ContentNotMoved };
    Taken take(const std::shared_ptr<DBFile>& file, const std::string& documentID, std::int64_t version,
               const std::optional<ObjectID>& sentTo) const;

    // The folder or collection of a place the service named; nothing when the mirror lacks it.
    std::shared_ptr<DBNode> containerNamed(const SentDocumentLookup::Place& place) const;
    // A document taken over where an earlier attempt made it (`madeAs` in `madeIn`) is renamed
    // and moved to the file's name and folder on the drive.
    void followToTheFile(const std::shared_ptr<DBFile>& file, const std::string& madeAs,
                         const std::shared_ptr<DBNode>& madeIn) const;

    // A new version answered 404: the document is gone on the service (deleted, in the trash).
    // Its unsent bytes are kept as a new document; false when nothing was kept.
    bool keepAfterGone(const std::shared_ptr<DBFile>& file) const;

private:
    std::shared_ptr<DAOTenant> tenantDao() const;

    ServiceRegistry& registry_;
    std::string tenantID_;
    std::string filename_;
};

}  // namespace quorvia
