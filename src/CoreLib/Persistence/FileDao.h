#pragma once

#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/GenericDao.h"

#include <functional>
#include <string>

namespace quorvia {

class FileDao : public EntityDao<DBFile> {
public:
    FileDao() = default;
    explicit FileDao(std::shared_ptr<ManagedObjectContext> moc) : EntityDao(std::move(moc)) {}

    // Files made on the drive and not yet uploaded: no document, not AppleDouble, and a
    // name that is uploaded.
    List regularWithoutDocument();
    // A file syncing, or a file not synced that is no AppleDouble file (neither marked for
    // deletion).
    bool syncingOrUnsyncedExist();
    // Launch clean-ups of leftover records; each saves only when it deleted something.
    void removeFuseHiddenFiles();
    void removeWordTempFiles();

    // The name rule of files never uploaded; the application core installs its own.
    using UploadIgnoreRule = std::function<bool(const std::string& name)>;
    static void setUploadIgnoreRule(UploadIgnoreRule rule);
    static bool shouldIgnoreForUpload(const std::string& name);
};

}  // namespace quorvia
