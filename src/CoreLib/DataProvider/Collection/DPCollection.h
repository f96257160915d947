#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace quorvia {

class CollectionDao;
class DBCollection;

// Reads one collection by its identifier into the main context. Never queued and never
// retried: the container reads start it directly and follow its completion blocks.
class DPCollection : public DPUnit {
public:
    using CollectionCompletion = std::function<void(const std::shared_ptr<DBCollection>&)>;
    using ErrorCompletion = std::function<void(const Error&)>;

    explicit DPCollection(std::string collectionID);

    const std::string& collectionID() const { return collectionID_; }

    std::string path() const override;
    nlohmann::json params() const override;
    void retry() override { GET(); }
    bool isEqual(const DPAbstract& other) const override;
    std::size_t hash() const override;
    std::string notificationNameSuccess() const override;
    std::string notificationNameFail() const override;

    // Main thread: the mapped record, or the error.
    void setCollectionCompletion(CollectionCompletion completion) { collectionCompletion_ = std::move(completion); }
    void setErrorCompletion(ErrorCompletion completion) { errorCompletion_ = std::move(completion); }

    HttpSession::Success successBlock() override;
    HttpSession::Failure failureBlock() override;

    // The one place where a server collection becomes a record: found by "id" or inserted, in
    // whatever context the DAO works on; never saves. A collection the drive must show now
    // (inserted without opt-in, or just opted into) goes into `excessiveCollections`.
    static std::shared_ptr<DBCollection> mapCollection(const nlohmann::json& data, CollectionDao& collectionDao,
                                                      std::set<std::shared_ptr<DBCollection>>* excessiveCollections,
                                                      const std::optional<std::string>& preserveMarker);

protected:
    std::string details() const override { return "collectionID: " + collectionID_; }

private:
    UserInfo userInfo() const;

    const std::string collectionID_;
    CollectionCompletion collectionCompletion_;
    ErrorCompletion errorCompletion_;
};

}  // namespace quorvia
