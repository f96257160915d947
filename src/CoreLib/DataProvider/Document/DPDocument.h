#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <map>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DAOTenant;
class DBDocument;
class DBFile;
class FilterParams;

// Reads one document with all its placements into the mirror, then makes the drive follow:
// files a timeline handler announced are created on the drive, renamed files get their new
// name, and a newer version of a document kept offline is downloaded. Its class methods are
// the one place where server document JSON becomes a document with one file per placement.
class DPDocument : public DPUnit {
public:
    // A file whose name changed on the server while the drive shows it: the name the drive
    // shows (before the first change recorded) and the name it must get.
    struct FileRename {
        std::string oldFilename;
        std::string newFilename;
    };
    using FileRenames = std::map<std::string, FileRename>;  // by the file's entityID

    // What mapping on the private context leaves for the main thread, where the tenant record
    // and the Finder channel live. `apply` hops there.
    struct MainThreadEffects {
        std::vector<std::string> filesCompletedSyncing;  // file entityIDs
        bool tenantBecameMixed = false;
        void apply(const std::string& tenantID) const;
    };

    explicit DPDocument(std::string documentID);

    const std::string& documentID() const { return documentID_; }
    bool forceRefreshingDownloadedVersion() const { return forceRefreshingDownloadedVersion_; }
    void setForceRefreshingDownloadedVersion(bool force) { forceRefreshingDownloadedVersion_ = force; }

    std::string path() const override { return "document/" + documentID_; }
    nlohmann::json params() const override;
    void retry() override { GET(); }
    // Identifiers equal ignoring letter case, and the same force flag.
    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;
    std::string notificationNameSuccess() const override;
    std::string notificationNameFail() const override;

    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

    // Mapping, inside the caller's perform block on the tenant store's private context, with the
    // "p_" data-access objects; never saves. None when the JSON names no usable document, or a
    // document new here that is this client's own upload still waiting for its answer (see
    // awaitsItsUpload). `asked`: when the answer's request left (OwnVersions::mark); an answer
    // asked before this client recorded its own newer version of the document keeps that
    // version, its size and dates. None: the answer is as new as the record.
    static std::shared_ptr<DBDocument> mapDocument(const nlohmann::json& data, DAOTenant& dao, bool viaFuse,
                                                   FileRenames* fileRenames, const FilterParams* filter,
                                                   MainThreadEffects& effects,
                                                   std::optional<std::uint64_t> asked = std::nullopt);
    // A document not in the mirror yet, named like a file of one of its containers whose upload
    // as a new document was sent and is not recorded yet: the service holds that upload, and
    // only the upload brings it in, as that very file. Made here, it would show as a second file
    // beside the one it is, and a mapping running while the upload records its answer would make
    // a second record of it.
    static bool awaitsItsUpload(const nlohmann::json& data, DAOTenant& dao, const std::string& documentID);
    static void persistFilesForDocumentData(const nlohmann::json& data, const std::shared_ptr<DBDocument>& document,
                                            DAOTenant& dao, const FilterParams* filter, bool viaFuse,
                                            FileRenames* renames, MainThreadEffects& effects);
    static void persistFilesForData(const nlohmann::json& data, const std::shared_ptr<DBDocument>& document,
                                    DAOTenant& dao, const FilterParams& filter, MainThreadEffects& effects);
    static void persistFilesToFilterParentForData(const nlohmann::json& data, const std::shared_ptr<DBDocument>& document,
                                                  DAOTenant& dao, const FilterParams& filter, MainThreadEffects& effects);
    static void persistFilesToFoldersWithData(const nlohmann::json& data, const std::shared_ptr<DBDocument>& document,
                                              DAOTenant& dao, bool viaFuse, FileRenames* renames,
                                              MainThreadEffects& effects);
    static void resolveFilenameForFile(const std::shared_ptr<DBFile>& file, FileRenames* renames, bool viaFuse,
                                       const std::string& documentFilename, MainThreadEffects& effects);
    static void resolveSyncStatusFor(const std::shared_ptr<DBFile>& file, MainThreadEffects& effects);
    static void mapPreviewAvailabilityFor(const std::shared_ptr<DBDocument>& document, const nlohmann::json& data);
    static void mapLocksFor(const std::shared_ptr<DBDocument>& document, const nlohmann::json& data);

protected:
    std::string details() const override { return "self.documentID=" + documentID_; }

private:
    struct Follow {
        std::string fileID;
        enum class Kind { Create, Rename, Refresh } kind;
        FileRename rename;
    };

    // Main thread, after the private context saved.
    void followUp(const std::vector<Follow>& follows, std::optional<std::int64_t> previousVersion,
                  const std::string& mappedDocumentID, const nlohmann::json& data);
    void createFileInVFS(const std::shared_ptr<DBFile>& file);
    void downloadIfNeeded(const std::shared_ptr<DBDocument>& document, std::optional<std::int64_t> previousVersion);
    // A forced refresh of a document whose version on disk was deleted: that content goes, so
    // the download is not skipped. NO when it must stay.
    bool dropContentOfReusedVersion(DBDocument& document);
    void finishSuccessfully(const std::optional<nlohmann::json>& data);

    const std::string documentID_;
    bool forceRefreshingDownloadedVersion_ = false;
    FileRenames fileRenames_;  // filled and consumed inside one success, on the private context
};

}  // namespace quorvia
