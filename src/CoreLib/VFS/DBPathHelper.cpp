/*
 * Turns a drive path into the tenant, container, folder or file it names. The first name in the
 * path selects the tenant, whose DAO then searches for the rest; indexTenants_ and indexNode_ hold
 * answers for later calls. Look-ups of folders and files ask cached first and go on to the store
 * through lookUp, with the index handed along. The reset methods have to follow a change of name
 * or place, since a live node's entry isn't checked against its path, and they also call the hooks
 * that clear cached attributes.
 */
#include "CoreLib/VFS/DBPathHelper.h"

#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"

namespace quorvia {

DBPathHelper::DBPathHelper(DriveEnvironment environment) : environment_(std::move(environment)) {}

std::optional<std::string> DBPathHelper::tenantIDFromPath(const DrivePath& path)
{
    // Components count the root, so "/T/C/f" has four: component 1 is the tenant and component 2
    // the top-level container.
    if (path.componentCount() < 2)
        return std::nullopt;
    std::string name(path.component(1));
    if (auto hit = indexTenants_.find(name); hit != indexTenants_.end())
        return hit->second;
    auto general = environment_.generalDao ? environment_.generalDao() : nullptr;
    if (!general)
        return std::nullopt;
    auto tenant = general->tenant().findByFilename(name);
    if (!tenant || tenant->entityID().empty())
        return std::nullopt;
    // Only a found tenant is remembered; a name that failed is searched again next time.
    indexTenants_[name] = tenant->entityID();
    return tenant->entityID();
}

std::shared_ptr<DAOTenant> DBPathHelper::daoForPath(const DrivePath& path)
{
    auto tenantID = tenantIDFromPath(path);
    if (!tenantID || !environment_.tenantDao)
        return nullptr;
    return environment_.tenantDao(*tenantID);
}

std::shared_ptr<DBNode> DBPathHelper::cached(const std::string& path)
{
    auto hit = indexNode_.find(path);
    if (hit == indexNode_.end())
        return nullptr;
    if (DriveRules::isGone(hit->second.get())) {
        // Dropping the entry lets the caller search the store for a node that now has this path.
        indexNode_.erase(hit);
        return nullptr;
    }
    return hit->second;
}

template <class Record, class Dao>
std::shared_ptr<Record> DBPathHelper::lookUp(const DrivePath& path, Dao& (DAOTenant::*daoOf)())
{
    auto dao = daoForPath(path);
    if (!dao)
        return nullptr;
    return std::dynamic_pointer_cast<Record>(NodeDao::findByPath(path, &indexNode_, ((*dao).*daoOf)()));
}

std::optional<std::string> DBPathHelper::collectionIDFromPath(const DrivePath& path)
{
    if (path.componentCount() <= 2)
        return std::nullopt;
    auto container = topLevelIFolderFromPath(path);
    if (!container)
        return std::nullopt;
    return container->entityID();
}

std::shared_ptr<DBIFolder> DBPathHelper::topLevelIFolderFromPath(const DrivePath& path)
{
    if (path.componentCount() < 3)
        return nullptr;
    // Deeper components play no part: "/T/C/a/b" and "/T/C" both ask for "/T/C".
    std::string top = "/" + std::string(path.component(1)) + "/" + std::string(path.component(2));
    if (auto node = std::dynamic_pointer_cast<DBIFolder>(cached(top)))
        return node;
    auto dao = daoForPath(path);
    if (!dao)
        return nullptr;
    return dao->collection().findByFilename(std::string(path.component(2)));
}

std::shared_ptr<DBIFolder> DBPathHelper::iFolderFromPath(const DrivePath& path)
{
    // A live hit of another kind gives null at once, without a search of the store.
    if (auto node = cached(path.string()))
        return std::dynamic_pointer_cast<DBIFolder>(node);
    return lookUp<DBIFolder>(path, &DAOTenant::iFolder);
}

std::shared_ptr<DBNode> DBPathHelper::nodeFromPath(const DrivePath& path)
{
    if (auto node = cached(path.string()))
        return node;
    return lookUp<DBNode>(path, &DAOTenant::node);
}

std::shared_ptr<DBFile> DBPathHelper::fileFromPath(const DrivePath& path)
{
    // Three components, as in "/T/C", reach only the container, so a file needs at least four.
    if (path.componentCount() <= 3)
        return nullptr;
    if (auto node = cached(path.string()))
        return std::dynamic_pointer_cast<DBFile>(node);
    return lookUp<DBFile>(path, &DAOTenant::file);
}

std::shared_ptr<DBFile> DBPathHelper::evenDeletedFileFromPath(const DrivePath& path)
{
    if (path.componentCount() <= 3)
        return nullptr;
    if (auto node = cached(path.string()))
        return std::dynamic_pointer_cast<DBFile>(node);
    auto dao = daoForPath(path);
    if (!dao)
        return nullptr;
    // No index is passed, so a deleted record found here can't enter indexNode_ and answer later
    // look-ups.
    return std::dynamic_pointer_cast<DBFile>(NodeDao::evenDeletedFindByPath(path, dao->file()));
}

std::shared_ptr<DBFolder> DBPathHelper::folderFromPath(const DrivePath& path)
{
    if (path.componentCount() <= 2)
        return nullptr;
    // Here a hit that isn't a DBFolder doesn't end the look-up, unlike in fileFromPath.
    if (auto folder = std::dynamic_pointer_cast<DBFolder>(cached(path.string())))
        return folder;
    return lookUp<DBFolder>(path, &DAOTenant::folder);
}

void DBPathHelper::resetIndex()
{
    indexTenants_.clear();
    indexNode_.clear();
    if (hooks_.clearAll)
        hooks_.clearAll();
}

void DBPathHelper::resetIndexForPrefix(const std::string& prefix)
{
    // Any string starts with an empty prefix, so going on would empty both indexes.
    if (prefix.empty())
        return;
    // The whole attribute cache goes, not only the prefix: some changes reach the drive only
    // as a reset of another folder (an upload's answer, a renumbered data folder), and a
    // whole clear is what heals those.
    if (hooks_.clearAll)
        hooks_.clearAll();
    // A tenant's name goes with a reset of its folder or of anything above it.
    std::erase_if(indexTenants_, [&](const auto& entry) { return ("/" + entry.first).starts_with(prefix); });
    // The match is by text: "/T/C" drops "/T/C" and "/T/C/f", and "/T/C2" too, which costs only a
    // new search.
    std::erase_if(indexNode_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

void DBPathHelper::resetIndexForPath(const std::string& path)
{
    if (path.empty())
        return;
    if (hooks_.forgetPath)
        hooks_.forgetPath(path);
    // Only this exact path goes; entries below it stay.
    indexNode_.erase(path);
}

bool DBPathHelper::isAppleDouble(const std::string& path)
{
    auto name = PathUtil::lastPathComponent(path);
    // Only the last component counts, so "/T/C/._a" matches and "/T/._a/f" doesn't.
    return name.find("DS_Store") != std::string::npos || name.starts_with("._") || name.starts_with(".fuse_hidden");
}

}  // namespace quorvia
