#pragma once

#include "CoreLib/DataProvider/Root/DPUnit.h"
#include "Platform/ObjectID.h"

#include <memory>
#include <mutex>
#include <optional>

namespace quorvia {

class OperationQueue;

// Turns the move of a drive file from one container to another into the placement requests the
// server needs: add to the destination, and, when the move leaves the source's top container,
// remove from there. The steps run as one sequence on the move's own queue; the first that
// fails ends it, and the file is put back under its source in the mirror.
class DPDocumentMove : public DPUnit {
public:
    DPDocumentMove(ObjectID fileMID, ObjectID sourceMID, ObjectID destinationMID);
    ~DPDocumentMove() override;

    const ObjectID& fileMID() const { return fileMID_; }
    const ObjectID& sourceMID() const { return sourceMID_; }
    const ObjectID& destinationMID() const { return destinationMID_; }
    // "DP-Document-Move-Queue", made on first use.
    OperationQueue& oq();

    void start() override;
    std::vector<std::shared_ptr<Operation>> findDependencies(const QueuedOperations& queued) override;

private:
    void performMove();
    void runSteps(std::vector<std::shared_ptr<DPUnit>> steps, std::string filename);
    void didSucceed();
    void didFail(const std::string& filename);
    void rollback();

    const ObjectID fileMID_;
    const ObjectID sourceMID_;
    const ObjectID destinationMID_;
    std::mutex oqMutex_;
    std::unique_ptr<OperationQueue> oq_;  // guarded by oqMutex_
};

}  // namespace quorvia
