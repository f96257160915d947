/*
 * Sends a document's new name to the server and settles name, version and content folder in the
 * mirror by the answer. start() posts from the main queue, path() finds the document through the
 * file, and the answer blocks hop back to the main queue. handleSuccess() first repairs a name
 * that was reset in the meantime, then decides whether the version in the answer can be taken over
 * for the local bytes. A failure runs rollback() before the person is told and the operation ends.
 */
#include "CoreLib/DataProvider/Documents/DPDocumentRename.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/DataProvider/Document/OwnVersions.h"
#include "CoreLib/DataProvider/Documents/DPDocumentUpload.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/DataProvider/Root/ServiceFailure.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <algorithm>
#include <filesystem>

namespace quorvia {

DPDocumentRename::DPDocumentRename(ObjectID fileMID, std::string oldName, std::string neuName)
    : fileMID_(std::move(fileMID)), oldName_(std::move(oldName)),
      // Renaming a placeholder sends the document's own name.
      neuName_(PathUtil::hasCloudExtension(neuName) ? PathUtil::stringByDeletingPathExtension(neuName) : std::move(neuName))
{
}

// The document is looked up on each call, since it may get its server ID only from the upload this
// rename waits for. Without a document the identifier is empty.
std::string DPDocumentRename::path() const
{
    auto dao = DPMirrorAccess::dao(tenantID());
    auto file = dao ? dao->file().objectWithID(fileMID_, true) : nullptr;
    auto document = file ? file->document() : nullptr;
    return pathWithIdentifier("document", document ? document->entityID() : std::string());
}

void DPDocumentRename::start()
{
    if (!started()) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<DPDocumentRename>(shared_from_this());
    mainQueue().async([self] { self->POST(); });
}

// Waits for an unfinished upload of the same file, which the server must have before it can
// rename, and for other unfinished renames of that file, so that two names are not sent at once.
std::vector<std::shared_ptr<Operation>> DPDocumentRename::findDependencies(const QueuedOperations& queued)
{
    std::vector<std::shared_ptr<Operation>> dependencies;
    for (const auto& operation : queued.all()) {
        if (operation.get() == this || operation->isFinished())
            continue;
        if (auto upload = std::dynamic_pointer_cast<DPDocumentUpload>(operation); upload && upload->fileMID() == fileMID_)
            dependencies.push_back(operation);
        else if (auto rename = std::dynamic_pointer_cast<DPDocumentRename>(operation); rename && rename->fileMID_ == fileMID_)
            dependencies.push_back(operation);
    }
    return dependencies;
}

HttpSession::Success DPDocumentRename::successBlock()
{
    auto self = std::static_pointer_cast<DPDocumentRename>(shared_from_this());
    return [self](const HttpTaskPtr& task, const nlohmann::json& answer) {
        // Without a response the status is 0, which is not 204, so the answer is then searched for
        // a version.
        const long status = task && task->response() ? task->response()->statusCode : 0;
        mainQueue().async([self, status, answer] { self->handleSuccess(status, answer); });
    };
}

void DPDocumentRename::handleSuccess(long status, const nlohmann::json& answer)
{
    auto dao = DPMirrorAccess::dao(tenantID());
    auto file = dao ? dao->file().objectWithID(fileMID_, true) : nullptr;
    if (!file) {
        done();
        return;
    }
    auto document = file->document();
    // Done before the version is looked at, so that the saves below include the repaired name.
    if (document)
        putBackNameTakenBack(document);
    // A 204 has no body and so brings no version; the metadata reader, if one is set, fetches the
    // document's state instead.
    if (document && status == kHTTPNoContent) {
        if (metadataReader_)
            metadataReader_(document->entityID());
    } else if (document) {
        // Taken before setVersion(), because the folder depends on the version; the comparison
        // below needs the old one.
        const auto oldVersionFolder = document->dataVersionURL();
        // An answer without an integer version leaves the version, and with it the content folder,
        // as it is.
        if (answer.is_object() && answer.contains("version") && answer["version"].is_number_integer()) {
            const auto renamedAs = answer["version"].get<std::int64_t>();
            const auto known = document->version().value_or(0);
            // The version the local bytes belong to: the base version if there is one, otherwise
            // the smaller of the known and the disk version. With no base, known 7 and disk 5 this
            // gives 5; with no disk version either, it gives 7.
            const auto content = document->baseVersion().value_or(std::min(known, document->diskVersion().value_or(known)));
            if (renamedAs <= known) {
                // A later version (this client's own upload) was recorded first: the version and
                // its content folder stay.
                dao->save();
                postNotification(kDocumentRenameSuccessNotification, {{"documentID", document->entityID()}});
                done();
                return;
            }
            // With content 5 and an answer of 7, version 6 is one this client never had. Taking 7
            // over would file the bytes of version 5 under version 7. Without downloaded content
            // there are no bytes to mislabel, so the version can be taken below.
            if (renamedAs > content + 1 && document->hasDownloadedContent()) {
                // Someone's version came in before the rename: only the name moves here. Its
                // content is fetched, or, over a local change, met by the timeline as a conflict.
                QV_LOG_INFO(kLogContextDataProvider, "{} was renamed over version {} that this client has not seen.",
                            X(document->name()), renamedAs - 1);
                dao->save();
                // The metadata is read only when there is no local change.
                if (!DPMirrorAccess::hasLocalChange(*document) && metadataReader_)
                    metadataReader_(document->entityID());
                postNotification(kDocumentRenameSuccessNotification, {{"documentID", document->entityID()}});
                done();
                return;
            }
            // The rename's version holds the same bytes as the one before it.
            if (renamedAs == content + 1)
                document->setBase(renamedAs, document->baseHash());
            // With content 5 and an answer of 6, base and version both become 6 and the base hash
            // stays. With an answer of 8 and nothing downloaded, only the version moves.
            document->setVersion(renamedAs);
            // Before the save: a listing asked before this answer lists the version the rename
            // replaced, whose content folder is renamed below.
            OwnVersions::recorded(tenantID(), document->entityID(), renamedAs);
        }
        const auto newVersionFolder = document->dataVersionURL();
        // The bytes are unchanged, so moving their folder to the new version's path saves a
        // download. The error_code overload reports a failure without throwing.
        if (document->hasDownloadedContent() && oldVersionFolder && newVersionFolder && *oldVersionFolder != *newVersionFolder) {
            std::error_code error;
            std::filesystem::rename(*oldVersionFolder, *newVersionFolder, error);
            if (error)
                QV_LOG_ERROR(kLogContextDataProvider, "Error renaming document version data folder: {}", error.message());
        }
        dao->save();
    }
    postNotification(kDocumentRenameSuccessNotification, {{"documentID", document ? document->entityID() : std::string()}});
    done();
}

// Acts only while the document carries the old name. After a rename from a to b, a document named
// a becomes b again, while one named b or c is left alone.
void DPDocumentRename::putBackNameTakenBack(const std::shared_ptr<DBDocument>& document)
{
    // A listing or a read of the document answered before this rename reached the service and
    // took the old name back; the service has this one now. A newer rename by the person
    // (another name) stays.
    const std::string sent = StringUtil::normalize(neuName_);
    // oldName_ is kept as it was given, so a placeholder's extension has to come off before it can
    // be compared with the document's name.
    const std::string before = StringUtil::normalize(
        PathUtil::hasCloudExtension(oldName_) ? PathUtil::stringByDeletingPathExtension(oldName_) : oldName_);
    if (sent == before || document->name() != before)
        return;
    QV_LOG_INFO(kLogContextDataProvider, "{} took its old name back before its rename reached the service; renamed again.",
                X(sent));
    document->setName(sent);
    for (const auto& each : document->files()) {
        if (!each)
            continue;
        // The shown filename is worked out for each file, as it need not equal the document's
        // name. Files that already have it are skipped.
        const auto filename = each->shownFilenameFor(sent);
        if (filename == each->filename())
            continue;
        // Read before the filename changes, so that the refresh goes to the path the drive was
        // showing.
        const std::string shownAt = each->fullPath();
        each->setFilename(filename);
        // A file that is not visible gets the name too, but has no place on the drive to refresh.
        if (!each->visible())
            continue;
        DPMirrorAccess::resetIndexBelowParentOf(each->relativePath());
        DPMirrorAccess::refreshParentOf(shownAt);
    }
}

HttpSession::Failure DPDocumentRename::failureBlock()
{
    auto self = std::static_pointer_cast<DPDocumentRename>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error& error) {
        QV_LOG_ERROR(kLogContextDataProvider, "DPDocumentRename error renaming document: {}", ServiceFailure::cause(error));
        mainQueue().async([self, error] {
            // The rollback comes first: leaving the registry may rename a placeholder on the
            // drive, which must start from the restored name.
            self->rollback();
            DPMirrorAccess::popSyncStatus(self->tenantID(), self->fileMID_);
            DPMirrorAccess::showUserNotification(ServiceFailure::withReason(
                localizedFormat("error.renaming.document", "Errors", ServiceFailure::displayName(self->oldName_)), error));
            self->done();
        });
    };
}

// Puts the old name back on the document and its files, saves once, and then refreshes every
// place. If the file is gone from the mirror, nothing is changed and no fail notification is
// posted.
void DPDocumentRename::rollback()
{
    auto dao = DPMirrorAccess::dao(tenantID());
    auto file = dao ? dao->file().objectWithID(fileMID_, true) : nullptr;
    if (!file) {
        QV_LOG_WARN(kLogContextDataProvider, "DPDocumentRename: rollback - file is nil");
        return;
    }
    QV_LOG_INFO(kLogContextDataProvider, "DPDocumentRename: executing rollback for {}", X(file->filename()));
    // The filename goes through uniqueFilename() for each file, so it can differ from oldName_,
    // while the document takes oldName_ itself.
    file->setFilename(file->uniqueFilename(oldName_));
    auto document = file->document();
    // Starts with the renamed file, so it is refreshed even without a document; the loop skips it
    // to keep it from being listed twice.
    std::vector<std::shared_ptr<DBFile>> copies = {file};
    if (document) {
        document->setName(oldName_);
        for (const auto& copy : document->files()) {
            copy->setFilename(copy->uniqueFilename(oldName_));
            if (copy != file)
                copies.push_back(copy);
        }
    }
    dao->save();
    // Runs after the save, so the refreshes start from the restored names.
    for (const auto& copy : copies) {
        DPMirrorAccess::resetIndexBelowParentOf(copy->relativePath());
        DPMirrorAccess::refreshParentOf(copy->fullPath());
    }
    postNotification(kDocumentRenameFailNotification, {{"documentID", document ? document->entityID() : std::string()}});
}

}  // namespace quorvia
