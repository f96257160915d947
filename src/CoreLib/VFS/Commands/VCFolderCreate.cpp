/*
 * Creates on the server a folder that was made on the drive. The constructor settles the name
 * once, from the siblings the folder has at that moment. When run, the command is dropped if its
 * name is unsuitable, its record is gone, the server already has the folder or the folder is
 * ignored. The parent's identifier is brought up to date last, just before the request.
 */
#include "CoreLib/VFS/Commands/VCFolderCreate.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/IgnoredFiles.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "Platform/Log.h"
#include "Platform/PropertyList.h"

#include <fmt/format.h>

namespace quorvia {

VCFolderCreate::VCFolderCreate(std::string tenantID, ObjectID folderMID, const std::string& name, bool parentIsFolder,
                               std::string parentID, std::string path)
    : parentIsFolder_(parentIsFolder), parentID_(std::move(parentID)), path_(std::move(path))
{
    setTenantID(std::move(tenantID));
    setEntityMID(std::move(folderMID));
    // Has to follow both setters, because the lookup of siblings uses the tenant and the record
    // identifier. Called earlier, it would find no folder and skip the comparison.
    name_ = determineServersideUniqueFoldernameFor(name);
}

std::string VCFolderCreate::determineServersideUniqueFoldernameFor(const std::string& name) const
{
    const std::string valid = StringUtil::validFolderName(name);
    auto manager = tenantManager();
    auto dao = manager ? manager->dao() : nullptr;
    auto folder = dao ? dao->folder().objectWithID(entityMID()) : nullptr;
    // Without a record there are no siblings to compare with, so the valid form is used as it is.
    if (!folder)
        return valid;
    for (const auto& sibling : folder->folderSiblings()) {
        // Names that differ on the drive can become the same in their valid form, so the sibling's
        // name is converted before comparing. If both give Plans, the result is Plans, a space and
        // the random characters.
        if (StringUtil::validFolderName(sibling->filename()) == valid)
            return valid + " " + StringUtil::random(10);
    }
    return valid;
}

void VCFolderCreate::run(VFSCommandQueue& queue)
{
    // An empty name is refused too; decode gives one when its key is missing.
    if (name_.empty() || PathUtil::hasAtomicWritePattern(name_) || IgnoredFiles::shouldIgnoreFolderUploadForName(name_)) {
        QV_LOG_WARN(kLogContextVFS, "Not executing VCFolderCreate because of name: {}", X(name_));
        queue.removeExeCommand(*this);
        return;
    }
    auto folder = std::dynamic_pointer_cast<DBFolder>(node());
    if (!folder) {
        QV_LOG_ERROR(kLogContextVFS, "VCFolderCreate: node is nil. Possibly invalid state.");
        queue.removeExeCommand(*this);
        std::string text = L("error.creating.folder", "Errors");
        // The translated text is a format string known only at run time. If it does not fit the
        // single argument, format throws before the assignment, and the text is shown unformatted.
        try {
            text = fmt::format(fmt::runtime(text), name_);
        } catch (const fmt::format_error&) {
        }
        if (auto notifications = ServiceRegistry::shared().uiNotificationManager())
            notifications->show(text);
        return;
    }
    // This needs the record, so it comes after the null check. An identifier that is not new was
    // given by the server.
    if (!PathUtil::isNewID(folder->entityID())) {
        // Joined with the server's folder of that name meanwhile: nothing left to create.
        QV_LOG_INFO(kLogContextVFS, "Not creating folder {} because it already exists on the server.", X(name_));
        queue.removeExeCommand(*this);
        return;
    }
    if (folder->ignoredForUpload()) {
        QV_LOG_INFO(kLogContextVFS, "Not creating folder {} because it's ignored for upload.", X(folder->path().value_or("")));
        queue.removeExeCommand(*this);
        return;
    }
    // A parent deleted on the service and made again from the drive meanwhile has a new
    // identifier: the create names that one, and waits for its create.
    if (auto parent = folder->parent(); parent && !PathUtil::isNewID(parentID_) && PathUtil::isNewID(parent->entityID()))
        parentID_ = parent->entityID();
    // parentID_ may just have been replaced. That happens only when it held a server identifier
    // and the parent now has a new one; a parentID_ that was already new is passed on unchanged.
    if (auto provider = dataProvider(queue))
        keep(provider->createFolder(*entityMID(), name_, parentIsFolder_, parentID_));
}

bool VCFolderCreate::isEqualToCommand(const VFSCommand& other) const
{
    // Name, parent and path take no part, so creates that differ only in these are equal if the
    // base comparison says so.
    return VFSCommand::isEqualToCommand(other);
}

std::string VCFolderCreate::description() const
{
    return descriptionAdding("self.name=" + X(name_) + ", self.path=" + X(path_));
}

void VCFolderCreate::encode(PlistDictionary& coder) const
{
    VFSCommand::encode(coder);
    // path_ is not written, so a command decoded into a new object describes itself with an empty
    // path. run does not use path_.
    coder["name"] = name_;
    coder["parentIsFolder"] = parentIsFolder_;
    coder["parentID"] = parentID_;
}

void VCFolderCreate::decode(const PlistDictionary& coder)
{
    VFSCommand::decode(coder);
    name_ = CommandFields::decodeString(coder, "name").value_or("");
    parentIsFolder_ = CommandFields::decodeBool(coder, "parentIsFolder");
    parentID_ = CommandFields::decodeString(coder, "parentID").value_or("");
}

}  // namespace quorvia
