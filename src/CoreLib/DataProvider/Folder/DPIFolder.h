#pragma once

#include "CoreLib/DataProvider/Root/DPAbstract.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class DBIFolder;
class DPCollection;
class DPFolder;

// A container by identifier: from the mirror when known, else read as a collection, and when
// that fails, as a folder. Only the last step's failure is reported.
class DPIFolder : public DPAbstract {
public:
    using IFolderCompletion = std::function<void(const std::shared_ptr<DBIFolder>&)>;
    using ErrorCompletion = std::function<void(const std::optional<Error>&)>;

    explicit DPIFolder(std::string entityID);

    const std::string& entityID() const { return entityID_; }
    void start() override;

    // Main thread.
    void setIFolderCompletion(IFolderCompletion completion) { iFolderCompletion_ = std::move(completion); }
    void setErrorCompletion(ErrorCompletion completion) { errorCompletion_ = std::move(completion); }

protected:
    std::string details() const override { return "entityID: " + entityID_; }

private:
    void performFetching();
    void fetchFolder();
    void finishSuccessfully(const std::shared_ptr<DBIFolder>& container);
    void finishByFailing(const std::optional<Error>& error);

    const std::string entityID_;
    // Main thread only.
    std::shared_ptr<DPCollection> dpCollection_;
    std::shared_ptr<DPFolder> dpFolder_;
    IFolderCompletion iFolderCompletion_;
    ErrorCompletion errorCompletion_;
};

}  // namespace quorvia
