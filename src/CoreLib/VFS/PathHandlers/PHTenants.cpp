/*
 * Serves the level of the drive where each folder is a tenant: lists the tenants, reads and sets
 * their dates, and turns a folder's removal into a queued delete request. The store is reached
 * through hopToMain, which blocks until the work is done, so the lambdas may fill the method's
 * locals by reference. Apart from the listing, a path first becomes a tenant ID; when a step
 * yields nothing the lambda just returns, and the code after the hop decides what the caller is
 * told.
 */
#include "CoreLib/VFS/PathHandlers/PHTenants.h"

#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/VFS/DBPathHelper.h"
#include "CoreLib/VFS/DispatchService/VFSDeleteDispatchService.h"
#include "CoreLib/VFS/DriveDates.h"
#include "CoreLib/VFS/VFS.h"

#include <cerrno>

namespace quorvia {

// With the root itself counted as one component, "/" gives 1 and "/Team" gives 2, so both pass;
// "/Team/a" gives 3 and does not.
bool PHTenants::shouldHandlePath(const std::string& path)
{
    return componentCount(path) < 3;
}

bool PHTenants::shouldHandleContentForPath(const std::string& path)
{
    return componentCount(path) == 1;
}

// A missing store gives an empty listing and still counts as success; nullopt is returned only
// when the hop failed.
std::optional<std::vector<std::string>> PHTenants::contentsOfDirectoryAtPath(const UserFileSystemCall& call,
                                                                             const std::string&, Error* error)
{
    std::vector<std::string> names;
    bool hopped = hopToMain(call, error, [&] {
        auto& environment = vfs_.environment();
        if (environment.retrieveTenants)
            environment.retrieveTenants();
        auto general = environment.generalDao ? environment.generalDao() : nullptr;
        if (!general)
            return;
        for (const auto& tenant : general->tenant().findValid())
            names.push_back(tenant->filename());
    });
    if (!hopped)
        return std::nullopt;
    return names;
}

std::optional<FileAttributes> PHTenants::attributesOfItemAtPath(const UserFileSystemCall& call, const std::string& path,
                                                                const UserFileSystemHandle*,
                                                                Error* error)
{
    std::optional<FileAttributes> attributes;
    bool hopped = hopToMain(call, error, [&] {
        auto tenantID = vfs_.pathHelper().tenantIDFromPath(path);
        auto general = vfs_.environment().generalDao ? vfs_.environment().generalDao() : nullptr;
        if (!tenantID || tenantID->empty() || !general)
            return;
        auto tenant = general->tenant().findByID(*tenantID);
        // A tenant without a creation date is reported as not found, while a missing modification
        // date merely falls back to the creation date.
        if (!tenant || !tenant->dateCreated())
            return;
        auto created = DriveDates::toTimePoint(*tenant->dateCreated());
        auto modified = tenant->dateModified() ? DriveDates::toTimePoint(*tenant->dateModified()) : created;
        attributes = directoryAttributes(created, modified);
    });
    // hopToMain has set its own error by now; going on would replace it with ENOENT.
    if (!hopped)
        return std::nullopt;
    if (!attributes)
        fail(error, ENOENT);
    return attributes;
}

bool PHTenants::setAttributes(const UserFileSystemCall& call, const FileAttributes& attributes, const std::string& path,
                              const UserFileSystemHandle*,
                              Error* error)
{
    // Only the modification date is kept. Other attributes are accepted and dropped, so a call
    // that sets permissions alone succeeds without a trip to the main thread.
    if (!attributes.modificationDate)
        return true;
    return hopToMain(call, error, [&] {
        auto tenantID = vfs_.pathHelper().tenantIDFromPath(path);
        auto general = vfs_.environment().generalDao ? vfs_.environment().generalDao() : nullptr;
        if (!tenantID || !general)
            return;
        if (auto tenant = general->tenant().findByID(*tenantID)) {
            tenant->setDateModified(DriveDates::fromTimePoint(*attributes.modificationDate));
            general->save();
        }
    });
}

// Returns false on every path. Once the request is queued the base method answers EPERM, so the
// caller sees the removal refused while the dispatch service holds the request.
bool PHTenants::removeDirectoryAtPath(const UserFileSystemCall& call, const std::string& path, Error* error)
{
    // The application never removes a workspace through its drive: such a call is no person's.
    if (call.callerIsOwnChange())
        return fail(error, EBUSY);
    bool hopped = hopToMain(call, error, [&] {
        auto tenantID = vfs_.pathHelper().tenantIDFromPath(path);
        if (!tenantID)
            return;
        auto request = std::make_shared<VFSDeleteTenantRequest>();
        request->tenantID = *tenantID;
        // The entity to delete is the tenant itself, so both fields carry the same ID.
        request->entityID = *tenantID;
        request->name = PathUtil::lastPathComponent(path);
        vfs_.dispatchService().addDeleteRequest(request);
    });
    if (!hopped)
        return false;
    return PathHandler::removeDirectoryAtPath(call, path, error);
}

}  // namespace quorvia
