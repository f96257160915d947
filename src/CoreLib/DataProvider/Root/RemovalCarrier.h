#pragma once

#include "CoreLib/DataProvider/Root/RemovalPlan.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "CoreLib/DataProvider/Root/UnsentInventory.h"
#include "CoreLib/Persistence/ContentKeeper.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DBFile;
class DBNode;
class ServiceRegistry;

// Carries out one removal on the service's word: it reads the records and asks the inventory
// once per file, hands what it read to `RemovalPlan`, and does the plan's actions in order
// (the keeper moves and removes the bytes; the moves run on the registry's set-aside queue). It
// decides nothing itself. Main thread, but for the moves.
class RemovalCarrier : public std::enable_shared_from_this<RemovalCarrier> {
public:
    // `lookUp` answers for each file what the inventory lists of it (the inventory's own answer
    // when empty); `done` as `ServiceRemoval::remove` says.
    static void carry(ServiceRemoval::Request request, std::function<void()> done, UnsentInventory::Lookup lookUp = {});

    // The items moved on the registry's set-aside queue, one batch after another; `done` gets
    // the outcome on the main thread.
    static void setAsideInTurn(ServiceRegistry& registry, std::vector<ContentKeeper::SetAsideItem> items,
                               std::filesystem::path folder, std::function<void(ContentKeeper::SetAsideOutcome)> done);

    RemovalCarrier(ServiceRemoval::Request request, std::function<void()> done);

private:
    using Action = RemovalPlan::Action;

    void gather(const UnsentInventory::Lookup& lookUp);
    RemovalPlan::Node nodeFor(const std::shared_ptr<DBNode>& node, bool root, const UnsentInventory::Lookup& lookUp);
    void placeInTable();
    void doFirst(const std::vector<Action>& actions);
    void keepAsNew(const Action& action, std::vector<std::size_t>& toSetAside);
    void setAside(const std::vector<std::size_t>& files);
    void afterMoves(const std::vector<std::size_t>& moved, const ContentKeeper::SetAsideOutcome& outcome);
    void doThen(const std::vector<Action>& actions);
    void tellNotKept(const std::vector<std::size_t>& files);
    void noteForRetry(const Action& action);
    void removeRest(const std::vector<Action>& actions);
    std::shared_ptr<DBFile> fileAt(std::size_t index) const;
    std::optional<std::size_t> indexOf(const DBNode* node) const;

    ServiceRemoval::Request request_;
    std::function<void()> done_;
    std::vector<std::shared_ptr<DBNode>> nodes_;  // the plan's table, by the same index
    std::vector<std::optional<UnsentInventory::Item>> listed_;
    RemovalPlan::Input input_;
    RemovalPlan::Outcome outcome_;
    // For the words: what stays as new documents, what was set aside and where, why not.
    std::vector<std::shared_ptr<DBFile>> keptAsNew_;
    std::vector<std::string> setAsideNames_;
    std::filesystem::path keptIn_;
    std::optional<std::filesystem::path> madeFolder_;
    std::string whyNotKept_;
    std::optional<KeptNotices::Note> note_;
};

}  // namespace quorvia
