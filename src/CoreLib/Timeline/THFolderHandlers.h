#pragma once

#include "CoreLib/Timeline/TimelineHandler.h"

#include <memory>
#include <string>
#include <vector>

namespace quorvia {

class DBCollection;
class DBFile;
class DBFolder;
class DBIFolder;

// A folder created on the server. A folder the user has just made at that place on the drive
// (still without a server identifier, or with its create pending) becomes that folder; any
// other folder of the name is left alone and the newcomer gets a unique name.
class THFolderCreated : public THFolder {
public:
    void handleTimelineEntry() override;
    bool localFolderMergedWithRemote(const std::string& folderID, const std::optional<std::string>& parentID,
                                     const std::string& name, const std::shared_ptr<DBCollection>& collection);
    void sendSignalToCreateFolderProviderThatItCanFinishForName(const std::string& name,
                                                                const std::shared_ptr<DBFolder>& localFolder);
};

// A visible folder goes through the drive with everything below it marked, so that nothing is
// sent back; an invisible one from the mirror only. Files below it holding bytes the service has
// not got stay where they are, with the folders above them, which are made again on the service.
class THFolderDeleted : public THFolder {
public:
    void handleTimelineEntry() override;

private:
    // The files below the folder that must stay, documents gone with it kept as new ones first.
    void makeAgainAround(const std::shared_ptr<DBFolder>& folder, const std::vector<std::shared_ptr<DBFile>>& kept);
    bool createPendingOf(const std::shared_ptr<DBFolder>& folder) const;
};

// A rename onto a sibling the user has just made joins the two; otherwise a visible folder is
// renamed through the drive, an invisible one in the mirror.
class THFolderRenamed : public THFolder {
public:
    void handleTimelineEntry() override;
    std::shared_ptr<DBFolder> isNameAlreadyTakenFor(const std::string& name, const std::shared_ptr<DBFolder>& folder);
    void sendSignalToCreateFolderProviderThatItCanFinishForName(const std::string& name);
};

// The pending creates of folders made on the drive.
namespace PendingFolderCreate {
// The tenant's queued or running server create of a folder of that name, or the drive's
// waiting create command of that folder.
bool exists(const std::string& tenantID, const std::string& name, const std::shared_ptr<DBFolder>& localFolder);
// Ends the server create of that name; else withdraws the folder's waiting command. False
// when there was neither.
bool release(const std::string& tenantID, const std::string& name, const std::shared_ptr<DBFolder>& localFolder);
}  // namespace PendingFolderCreate

}  // namespace quorvia
