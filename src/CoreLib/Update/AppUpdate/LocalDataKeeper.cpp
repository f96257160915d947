/*
 * Decides whether local data still holds work the service never received, and moves a folder out
 * of the way by renaming it. `holdsUnsentWork` asks the command archive, the marked downloads, the
 * unsent inventory and then the store in each direct subfolder, and stops at the first yes. An
 * archive or store that cannot be read is logged and counts as holding nothing, so a failing query
 * does not reach the caller as an exception. `setAside` does not look at the content: that
 * decision is the caller's.
 */
#include "CoreLib/Update/AppUpdate/LocalDataKeeper.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/IgnoredFiles.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/SystemLog.h"
#include "CoreLib/DataProvider/Root/UnsentInventory.h"
#include "CoreLib/Persistence/UnsentContentMark.h"
#include "Platform/AtomicFile.h"
#include "Platform/PropertyList.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <ctime>

namespace quorvia {

namespace fs = std::filesystem;

bool LocalDataKeeper::archiveHoldsCommands(const fs::path& archive)
{
    std::error_code error;
    // `symlink_status` looks at the link itself, so a dangling link counts as present and ends in
    // the logged failure below, while a missing archive is a quiet no.
    if (!fs::exists(fs::symlink_status(archive, error)))
        return false;
    auto bytes = readWholeFile(archive.string());
    auto root = bytes && !bytes->empty() ? parsePropertyList(*bytes) : std::nullopt;
    const PlistDictionary* dictionary = root ? plistDictionary(*root) : nullptr;
    const PlistValue* list = dictionary ? dictionary->find("$commands") : nullptr;
    const PlistArray* commands = list ? plistArray(*list) : nullptr;
    if (!commands) {
        SystemLog::write(fmt::format("{} holds no commands that could be read.", X(archive.string())));
        return false;
    }
    return commands->size() > 0;
}

bool LocalDataKeeper::storeHoldsUnsentWork(const fs::path& tenantStore)
{
    try {
        // Opened read-only, so the check never creates a missing store; a failure to open throws
        // and is answered in the handler below.
        SQLite::Database store(tenantStore.string(), SQLite::OPEN_READONLY);
        SQLite::Statement files(store,
                                "SELECT ZFILENAME FROM ZDBNODE WHERE Z_ENT = (SELECT Z_ENT FROM Z_PRIMARYKEY WHERE "
                                "Z_NAME = 'DBFile') AND ZDOCUMENT IS NULL AND ZAPPLEDOUBLE = 0");
        while (files.executeStep()) {
            const auto name = files.getColumn(0);
            if (!IgnoredFiles::shouldIgnoreForUpload(name.isNull() ? std::string() : name.getString()))
                return true;
        }
        SQLite::Statement containers(store, "SELECT count(*) FROM ZDBNODE WHERE substr(ZENTITYID, 1, 4) = ?");
        containers.bind(1, kNew);
        if (containers.executeStep() && containers.getColumn(0).getInt64() > 0)
            return true;
        // One side of a conflict the user has not resolved, and bytes the service refused for
        // good (still in the current version's folder).
        SQLite::Statement kept(store,
                               "SELECT (SELECT count(*) FROM ZDBDOCUMENT WHERE ZREMOTECONFLICTVERSION IS NOT NULL) + "
                               "(SELECT count(*) FROM ZDBNODE f JOIN ZDBDOCUMENT d ON f.ZDOCUMENT = d.Z_PK "
                               "WHERE f.ZTRANSFERFAILED = 1 AND d.ZVERSION = d.ZDISKVERSION)");
        // The query adds both counts into one row: no conflict and two refused files give 2, which
        // is a yes.
        return kept.executeStep() && kept.getColumn(0).getInt64() > 0;
    } catch (const std::exception& exception) {
        SystemLog::write(fmt::format("Could not read {}: {}", X(tenantStore.string()), exception.what()));
        return false;
    }
}

bool LocalDataKeeper::holdsUnsentWork(const fs::path& dataDirectory)
{
    if (archiveHoldsCommands(dataDirectory / kExeCommandsFilename))
        return true;
    if (!UnsentContentMark::markedFolders(dataDirectory / kDownloadsDirectory).empty())
        return true;
    // What a sign-out could not set aside waits here too.
    if (!UnsentInventory::listOnDisk(dataDirectory).empty())
        return true;
    std::error_code error;
    for (fs::directory_iterator it(dataDirectory, error), end; !error && it != end; it.increment(error)) {
        // The checks on one entry get their own error code, since `error` steers the loop: a
        // subfolder that cannot be examined must not end the walk over the others.
        std::error_code ignored;
        if (!it->is_directory(ignored) || it->is_symlink(ignored))
            continue;
        const auto store = it->path() / kTenantStoreFilename;
        if (fs::is_regular_file(fs::symlink_status(store, ignored)) && storeHoldsUnsentWork(store))
            return true;
    }
    return false;
}

std::optional<fs::path> LocalDataKeeper::setAside(const fs::path& folder, const std::string& reason)
{
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error)))
        return std::nullopt;
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    const std::string base = folder.filename().string() + ".set-aside-" + stamp;
    fs::path target = folder.parent_path() / base;
    // A second move within the same second finds the name taken and gets "-2", the next "-3". A
    // free name is needed because a rename onto an existing file or empty directory could replace
    // it.
    for (int n = 2; fs::exists(fs::symlink_status(target, error)); ++n)
        target = folder.parent_path() / (base + "-" + std::to_string(n));
    // Success clears `error`, so nothing the probes above left in it is taken for a failed move.
    fs::rename(folder, target, error);
    if (error) {
        SystemLog::write(fmt::format("Could not set {} aside ({}): {}", X(folder.string()), reason, error.message()));
        return std::nullopt;
    }
    SystemLog::write(fmt::format("Set {} aside as {}: {}", X(folder.string()), X(target.string()), reason));
    // Told once, where it is, when the drive is next mounted.
    if (auto notices = ServiceRegistry::shared().uiNotificationManager())
        notices->hold("Earlier local data was set aside at " + target.string() +
                      ".");
    return target;
}

}  // namespace quorvia
