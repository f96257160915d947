#pragma once

#include "CoreLib/Timeline/TimelineHandler.h"

#include <memory>
#include <string>

namespace quorvia {

class DBFolder;
class DBIFolder;

// A folder given another parent on the server. The mirror alone changes (the drive answers
// from it) and the desktop is asked to look again at the folders concerned; what the mirror
// lacks is fetched and the entry handled once more. Each decision logs its mark "1"…"10".
class THFolderMoved : public THFolder {
public:
    void handleTimelineEntry() override;

    void assignParent(const std::shared_ptr<DBIFolder>& container, const std::shared_ptr<DBFolder>& folder);
    void createFolder(const std::string& folderID, const std::string& name, const std::shared_ptr<DBIFolder>& container);
    void fetchContainerAndRetry(const std::string& entityID);
    bool makeMovedFolderAsRootFolderIfItIsShared();
    void makeOrphan(const std::shared_ptr<DBFolder>& folder);
    void orphan(const std::shared_ptr<DBFolder>& folder);
    void deleteFolder();

    bool folderWasNotSynced() const { return folderWasNotSynced_; }
    void setFolderWasNotSynced(bool value) { folderWasNotSynced_ = value; }

private:
    bool folderWasNotSynced_ = false;
    // The entry is handled again at most once after a fetch.
    bool retried_ = false;
};

}  // namespace quorvia
