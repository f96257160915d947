// The data provider's facade of the writes made on the drive and of the public links.
#include "CoreLib/DataProvider/Containers/DPCollectionCreate.h"
#include "CoreLib/DataProvider/Containers/DPCollectionRename.h"
#include "CoreLib/DataProvider/Containers/DPFolderCreate.h"
#include "CoreLib/DataProvider/Containers/DPFolderMove.h"
#include "CoreLib/DataProvider/Containers/DPFolderRename.h"
#include "CoreLib/DataProvider/Documents/DPDocumentDelete.h"
#include "CoreLib/DataProvider/Documents/DPDocumentMove.h"
#include "CoreLib/DataProvider/Documents/DPDocumentRename.h"
#include "CoreLib/DataProvider/Documents/DPDocumentUnshareFromCollection.h"
#include "CoreLib/DataProvider/Documents/DPDocumentUpload.h"
#include "CoreLib/DataProvider/Erase/DPCollectionErase.h"
#include "CoreLib/DataProvider/Erase/DPFolderErase.h"
#include "CoreLib/DataProvider/Links/DPEntityLink.h"
#include "CoreLib/DataProvider/Links/DPLink.h"
#include "CoreLib/DataProvider/Links/DPLinkCreate.h"
#include "CoreLib/DataProvider/Links/DPLinkDelete.h"
#include "CoreLib/DataProvider/Links/DPLinkUpdate.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"

namespace quorvia {

// Like the other writes here, wraps one request in its own provider object and returns what
// executeProvider gives back for it. The constructor takes the identifier before the name, the
// reverse of this method's parameters.
std::shared_ptr<DPAbstract> DataProvider::createCollection(const std::string& name, const ObjectID& collectionMID)
{
    return executeProvider(std::make_shared<DPCollectionCreate>(collectionMID, name));
}

// The constructor puts parentIsFolder first. The name and folderParentID are both plain strings,
// so exchanging them would still compile.
std::shared_ptr<DPAbstract> DataProvider::createFolder(const ObjectID& folderMID, const std::string& name, bool parentIsFolder,
                                                       const std::string& folderParentID)
{
    return executeProvider(std::make_shared<DPFolderCreate>(parentIsFolder, folderMID, name, folderParentID));
}

// The new name comes before the old one here, while renameFolder and renameFile take the old name
// first. Renaming "A" to "B" is renameCollection(id, "B", "A", filename) but renameFolder(id, "A",
// "B"); all are strings, so the compiler does not catch a mix-up.
std::shared_ptr<DPAbstract> DataProvider::renameCollection(const ObjectID& collectionMID, const std::string& toName,
                                                           const std::string& oldName, const std::string& oldFilename)
{
    return executeProvider(std::make_shared<DPCollectionRename>(collectionMID, toName, oldName, oldFilename));
}

std::shared_ptr<DPAbstract> DataProvider::renameFolder(const ObjectID& folderMID, const std::string& from, const std::string& to)
{
    return executeProvider(std::make_shared<DPFolderRename>(folderMID, from, to));
}

// Each of the three places may be absent and is passed on as it is, so an empty optional reaches
// DPFolderMove unchanged. moveFile, by contrast, needs both of its ends.
std::shared_ptr<DPAbstract> DataProvider::moveFolder(const ObjectID& folderMID, const std::optional<ObjectID>& from,
                                                     const std::optional<ObjectID>& to, const std::optional<ObjectID>& in)
{
    return executeProvider(std::make_shared<DPFolderMove>(folderMID, from, to, in));
}

// Unlike the other writes, the rename is prepared before it is sent: it gets a reader for the
// metadata, then its entry in the drive's index with the callback that ends it, and only then goes
// to executeProvider.
std::shared_ptr<DPAbstract> DataProvider::renameFile(const ObjectID& fileMID, const std::string& from, const std::string& to)
{
    auto rename = std::make_shared<DPDocumentRename>(fileMID, from, to);
    std::function<void(const std::string&)> reader;
    {
        // The reader is copied under the lock because setDocumentMetadataReader may replace it
        // from elsewhere. The block ends before the registry or the drive is called, so the mutex
        // is not held during those calls.
        std::lock_guard lock(mutex_);
        reader = documentMetadataReader_;
    }
    if (!reader) {
        // Read the document back through the tenant's current provider, which may have been
        // replaced by the time the rename answers.
        reader = [tenant = tenantID_](const std::string& documentID) {
            // The lambda holds the tenant's identifier and not this object, so it can outlive this
            // provider. If the tenant has no provider by then, the read is skipped.
            if (auto provider = DataProvider::forTenant(tenant))
                provider->retrieveMetadataForDocument(documentID);
        };
    }
    rename->setMetadataReader(std::move(reader));
    // Whoever sends it (the person's rename on the drive, or the client following a file or
    // putting a name back), it enters the index of waiting name changes until it ends, so that
    // no listing meanwhile takes the old name back.
    if (auto drive = ServiceRegistry::shared().vfs()) {
        // Entered before the rename is executed, so no gap is left in which it is under way but
        // not indexed. The callback is attached before execution too, so that even a quick end
        // finds it; it captures copies and not this object.
        drive->renameSent(tenantID_, fileMID);
        rename->whenFinished([drive, tenant = tenantID_, fileMID] { drive->renameSentEnded(tenant, fileMID); });
    }
    return executeProvider(rename);
}

std::shared_ptr<DPAbstract> DataProvider::deleteFile(const std::string& fileID, const std::string& ofDocument)
{
    return executeProvider(std::make_shared<DPDocumentDelete>(fileID, ofDocument));
}

// Takes local ObjectIDs, whereas deleteFile and unshareDocument take string identifiers; the two
// kinds are not interchangeable.
std::shared_ptr<DPAbstract> DataProvider::moveFile(const ObjectID& fileMID, const ObjectID& from, const ObjectID& to)
{
    return executeProvider(std::make_shared<DPDocumentMove>(fileMID, from, to));
}

std::shared_ptr<DPAbstract> DataProvider::unshareDocument(const std::string& documentID, const std::string& fromCollection)
{
    return executeProvider(std::make_shared<DPDocumentUnshareFromCollection>(documentID, fromCollection));
}

std::shared_ptr<DPAbstract> DataProvider::upload(const ObjectID& fileMID, bool delay)
{
    return executeProvider(std::make_shared<DPDocumentUpload>(fileMID, delay));
}

std::shared_ptr<DPAbstract> DataProvider::eraseCollection(const std::string& collectionID, bool onlyOwnedDocuments)
{
    return executeProvider(std::make_shared<DPCollectionErase>(collectionID, onlyOwnedDocuments));
}

std::shared_ptr<DPAbstract> DataProvider::eraseFolder(const std::string& folderID, bool onlyOwnedDocuments)
{
    return executeProvider(std::make_shared<DPFolderErase>(folderID, onlyOwnedDocuments));
}

std::shared_ptr<DPAbstract> DataProvider::retrieveLink(const std::string& linkID)
{
    return executeProvider(std::make_shared<DPLink>(linkID));
}

// Looks the link up by the entity it belongs to, while retrieveLink takes the link's own
// identifier. Both are plain strings, so the choice of method decides how the identifier is read.
std::shared_ptr<DPAbstract> DataProvider::retrieveLinkForEntity(const std::string& entityID)
{
    return executeProvider(std::make_shared<DPEntityLink>(entityID));
}

std::shared_ptr<DPAbstract> DataProvider::createLink(const DTOLink& link)
{
    return executeProvider(std::make_shared<DPLinkCreate>(link));
}

std::shared_ptr<DPAbstract> DataProvider::updateLink(const DTOLink& link)
{
    return executeProvider(std::make_shared<DPLinkUpdate>(link));
}

std::shared_ptr<DPAbstract> DataProvider::deleteLink(const std::string& linkID)
{
    return executeProvider(std::make_shared<DPLinkDelete>(linkID));
}

// Affects later renames only: a rename already prepared keeps the reader it copied. Passing an
// empty function brings back the default in renameFile, which reads through the tenant's current
// provider.
void DataProvider::setDocumentMetadataReader(std::function<void(const std::string& documentID)> reader)
{
    std::lock_guard lock(mutex_);
    documentMetadataReader_ = std::move(reader);
}

}  // namespace quorvia
