/*
 * Reads which nodes each tenant had synced straight from the SQLite files, hands that list to the
 * context, resets the tenant rows and removes the tenant directories. Both resync steps share this
 * path and differ in the form, which picks the nodes recorded and the columns reset. Recording
 * comes first, because the removal takes its tenant identifiers from the recorded list and the
 * nodes can no longer be read once the directories are gone. Neither step touches anything when
 * the data directory holds unsent work.
 */
#include "CoreLib/Update/AppUpdate/QVAppUpdateSteps.h"
#include "CoreLib/Update/AppUpdate/QVAppUpdater.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/DeleteUtil.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/SystemLog.h"
#include "CoreLib/Update/AppUpdate/LocalDataKeeper.h"
#include "Platform/Log.h"
#include "Platform/UserDefaults.h"
#include "Platform/Value.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <memory>

namespace quorvia {

// The resync steps read and reset the mirror's store files with SQL before the store stack opens
// them. Every statement is guarded: a failed query gives no rows, a failed update changes nothing.
namespace {

// Collections records only collections with a collection sync status above 0; Entities records
// every node with a desired sync status above 0.
enum class Resync { Collections, Entities };

// Opens an existing store file; nothing when it is missing or is no database.
std::unique_ptr<SQLite::Database> openStore(const std::filesystem::path& file)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        return nullptr;
    // SQLite opens a file without reading it, so a file that is no database fails only at the
    // first query. The count on sqlite_master forces that read here and turns the failure into a
    // null result.
    try {
        auto database = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE);
        database->exec("SELECT count(*) FROM sqlite_master");
        return database;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Rows handed to the reader before a later step fails stay with the caller. An exception thrown by
// the reader itself also ends the loop here and goes no further.
template <typename RowReader>
void eachRow(SQLite::Database& database, const std::string& sql, RowReader read)
{
    try {
        SQLite::Statement query(database, sql);
        while (query.executeStep())
            read(query);
    } catch (const std::exception& exception) {
        QV_LOG_DEBUG(kLogContextCore, "Query failed: {}", exception.what());
    }
}

void execute(SQLite::Database& database, const std::string& sql)
{
    // The transaction rolls back in its destructor unless it was committed, so an exception from
    // the statement leaves the rows as they were.
    try {
        SQLite::Transaction transaction(database);
        database.exec(sql);
        transaction.commit();
    } catch (const std::exception& exception) {
        QV_LOG_DEBUG(kLogContextCore, "Update failed: {}", exception.what());
    }
}

// NULL and a column the table lacks both give an empty string, so SELECT * can be read whatever
// columns the store has.
std::string textColumn(SQLite::Statement& query, const char* name)
{
    try {
        auto column = query.getColumn(name);
        return column.isNull() ? std::string() : column.getString();
    } catch (const std::exception&) {
        return {};
    }
}

// An absent column gives 0, as NULL does in SQLite. For ZSYNCSTATUS that 0 is also the value with
// which the Collections form reads a tenant's collections.
std::int64_t integerColumn(SQLite::Statement& query, const char* name)
{
    try {
        return query.getColumn(name).getInt64();
    } catch (const std::exception&) {
        return 0;
    }
}

// The tenant's store file, only for an identifier that is one safe path component.
std::optional<std::filesystem::path> tenantStoreFile(const std::filesystem::path& data, const std::string& tenantID)
{
    if (!PathUtil::isSafePathComponent(tenantID))
        return std::nullopt;
    return data / tenantID / kTenantStoreFilename;
}

// Builds one record per tenant row, resets the rows, then stores the records in the context. An
// unreadable general store ends the method with no list set and no row reset.
void saveSyncedEntities(ServiceRegistry& registry, Resync form)
{
    auto context = registry.context();
    auto data = context->dataDirectoryURL();
    if (!data)
        return;
    const auto generalFile = *data / kGeneralStoreFilename;
    ValueList records;
    std::error_code missing;
    // A new installation has no general store yet: nothing to record.
    if (std::filesystem::symlink_status(generalFile, missing).type() == std::filesystem::file_type::not_found) {
        context->setInitialSyncTenants(records);
        return;
    }
    auto general = openStore(generalFile);
    if (!general) {
        QV_LOG_ERROR(kLogContextCore, "Error opening general DB at: {}", X(generalFile.string()));
        return;
    }
    // The key under which the nodes are stored tells a reader of the records which form wrote
    // them.
    const char* listKey = form == Resync::Collections ? "syncedCollections" : "syncedEntities";
    eachRow(*general, "SELECT * FROM ZDBTENANT", [&](SQLite::Statement& row) {
        const std::string tenantID = textColumn(row, "ZENTITYID");
        // The status is read before the update below sets it to 0; the record keeps the old value.
        const std::int64_t syncStatus = integerColumn(row, "ZSYNCSTATUS");
        ValueList synced;
        // In the Collections form a tenant with status 0 has its store read, while one with status
        // 1, say, is recorded with an empty list. The Entities form reads every tenant's store.
        if (form == Resync::Entities || syncStatus == 0) {
            auto file = tenantStoreFile(*data, tenantID);
            auto tenant = file ? openStore(*file) : nullptr;
            if (!tenant) {
                QV_LOG_ERROR(kLogContextCore, "Error opening tenant DB at: {}",
                             X(file ? file->string() : std::string(kTenantStoreFilename)));
            } else if (form == Resync::Entities) {
                eachRow(*tenant, "SELECT ZENTITYID FROM ZDBNODE WHERE ZDESIREDSYNCSTATUS > 0",
                        [&](SQLite::Statement& node) { synced.push_back(textColumn(node, "ZENTITYID")); });
            } else {
                // The number of the collection entity is looked up in each tenant's own file. If
                // Z_PRIMARYKEY gives 7 for DBCollection, the next query takes the ZDBNODE rows
                // whose Z_ENT is 7.
                std::optional<std::int64_t> collectionEntity;
                eachRow(*tenant, "SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = 'DBCollection'",
                        [&](SQLite::Statement& key) {
                            if (!collectionEntity)
                                collectionEntity = key.getColumn(0).getInt64();
                        });
                if (!collectionEntity) {
                    QV_LOG_ERROR(kLogContextCore, "Could not extract dbCollectionClassId for tenant {}.", X(tenantID));
                } else {
                    eachRow(*tenant,
                            fmt::format("SELECT ZENTITYID FROM ZDBNODE WHERE Z_ENT = {} AND ZCOLLECTIONSYNCSTATUS > 0",
                                        *collectionEntity),
                            [&](SQLite::Statement& node) { synced.push_back(textColumn(node, "ZENTITYID")); });
                }
            }
        }
        // The tenant is recorded even when its store could not be read, with an empty list, so
        // that the removal still finds its identifier.
        records.push_back(ValueMap{{"id", tenantID},
                                   {"name", textColumn(row, "ZNAME")},
                                   {"syncStatus", syncStatus},
                                   {listKey, synced}});
    });
    // Runs after every row has been read. Only columns are reset: the tenant rows stay, and
    // 000_032_000 later takes the account from them.
    execute(*general, form == Resync::Collections
                          ? "UPDATE ZDBTENANT SET ZSYNCSTATUS = 0, ZLASTTIMELINEID = NULL, ZLASTTIMELINESTAMP = NULL"
                          : "UPDATE ZDBTENANT SET ZSYNCSTATUS = 0, ZLASTTIMELINEID = NULL");
    general.reset();
    context->setInitialSyncTenants(records);
}

// Removes the whole directory of each recorded tenant; the general store stays. Entries that are
// no map or have no string "id" are passed over.
void deleteTenantStores(ServiceRegistry& registry)
{
    auto context = registry.context();
    auto data = context->dataDirectoryURL();
    if (!data)
        return;
    // No command saved by the earlier version may be resumed.
    DeleteUtil::removeDataItem(*data / kExeCommandsFilename);
    if (auto records = context->initialSyncTenants()) {
        for (const auto& record : *records) {
            const auto* map = std::get_if<ValueMap>(&record);
            if (!map)
                continue;
            auto found = map->entries().find("id");
            const auto* tenantID = found == map->entries().end() ? nullptr : std::get_if<std::string>(&found->second);
            // The identifier becomes part of a path to delete, so it is checked again here: the
            // list was built without regard to whether an identifier is a usable path component.
            if (tenantID && PathUtil::isSafePathComponent(*tenantID))
                DeleteUtil::removeDataItem(*data / *tenantID);
        }
    }
    context->clearPathsCache();
}

// A data directory with work the service never received keeps its stores, archive and tenant
// records as they are: the resync would take that work with the stores.
bool keepsUnsentWork(ServiceRegistry& registry, const std::string& version)
{
    // Without a data directory the answer is false, and the two methods that follow then return by
    // themselves.
    auto data = registry.context()->dataDirectoryURL();
    if (!data || !LocalDataKeeper::holdsUnsentWork(*data))
        return false;
    SystemLog::write(fmt::format("Update {}: not resyncing; the data directory holds changes the service has not "
                                 "received.",
                                 version));
    return true;
}

}  // namespace

void QVAppUpdate_000_030_000::updateBlock()
{
    if (!keepsUnsentWork(registry(), version())) {
        saveSyncedEntities(registry(), Resync::Collections);
        deleteTenantStores(registry());
    }
    // The second resync would only repeat this one: it counts as run, or it would wipe the
    // stores and unsent changes again at the next launch.
    QVAppUpdate_000_035_000 later(registry(), updater());
    // This is the key the updater looks up before running that step, so it is skipped at later
    // launches. It is written even when unsent work held this resync back.
    registry().userDefaults()->setString(later.stepName(), later.stepDescription());
}

// Covers the launch in which 000_030_000 has just run; the key written there covers later ones.
// The argument must equal that step's version string, not its key.
bool QVAppUpdate_000_035_000::canExecuteUpdate() const
{
    return !updater().hasExecuted("000_030_000");
}

void QVAppUpdate_000_035_000::updateBlock()
{
    // Returning here still counts as a run: the updater records the step, and it is not tried
    // again once the work is sent.
    if (keepsUnsentWork(registry(), version()))
        return;
    saveSyncedEntities(registry(), Resync::Entities);
    deleteTenantStores(registry());
}

}  // namespace quorvia
