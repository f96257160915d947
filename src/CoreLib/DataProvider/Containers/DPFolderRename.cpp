/*
 * Makes a queued folder rename wait for earlier work on the same folder, and undoes the rename in
 * the local mirror when it is refused. The undo goes from record to drive to listeners: the old
 * name is restored and saved first, then the parent is refreshed, then the failure is announced.
 */
#include "CoreLib/DataProvider/Containers/DPFolderRename.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/DataProvider/Containers/DPFolderCreate.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/DAOTenant.h"

namespace quorvia {

DPFolderRename::DPFolderRename(ObjectID folderMID, std::string oldName, std::string neuName)
    : DPContainerRename(Kind::Folder, std::move(folderMID), std::move(neuName)), oldName_(std::move(oldName))
{
}

std::vector<std::shared_ptr<Operation>> DPFolderRename::findDependencies(const QueuedOperations& queued)
{
    // Returns the first unfinished match. The operation skips itself, since it would otherwise
    // wait for its own end.
    for (const auto& operation : queued.all()) {
        if (operation.get() == this || operation->isFinished())
            continue;
        // A folder whose creation is still queued has to exist on the service before it can be
        // renamed there.
        if (auto create = std::dynamic_pointer_cast<DPFolderCreate>(operation); create && create->folderMID() == folderMID())
            return {operation};
        if (auto rename = std::dynamic_pointer_cast<DPFolderRename>(operation); rename && rename->folderMID() == folderMID())
            return {operation};
    }
    return {};
}

void DPFolderRename::refused(const std::string&)
{
    const std::string tenant = tenantID();
    auto dao = DPMirrorAccess::dao(tenant);
    auto folder = dao ? dao->folder().objectWithID(folderMID(), true) : nullptr;
    std::string folderID;
    if (folder) {
        // A folder made under the old name meanwhile keeps it; this one comes back beside it.
        folder->setFilename(folder->siblingsNamed({oldName_}).empty() ? oldName_ : folder->uniqueFilename(oldName_));
        // relativePath() is read after setFilename, so it already carries the restored name.
        DPMirrorAccess::resetIndexBelowParentOf(folder->relativePath());
        dao->save();
        folderID = folder->entityID();
    }
    // Done even when the folder record is gone, so the status does not stay behind.
    DPMirrorAccess::popSyncStatus(tenant, folderMID());
    if (folder)
        DPMirrorAccess::refreshParentOf(folder->fullPath());
    UserInfo info;
    // Without a record the key is still sent, with an empty Value.
    info["folderID"] = folderID.empty() ? Value{} : Value{folderID};
    postNotification(kFolderRenameFailNotification, info);
    DPMirrorAccess::showUserNotification(localizedFormat("error.renaming.folder", "Errors", oldName_));
}

bool DPFolderRename::isEqual(const DPAbstract& other) const
{
    return DPContainerRename::isEqual(other) && static_cast<const DPFolderRename&>(other).oldName_ == oldName_;
}

std::size_t DPFolderRename::hash() const
{
    // Mixes in the old name that isEqual also compares; equal operations still hash alike.
    return DPContainerRename::hash() * 31 + std::hash<std::string>()(oldName_);
}

}  // namespace quorvia
