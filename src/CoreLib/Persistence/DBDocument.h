#pragma once

#include "Platform/ObjectStore/ManagedObject.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DBFile;
class DBIFolder;
class DBNode;
class DBLink;
class DBLock;
struct FetchRequest;

// A server document (tenant store), shown by one DBFile per container that holds it.
class DBDocument : public ManagedObject {
public:
    static constexpr const char* kEntityName = "DBDocument";
    static FetchRequest fetchRequest();

    std::string entityID() const { return stringValue("entityID"); }
    void setEntityID(std::optional<std::string> v) { setString("entityID", std::move(v)); }
    std::string name() const { return stringValue("name"); }
    // Stored without the cloud extension, whatever the drive passes.
    void setName(std::optional<std::string> v);
    std::optional<std::int64_t> version() const { return optionalInt("version"); }
    void setVersion(std::optional<std::int64_t> v) { setInt("version", v); }
    std::optional<std::int64_t> diskVersion() const { return optionalInt("diskVersion"); }
    void setDiskVersion(std::optional<std::int64_t> v) { setInt("diskVersion", v); }
    std::optional<std::int64_t> size() const { return optionalInt("size"); }
    void setSize(std::optional<std::int64_t> v) { setInt("size", v); }
    std::string owner() const { return stringValue("owner"); }
    void setOwner(std::optional<std::string> v) { setString("owner", std::move(v)); }
    std::optional<Date> dateUpload() const { return dateValue("dateUpload"); }
    void setDateUpload(std::optional<Date> v) { setDate("dateUpload", v); }
    std::optional<Date> dateVersion() const { return dateValue("dateVersion"); }
    void setDateVersion(std::optional<Date> v) { setDate("dateVersion", v); }
    bool hasPreview() const { return boolValue("hasPreview"); }
    void setHasPreview(bool v) { setBool("hasPreview", v); }
    std::optional<std::string> linkID() const { return optionalString("linkID"); }
    void setLinkID(std::optional<std::string> v) { setString("linkID", std::move(v)); }
    std::shared_ptr<DBLink> link() const;
    void setLink(const std::shared_ptr<DBLink>& link);
    std::optional<std::string> lockedBy() const { return optionalString("lockedBy"); }
    void setLockedBy(std::optional<std::string> v) { setString("lockedBy", std::move(v)); }
    std::vector<std::shared_ptr<DBLock>> locks() const;
    void addLocksObject(const std::shared_ptr<DBLock>& lock);
    void removeLocksObject(const std::shared_ptr<DBLock>& lock);
    std::optional<std::int64_t> remoteConflictVersion() const { return optionalInt("remoteConflictVersion"); }
    void setRemoteConflictVersion(std::optional<std::int64_t> v) { setInt("remoteConflictVersion", v); }
    std::optional<std::string> remoteConflictFilename() const { return optionalString("remoteConflictFilename"); }
    void setRemoteConflictFilename(std::optional<std::string> v) { setString("remoteConflictFilename", std::move(v)); }
    std::optional<Date> remoteConflictDate() const { return dateValue("remoteConflictDate"); }
    void setRemoteConflictDate(std::optional<Date> v) { setDate("remoteConflictDate", v); }
    // Who made the remote side: the service's user identifier (unknown when the upload's own
    // question found it), and the name the service gives for that user once asked.
    std::optional<std::string> remoteConflictCreator() const { return optionalString("remoteConflictCreator"); }
    std::optional<std::string> remoteConflictAuthor() const { return optionalString("remoteConflictAuthor"); }
    void setRemoteConflictCreator(std::optional<std::string> creator, std::optional<std::string> author = std::nullopt)
    {
        setString("remoteConflictCreator", std::move(creator));
        setString("remoteConflictAuthor", std::move(author));
    }
    void setRemoteConflictAuthor(std::optional<std::string> author) { setString("remoteConflictAuthor", std::move(author)); }
    // The service's version and content digest ("hash") the local bytes were taken from or last
    // sent as: a new version goes up only while the service still holds that content. The
    // digest is unknown for bytes the client took before it kept one.
    std::optional<std::int64_t> baseVersion() const { return optionalInt("baseVersion"); }
    std::optional<std::string> baseHash() const { return optionalString("baseHash"); }
    void setBase(std::optional<std::int64_t> version, std::optional<std::string> hash)
    {
        setInt("baseVersion", version);
        setString("baseHash", std::move(hash));
    }
    // Digests of the bytes this client sent as new versions, oldest first: a version of the
    // service holding one of them is the user's own, whatever its number. Kept until the
    // timeline has passed that version.
    std::vector<std::string> sentHashes() const;
    void addSentHash(const std::string& hash);
    bool wasSent(const std::string& hash) const;
    // Forgets `hash` and every digest sent before it.
    void forgetSentUpTo(const std::string& hash);
    std::optional<Date> archivedDate() const { return dateValue("archivedDate"); }
    void setArchivedDate(std::optional<Date> v) { setDate("archivedDate", v); }
    // Each call reads the files from the store; a chain of steps in one turn reads them once
    // and hands the list to the overloads below.
    using Files = std::vector<std::shared_ptr<DBFile>>;
    Files files() const;

    std::string tenantID() const;
    std::string description() const;

    // Server addresses relative to the service's base address, which the caller puts before them.
    std::string downloadVersionURL() const;
    std::string downloadPreviewURL() const;
    // Local files under "downloads" and "previews"; none when the identifier is no safe path
    // component or a version is missing.
    std::optional<std::filesystem::path> dataDirectoryURL() const;
    std::optional<std::filesystem::path> dataVersionURL() const;
    std::optional<std::filesystem::path> dataFileURL() const;
    std::optional<std::filesystem::path> conflictVersionFileURL() const;
    std::optional<std::filesystem::path> conflictDataFileURL() const;
    std::optional<std::filesystem::path> previewFileURL() const;

    bool hasConflict() const { return remoteConflictVersion().has_value(); }
    bool hasDownloadedContent() const { return diskVersion().has_value(); }
    bool isCurrentVersionDownloaded() const { return version().value_or(0) == diskVersion().value_or(0); }
    bool syncInProgress() const;
    static bool syncInProgress(const Files& files);
    bool hasVisibleFile() const;
    bool hasSyncedFile() const;
    static bool hasSyncedFile(const Files& files);
    bool shouldBeDownloaded() const { return hasSyncedFile(); }
    std::shared_ptr<DBFile> fileOfParent(const std::shared_ptr<DBIFolder>& container) const;
    std::shared_ptr<DBFile> fileForRootNode(const std::shared_ptr<DBNode>& topLevelContainer) const;
    bool hasOtherVisibleRootExcept(const std::shared_ptr<DBNode>& topLevelContainer) const;
    std::vector<std::string> fullPaths() const;
    bool hasForbiddenCreateNewVersionLock() const;
};

}  // namespace quorvia
