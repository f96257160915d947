/*
 * Works out the name, paths and attributes of a conflict copy from the records of the file it
 * stands beside. Each question looks the record up again by tenant and object ID, so a deleted
 * record yields an empty result instead of stale data. The name is built first and both paths are
 * derived from it; all three are then cached, while the data file and attributes are read afresh.
 */
#include "CoreLib/Conflicts/ConflictFile.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DriveFilename.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/DriveDates.h"

#include <unistd.h>

namespace quorvia {

namespace {

// Swaps the last component for the given name: "/T/a.txt" with "b.txt" gives "/T/b.txt". The slash
// test avoids a double slash when the folder is the root.
std::string joined(const std::string& path, const std::string& name)
{
    std::string folder = PathUtil::stringByDeletingLastPathComponent(path);
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

}  // namespace

ConflictFile::ConflictFile(const DBFile& file) : tenantID_(file.tenantID()), fileMID_(file.objectID()) {}

std::shared_ptr<DBFile> ConflictFile::file() const
{
    auto manager = TenantManager::forTenant(tenantID_);
    auto dao = manager ? manager->dao() : nullptr;
    return dao ? dao->file().objectWithID(fileMID_, true) : nullptr;
}

std::string ConflictFile::filename()
{
    // A cached name wins, including one put in by setFilename. When the document is missing the
    // empty result is not cached, so a later call tries again.
    if (filename_)
        return *filename_;
    auto record = file();
    auto document = record ? record->document() : nullptr;
    if (!document)
        return {};
    const std::string remoteName = document->remoteConflictFilename().value_or("");
    const std::string version = std::to_string(document->remoteConflictVersion().value_or(0));
    // Both names without their extensions: the remote name's extension closes the copy's name
    // once, so that the copy opens as what it holds and no extension shows in the middle.
    std::string name = localizedFormat("conflict.filename.format", "Main",
                                       PathUtil::stringByDeletingPathExtension(record->filename()), version,
                                       PathUtil::stringByDeletingPathExtension(remoteName));
    // With a local "report.docx" and a remote "plan.pdf", the format receives "report" and "plan",
    // and ".pdf" closes the name.
    const std::string extension = PathUtil::pathExtension(remoteName);
    if (!extension.empty())
        name += "." + extension;
    // The remote name arrives as the server has it: the copy's name follows the drive's rules.
    filename_ = DriveFilename::shortened(DriveFilename::decomposed(name));
    return *filename_;
}

std::string ConflictFile::fusePath()
{
    if (fusePath_)
        return *fusePath_;
    auto record = file();
    if (!record)
        return {};
    // The path keeps the name as it was at this moment, so a later setFilename does not alter it
    // until the cached path is cleared too.
    fusePath_ = joined(record->relativePath(), filename());
    return *fusePath_;
}

std::string ConflictFile::fullPath()
{
    if (fullPath_)
        return *fullPath_;
    auto record = file();
    if (!record)
        return {};
    fullPath_ = joined(record->fullPath(), filename());
    return *fullPath_;
}

std::optional<std::filesystem::path> ConflictFile::dataFilePath() const
{
    auto record = file();
    auto document = record ? record->document() : nullptr;
    return document ? document->conflictDataFileURL() : std::nullopt;
}

FileAttributes ConflictFile::fileAttributes() const
{
    FileAttributes attributes;
    // Read-only: the copy is the service's version, and the drive refuses writes to it.
    attributes.posixPermissions = 0400;
    // The owner is the user running this process, since mode 0400 lets only the owner read.
    attributes.ownerAccountID = getuid();
    attributes.groupOwnerAccountID = getgid();
    attributes.type = FileType::Regular;
    auto record = file();
    auto document = record ? record->document() : nullptr;
    auto uploaded = document ? document->dateUpload() : std::nullopt;
    auto changed = document ? document->remoteConflictDate() : std::nullopt;
    // A date the document lacks falls back to the fixed reference date, so both dates are filled
    // in.
    attributes.creationDate = uploaded ? DriveDates::toTimePoint(*uploaded) : DriveDates::referenceDate();
    attributes.modificationDate = changed ? DriveDates::toTimePoint(*changed) : DriveDates::referenceDate();
    attributes.size = 0;
    if (auto data = dataFilePath()) {
        // The error_code overload reports a missing or unreadable data file without throwing, and
        // the size then stays 0.
        std::error_code missing;
        auto size = std::filesystem::file_size(*data, missing);
        if (!missing)
            attributes.size = static_cast<int64_t>(size);
    }
    return attributes;
}

}  // namespace quorvia
