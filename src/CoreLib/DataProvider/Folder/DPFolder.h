#pragma once

#include "CoreLib/DataProvider/Root/DPAbstract.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class CollectionDao;
class DBFolder;
class DBIFolder;
class DPCollection;
class FolderDao;

// Reads one folder with its collection and its ancestor chain, so that it can be placed in the
// tree, and maps them on the main context. Never retried; reports and finishes exactly once.
class DPFolder : public DPAbstract {
public:
    using FolderCompletion = std::function<void(const std::shared_ptr<DBFolder>&)>;
    using ErrorCompletion = std::function<void(const Error&)>;

    explicit DPFolder(std::string folderID);

    const std::string& folderID() const { return folderID_; }
    bool fetchParents() const { return fetchParents_; }
    void setFetchParents(bool fetch) { fetchParents_ = fetch; }

    void start() override;

    // Main thread.
    void setFolderCompletion(FolderCompletion completion) { folderCompletion_ = std::move(completion); }
    void setErrorCompletion(ErrorCompletion completion) { errorCompletion_ = std::move(completion); }

    // The one place where server folder JSON becomes a record, in the context of the DAOs given;
    // never saves. A top-most shared folder gets a unique name, the refresh marker and its real
    // parent when that is known (its former top-level path then goes into `deletedPaths`,
    // `tenantFolder` naming the tenant's folder on the drive); a synced folder inserted now goes
    // into `createdFolders`. None when the JSON names no usable folder.
    static std::shared_ptr<DBFolder> mapFolder(const nlohmann::json& data, const std::shared_ptr<DBIFolder>& parent,
                                               FolderDao& folderDao, CollectionDao& collectionDao,
                                               const std::optional<std::string>& preserveMarker,
                                               std::vector<std::string>* deletedPaths,
                                               std::vector<std::shared_ptr<DBFolder>>* createdFolders, bool onlyTopMost,
                                               const std::string& tenantFolder = {});
    // A server folder name as a drive name: decomposed, one safe path component.
    static std::string filenameFor(const std::string& name, const std::string& identifier);

protected:
    std::string details() const override { return "folderID: " + folderID_; }

private:
    void fetchFolder();
    void fetchCollection(const std::string& collectionID);
    void fetchParentFolders(const std::vector<std::string>& ids);
    void continueIfPossible();
    void fail(const Error& error);
    // The folder gone on the service leaves the mirror; `then` runs once it has (main thread).
    void deleteMissingFolder(std::function<void()> then);

    const std::string folderID_;
    bool fetchParents_ = false;
    // Main thread only, like everything below.
    std::map<std::string, nlohmann::json> retrievedData_;
    bool collectionFetched_ = false;
    bool parentFoldersFetched_ = false;
    bool reported_ = false;
    std::shared_ptr<DPCollection> dpCollection_;
    FolderCompletion folderCompletion_;
    ErrorCompletion errorCompletion_;
};

}  // namespace quorvia
