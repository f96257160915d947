#include "CoreLib/Conflicts/ConflictManager.h"

#include "CoreLib/Base/ConflictNotifications.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Conflicts/ConflictFile.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/QuorviaFS.h"
#include "Platform/MainQueue.h"

#include <algorithm>

namespace quorvia {

ConflictManager::ConflictManager(std::string tenantID) : tenantID_(std::move(tenantID)) {}

const std::vector<std::shared_ptr<ConflictFile>>& ConflictManager::conflicts()
{
    assertMain();
    if (conflicts_)
        return *conflicts_;
    conflicts_.emplace();
    auto manager = TenantManager::forTenant(tenantID_);
    auto dao = manager ? manager->dao() : nullptr;
    if (!dao)
        return *conflicts_;
    // A file the person removed from the drive shows no copy while its removal waits.
    for (const auto& document : dao->document().findConflicted())
        for (const auto& file : document->files())
            if (file && !file->markedForDeletion())
                conflicts_->push_back(std::make_shared<ConflictFile>(*file));
    return *conflicts_;
}

bool ConflictManager::hasConflicts() { return !conflicts().empty(); }

bool ConflictManager::hasConflictsForAncestor(const DBIFolder& container)
{
    const auto id = container.objectID();
    for (const auto& conflict : conflicts()) {
        auto file = conflict->file();
        if (!file)
            continue;
        for (const auto& ancestor : file->ancestors())
            if (ancestor && ancestor->objectID() == id)
                return true;
    }
    return false;
}

std::vector<std::shared_ptr<ConflictFile>> ConflictManager::conflictFilesForParent(const DBIFolder& container)
{
    std::vector<std::shared_ptr<ConflictFile>> found;
    const auto id = container.objectID();
    for (const auto& conflict : conflicts()) {
        auto file = conflict->file();
        auto parent = file ? file->parent() : nullptr;
        if (parent && parent->objectID() == id)
            found.push_back(conflict);
    }
    return found;
}

bool ConflictManager::hasConflictsForParent(const DBIFolder& container)
{
    return !conflictFilesForParent(container).empty();
}

std::vector<std::string> ConflictManager::conflictFilenamesForParent(const DBIFolder& container)
{
    std::vector<std::string> names;
    for (const auto& conflict : conflictFilesForParent(container)) {
        auto name = conflict->filename();
        if (!name.empty())
            names.push_back(std::move(name));
    }
    return names;
}

std::shared_ptr<ConflictFile> ConflictManager::conflictFileForPath(const std::string& path)
{
    if (conflicts().empty())
        return nullptr;
    // The drive hands over decomposed paths, the names come from the records and the server
    // as stored: both sides are compared in the drive's form.
    const auto wanted = QuorviaFS::normalizedPath(path);
    if (!wanted)
        return nullptr;
    for (const auto& conflict : conflicts()) {
        const auto fusePath = conflict->fusePath();
        if (!fusePath.empty() && QuorviaFS::normalizedPath(fusePath) == wanted)
            return conflict;
    }
    return nullptr;
}

std::optional<ConflictCopy> ConflictManager::conflictForPath(const std::string& path)
{
    auto conflict = conflictFileForPath(path);
    if (!conflict)
        return std::nullopt;
    auto data = conflict->dataFilePath();
    return ConflictCopy{conflict->filename(), data.value_or(std::filesystem::path()), conflict->fileAttributes()};
}

void ConflictManager::registerConflict(std::shared_ptr<ConflictFile> conflict)
{
    if (!conflict)
        return;
    conflicts();
    std::erase_if(*conflicts_, [&](const auto& other) { return other->fileMID() == conflict->fileMID(); });
    conflicts_->push_back(std::move(conflict));
}

std::string ConflictManager::registerConflict(const std::shared_ptr<DBFile>& file)
{
    if (!file)
        return {};
    auto conflict = std::make_shared<ConflictFile>(*file);
    registerConflict(conflict);
    return conflict->fullPath();
}

void ConflictManager::unregisterConflictForFile(const DBFile& file)
{
    conflicts();
    const auto id = file.objectID();
    if (std::erase_if(*conflicts_, [&](const auto& conflict) { return conflict->fileMID() == id; }) == 0)
        return;
    // Told once the caller's change is saved: whoever shows conflicts then reads the store as it is.
    mainQueue().async([tenantID = tenantID_] {
        if (auto registry = ServiceRegistry::sharedPointer())
            registry->notificationCenter().post(kConflictCopiesRemovedNotification, {{kUserInfoTenantID, tenantID}});
    });
}

void ConflictManager::unregisterConflictForDocument(const DBDocument& document)
{
    for (const auto& file : document.files())
        if (file)
            unregisterConflictForFile(*file);
}

void ConflictManager::resetFusePaths()
{
    for (const auto& conflict : conflicts()) {
        conflict->setFilename(std::nullopt);
        conflict->setFusePath(std::nullopt);
        conflict->setFullPath(std::nullopt);
    }
}

void ConflictManager::reloadData()
{
    assertMain();
    conflicts_.reset();
}

bool ConflictManager::resolve(const std::string& method, const std::shared_ptr<DBNode>& node)
{
    auto file = std::dynamic_pointer_cast<DBFile>(node);
    if (!file)
        return false;
    const auto& table = resolver();
    auto found = table.find(method);
    return found != table.end() && found->second && found->second->resolve(file);
}

const ConflictManager::ResolverTable& ConflictManager::resolver()
{
    if (!resolver_)
        resolver_ = ResolverTable{{"commit", std::make_shared<ConflictResolverByCommit>()},
                                  {"revert", std::make_shared<ConflictResolverByRevert>()}};
    return *resolver_;
}

}  // namespace quorvia
