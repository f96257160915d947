#pragma once

#include "CoreLib/Persistence/DBNode.h"

#include <filesystem>

namespace quorvia {

class DBDocument;

// One appearance of a document in one container, or a file made on the drive and not yet
// uploaded (no document). A file that loses its local content in cloud view is to become a
// placeholder, renamed on the drive with the cloud extension (`shouldTakePlaceholderName`).
class DBFile : public DBNode {
public:
    static constexpr const char* kEntityName = "DBFile";
    static FetchRequest fetchRequest();

    std::shared_ptr<DBDocument> document() const;
    void setDocument(const std::shared_ptr<DBDocument>& document);
    bool appleDouble() const { return boolValue("appleDouble"); }
    void setAppleDouble(bool v) { setBool("appleDouble", v); }
    bool transferFailed() const { return boolValue("transferFailed"); }
    void setTransferFailed(bool v) { setBool("transferFailed", v); }

    NodeType type() const override { return NodeTypeFile; }
    std::optional<std::string> serverID() const override;
    std::optional<std::string> publicLinkID() const override;
    void setPublicLinkID(std::optional<std::string> linkID) override;
    std::shared_ptr<DBLink> publicLink() const override;
    int finderSyncStatus() const override;
    // Status 0 on a visible file shown under its real name that should be a placeholder, and
    // not renamed yet: the drive is to show it under its placeholder name, unless its content
    // holds bytes the service has not got (the content keeper's to say).
    bool shouldTakePlaceholderName() const;
    // The state a transfer of its document leaves on this appearance: the failed mark and the
    // desired and current status. Does not save; the effects on the drive are the caller's, and
    // so is the tenant's choice when true (as `setDesiredSyncStatus`).
    bool setTransferStatus(int status, StatusEffectsService& effects);
    void didCompleteSyncing(StatusEffectsService& effects) override;
    void didCompleteUnsyncing(StatusEffectsService& effects) override;
    void parentDidBecomeUnsynced(StatusEffectsService& effects) override;
    bool ignoredForUpload() const override;
    std::optional<std::string> localizedEntityName() const override { return "document"; }
    std::optional<std::string> restURL() const override;
    std::optional<std::string> icon() const override { return "document"; }
    std::optional<std::string> nodeOwner() const override;
    void setNodeOwner(std::optional<std::string> owner) override;
    bool belongsToArchivedCollection() const override;

    // Local content: the document's, or downloads/{fileID}/1/{fileID} without document. None
    // when the identifier is no safe path component.
    std::optional<std::filesystem::path> dataDirectoryURL() const;
    std::optional<std::filesystem::path> dataVersionURL() const;
    std::optional<std::filesystem::path> dataFileURL() const;
    std::optional<std::filesystem::path> previewFileURL() const;
    // The size of the local content file; none when it cannot be read.
    std::optional<std::int64_t> size() const;

    bool hasCloudExtension() const;
    // The document's name as a person knows it: the placeholder's extension dropped. For windows,
    // rows and notices; never a path.
    std::string displayName() const;
    bool shouldHaveCloudExtension() const { return !synced(); }
    // The name this file shows for its document named `name`: unique in its folder, with the
    // placeholder extension while it has no content.
    std::string shownFilenameFor(const std::string& name) const;
    bool shouldAddCloudExtension() const { return !synced() && !hasCloudExtension(); }
    bool isFuseHidden() const;
    bool isAtomicWriteTemporaryFile() const;
    bool shouldBeIgnoredForUpload() const { return isFuseHidden() || isAtomicWriteTemporaryFile(); }
    // No other appearance of the document has a synced ancestor.
    bool shouldBeUnsyncedDueToParentUnsyncAction() const;

protected:
    std::string identifierForUniqueName() const override;
};

}  // namespace quorvia
