#include "CoreLib/VFS/DriveEnvironment.h"

#include "CoreLib/Main/Context.h"
#include "CoreLib/Main/ServiceRegistry.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBIFolder.h"

#include <map>
#include <mutex>

namespace quorvia {

DriveEnvironment DriveEnvironment::fromRegistry()
{
    DriveEnvironment environment;
    environment.generalDao = [] { return ServiceRegistry::shared().dao(); };
    auto daos = std::make_shared<std::map<std::string, std::shared_ptr<DAOTenant>>>();
    environment.tenantDao = [daos](const std::string& tenantID) -> std::shared_ptr<DAOTenant> {
        if (tenantID.empty() || !ServiceRegistry::shared().tenant(tenantID))
            return nullptr;
        auto& slot = (*daos)[tenantID];
        if (!slot)
            slot = std::make_shared<DAOTenant>(tenantID, nullptr, nullptr);
        return slot;
    };
    environment.downloadDirectory = [] {
        auto url = ServiceRegistry::shared().context()->downloadDirectoryURL();
        return url ? *url : std::filesystem::path();
    };
    environment.retrieveTenants = [] {};
    environment.isLogoutInProcess = [] { return false; };
    environment.reindexInProgress = [] { return ServiceRegistry::shared().context()->reindexInProgress(); };
    environment.terminate = [] {};
    environment.cloudViewEnabled = [] { return false; };
    return environment;
}

namespace DriveRules {

bool isVisible(const DBNode& node, bool cloudView, bool tenantSynced)
{
    if (cloudView || node.explicitlySyncedOrMixed() || node.hasSyncedAncestor())
        return true;
    if (tenantSynced) {
        const auto* container = dynamic_cast<const DBIFolder*>(&node);
        if (container && container->root())
            return true;
    }
    return false;
}

std::filesystem::path dataFilePath(const DBFile& file, const std::filesystem::path& downloads)
{
    if (auto document = file.document()) {
        auto identifier = document->entityID();
        return downloads / identifier / std::to_string(document->version().value_or(1)) / identifier;
    }
    auto identifier = file.entityID();
    return downloads / identifier / "1" / identifier;
}

bool isGone(const DBNode* node)
{
    return !node || node->isDeleted() || node->isInvalidated() || !node->managedObjectContext();
}

}  // namespace DriveRules
}  // namespace quorvia
