#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quorvia {

class CollectionDao;
class SerialQueue;
class DBCollection;

// Reads the tenant's list of collections and reconciles the mirror with it by mark and sweep:
// every listed collection gets the refresh's marker, the others are orphans. The drive follows:
// a collection that became visible gets its folder, a vanished visible one loses it, both as
// echoes of a server change (the record carries the marker the drive's handler recognises).
class DPCollections : public DPUnit {
public:
    bool retrieveHasFolders() const { return retrieveHasFolders_; }
    void setRetrieveHasFolders(bool retrieve) { retrieveHasFolders_ = retrieve; }

    std::string path() const override { return "collections"; }
    nlohmann::json params() const override;
    void retry() override { GET(); }
    // Any two list reads are one.
    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;
    std::string notificationNameSuccess() const override;
    std::string notificationNameFail() const override;

    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

    static bool isTenantSynced(const std::string& tenantID);

private:
    // On the tenant store's private context. False when the answer holds no list.
    bool persistCollections(const nlohmann::json& responseObject);
    void deleteOrphanedCollectionsFor(const std::string& marker, CollectionDao& collectionDao);
    void createExcessiveCollections(const std::set<std::shared_ptr<DBCollection>>& collections, CollectionDao& collectionDao);
    void finishFailing();

    bool retrieveHasFolders_ = false;
    // Set on the main thread before the private context's block that reads them.
    std::shared_ptr<SerialQueue> driveQueue_;
    std::optional<std::string> mountDirectory_;
};

}  // namespace quorvia
