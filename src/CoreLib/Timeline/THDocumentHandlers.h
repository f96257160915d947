#pragma once

#include "CoreLib/Timeline/TimelineHandler.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quorvia {

class DBCollection;
class DBDocument;
class DBFile;
class DBFolder;
class DBIFolder;

// The document is gone on the server: its visible files leave the drive as echoes, or the
// document leaves the mirror with its downloaded content.
class THDocumentDeleted : public THDocument {
public:
    void handleTimelineEntry() override;
};

// A deleted version that may be the one on disk makes the document fetched and downloaded again.
class THDocumentVersionDeleted : public THDocument {
public:
    void handleTimelineEntry() override;
};

// A new placement directly in a collection, with its offline state taken from the document's
// other placements and the collection.
class THDocumentAddedToCollection : public THDocument {
public:
    void handleTimelineEntry() override;
    void didRetrieveDocumentMetadata();

private:
    void addPlacement(const std::shared_ptr<DBDocument>& document, const std::shared_ptr<DBCollection>& collection);
    bool fetched_ = false;
};

// The document filed into a folder: its file record in the collection moves there (through the
// drive when both are visible), or a new record is made; what the mirror lacks is fetched.
// Each decision logs its mark "1"…"18".
class THDocumentAddedToFolder : public THDocument {
public:
    void handleTimelineEntry() override;

    void retrieveMetadataFor(const std::string& documentID);
    void move(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBFolder>& folder);
    void moveViaFuse(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBFolder>& folder, const std::string& filename);
    void setParent(const std::shared_ptr<DBFolder>& folder, const std::shared_ptr<DBFile>& file);

private:
    void fetchFolderAndHandleAgain(const std::string& folderID, bool logAgain);
    void createFile(const std::shared_ptr<DBDocument>& document, const std::shared_ptr<DBFolder>& folder);
    void dropFile(const std::shared_ptr<DBFile>& file);
    bool handledAgain_ = false;
};

// The document moved between two folders of a collection. Each decision logs its mark "1"…"11".
class THDocumentMovedToFolder : public THDocument {
public:
    void handleTimelineEntry() override;

    void retrieveMetadataFor(const std::string& documentID);
    void moveViaFuse(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBFolder>& target,
                     const std::string& sourcePath, const std::string& targetPath);
    void updateSyncStatusOf(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBFolder>& target,
                            const std::string& sourcePath, const std::string& targetPath);
    void deleteFile(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBIFolder>& sourceFolder);

private:
    // The target stays unknown (the service says it is gone or out of view): the file leaves
    // the person's view, or, kept offline, stays where it is.
    void leaveView(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBIFolder>& source);
    bool handledAgain_ = false;
};

// The document taken out of a folder returns to the collection's top level.
class THDocumentRemovedFromFolder : public THDocument {
public:
    void handleTimelineEntry() override;
};

// The document's placement in a collection is gone.
class THDocumentRemovedFromCollection : public THDocument {
public:
    void handleTimelineEntry() override;
};

// The document's new name, applied to the mirror, its downloaded content and each visible file
// (renamed in place, unique among its siblings); in conflict it is the remote side's name.
class THDocumentRenamed : public THDocument {
public:
    void handleTimelineEntry() override;

    void update(const std::shared_ptr<DBDocument>& document, std::int64_t version);
    // A rename older than the mirror's version that this client's upload undid goes again.
    void putBackUndoneRename(const std::shared_ptr<DBDocument>& document, const std::string& name, std::int64_t version);
    void handleConflictCase(const std::shared_ptr<DBDocument>& document, const std::string& newFilename,
                            std::optional<std::int64_t> version);
    void updateDocumentData(const std::shared_ptr<DBDocument>& document, std::int64_t conflictVersion);
};

// A new server version: refreshes the document, or records a conflict when a local change of it
// is on its way to the server.
class THDocumentVersionIncremented : public THDocument {
public:
    void handleTimelineEntry() override;

    void handleConflictFor(const std::shared_ptr<DBDocument>& document, std::int64_t version,
                           const std::shared_ptr<DBFile>& uploadingFile);
    void abortOngoingUploadIfStarted(const std::shared_ptr<DBFile>& uploadingFile);
    // Bytes of a file whose upload failed for good: a new version must not be downloaded over them.
    static bool holdsUnsentBytes(const DBDocument& document);
    void markDocumentAsConflicted(const std::shared_ptr<DBDocument>& document, std::int64_t version);

private:
    // Who made the version, as the entry says; empty when it does not.
    std::string creator() const;
    // Looks at the bytes of `version`: the user's own are no conflict.
    void judgeOwnership(const std::shared_ptr<DBDocument>& document, std::int64_t version);
    void didJudgeOwnership(const std::string& id, std::int64_t version, const std::optional<std::string>& digest);
    void recordOwnVersion(const std::shared_ptr<DBDocument>& document, std::int64_t version, const std::string& digest);
    void postConflicted(const std::shared_ptr<DBDocument>& document, std::int64_t version);
};

class THDocumentNewVersionUploaded : public THDocumentVersionIncremented {};

class THDocumentReverted : public THDocumentVersionIncremented {};

class THDocumentRestoredFromTrash : public THDocument {
public:
    void handleTimelineEntry() override;
};

class THDocumentLockAdded : public THDocument {
public:
    void handleTimelineEntry() override;
};

class THDocumentLockRemoved : public THDocument {
public:
    void handleTimelineEntry() override;
};

class THDocumentOwnershipChanged : public THDocument {
public:
    void handleTimelineEntry() override;
};

}  // namespace quorvia
