#include "CoreLib/DataProvider/Containers/DPFolderRename.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/DataProvider/Containers/DPFolderCreate.h"
#include "CoreLib/DataProvider/Root/DPMirrorAccess.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "Platform/MainQueue.h"

namespace quorvia {

DPFolderRename::DPFolderRename(ObjectID folderMID, std::string oldName, std::string neuName)
    : folderMID_(std::move(folderMID)), oldName_(std::move(oldName)), neuName_(std::move(neuName))
{
}

std::string DPFolderRename::path() const
{
    auto dao = DPMirrorAccess::dao(tenantID());
    auto folder = dao ? dao->folder().objectWithID(folderMID_, true) : nullptr;
    return pathWithIdentifier("folder", folder ? folder->entityID() : std::string());
}

void DPFolderRename::start()
{
    if (!started()) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<DPFolderRename>(shared_from_this());
    mainQueue().async([self] { self->PUT(); });
}

std::vector<std::shared_ptr<Operation>> DPFolderRename::findDependencies(const std::vector<std::shared_ptr<Operation>>& operations)
{
    for (const auto& operation : operations) {
        if (operation.get() == this || operation->isFinished())
            continue;
        if (auto create = std::dynamic_pointer_cast<DPFolderCreate>(operation); create && create->folderMID() == folderMID_)
            return {operation};
        if (auto rename = std::dynamic_pointer_cast<DPFolderRename>(operation); rename && rename->folderMID_ == folderMID_)
            return {operation};
    }
    return {};
}

HttpSession::Failure DPFolderRename::failureBlock()
{
    auto self = std::static_pointer_cast<DPFolderRename>(shared_from_this());
    return [self](const HttpTaskPtr&, const Error&) {
        mainQueue().async([self] {
            self->rollback();
            DPMirrorAccess::showUserNotification(localizedFormat("error.renaming.folder", "Errors", self->oldName_));
            self->done();
        });
    };
}

void DPFolderRename::rollback()
{
    const std::string tenant = tenantID();
    auto dao = DPMirrorAccess::dao(tenant);
    auto folder = dao ? dao->folder().objectWithID(folderMID_, true) : nullptr;
    std::string folderID;
    if (folder) {
        // A folder made under the old name meanwhile keeps it; this one comes back beside it.
        folder->setFilename(folder->siblingsNamed({oldName_}).empty() ? oldName_ : folder->uniqueFilename(oldName_));
        DPMirrorAccess::resetIndexBelowParentOf(folder->relativePath());
        dao->save();
        folderID = folder->entityID();
    }
    DPMirrorAccess::popSyncStatus(tenant, folderMID_);
    if (folder)
        DPMirrorAccess::refreshParentOf(folder->fullPath());
    UserInfo info;
    info["folderID"] = folderID.empty() ? Value{} : Value{folderID};
    postNotification(kFolderRenameFailNotification, info);
}

bool DPFolderRename::isEqual(const DPAbstract& other) const
{
    auto o = dynamic_cast<const DPFolderRename*>(&other);
    return o && typeid(*o) == typeid(*this) && o->folderMID_ == folderMID_ && o->neuName_ == neuName_ && o->oldName_ == oldName_;
}

std::size_t DPFolderRename::hash() const
{
    return std::hash<ObjectID>()(folderMID_) * 961 + std::hash<std::string>()(neuName_) * 31 + std::hash<std::string>()(oldName_);
}

}  // namespace quorvia
