#include "CoreLib/DataProvider/Root/OrphanedContent.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Persistence/ContentKeeper.h"
#include "CoreLib/Persistence/ContextStoreAdditions.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvia {

namespace fs = std::filesystem;

namespace {

// The entries of the downloads folder but hidden ones; none when it cannot be read.
std::optional<std::vector<std::string>> entriesOf(const std::optional<fs::path>& downloads)
{
    std::error_code error = std::make_error_code(std::errc::no_such_file_or_directory);
    std::vector<std::string> names;
    if (downloads)
        for (fs::directory_iterator it(*downloads, error), end; !error && it != end; it.increment(error))
            if (auto name = it->path().filename().string(); !name.empty() && name[0] != '.')
                names.push_back(std::move(name));
    if (!error)
        return names;
    QV_LOG_ERROR(kLogContextCore, "Error deleting orphaned documents: {}", error.message());
    return std::nullopt;
}

// Whether a record of the stores needs the content `name`; `remembered` is set to a synced
// document whose content may go and whose files then show unsynced.
bool needed(const ContentKeeper& keeper, const std::string& name, const std::vector<std::shared_ptr<DAOTenant>>& stores,
            std::shared_ptr<DBDocument>& remembered)
{
    for (const auto& dao : stores)
        if (auto document = dao->document().findByID(name)) {
            // Bytes the service has not got, or a side of a conflict, stay whatever is chosen.
            if (document->shouldBeDownloaded() || keeper.holdsUnsent(*document))
                return true;
            remembered = document;
            break;
        }
    for (const auto& dao : stores)
        if (auto file = dao->file().findByID(name))
            // A file without a document was made on the drive: this content is its only copy.
            return file->synced() || keeper.holdsUnsent(*file);
    return false;
}

void showUnsynced(const std::shared_ptr<DBDocument>& document, const StatusEffectsOf& effectsOf,
                  std::vector<std::shared_ptr<ManagedObjectContext>>& touched)
{
    auto effects = effectsOf ? effectsOf(document->tenantID()) : nullptr;
    for (const auto& file : document->files())
        file->setTransferStatus(CurrentSyncStatusUnsynced, effectsOrNone(effects));
    document->setDiskVersion(std::nullopt);
    auto context = document->managedObjectContext();
    if (context && std::find(touched.begin(), touched.end(), context) == touched.end())
        touched.push_back(context);
}

}  // namespace

TenantStores tenantStoresOf(ServiceRegistry& registry)
{
    return [&registry] {
        std::vector<std::shared_ptr<DAOTenant>> daos;
        for (const auto& [tenantID, service] : registry.tenants()) {
            auto manager = std::dynamic_pointer_cast<TenantManager>(service);
            if (auto dao = manager ? manager->dao() : nullptr)
                daos.push_back(std::move(dao));
        }
        return daos;
    };
}

void removeOrphanedContent(ServiceRegistry& registry)
{
    QV_LOG_INFO(kLogContextCore, "ContentKeeper.deleteOrphanedDocuments invoked.");
    auto downloads = registry.context()->downloadDirectoryURL();
    auto names = entriesOf(downloads);
    if (!names)
        return;
    // The stores are opened only when there is a downloads folder to sweep.
    const auto stores = tenantStoresOf(registry)();
    const auto& keeper = ContentKeeper::of(registry);
    const auto effectsOf = SyncStatusEffects::ofTenants(registry);
    std::vector<std::shared_ptr<ManagedObjectContext>> touched;
    for (const auto& name : *names) {
        std::shared_ptr<DBDocument> remembered;
        if (name.rfind("ignore_", 0) == 0 || needed(keeper, name, stores, remembered))
            continue;
        if (ContentKeeper::folderHoldsUnsent(*downloads / name))
            continue;  // no record names it, but its mark says the bytes are the user's
        if (keeper.removeFolder(*downloads / name, "orphaned"))
            QV_LOG_INFO(kLogContextCore, "Removed orphaned file data {}", X(name));
        if (remembered)
            showUnsynced(remembered, effectsOf, touched);
    }
    for (const auto& context : touched) {
        Error error;
        if (!saveToPersistentStore(context, &error))
            QV_LOG_ERROR(kLogContextCore, "Error saving to persistent store {}: {}", context->tenantID(), error.description());
    }
}

}  // namespace quorvia
