#pragma once

#include "CoreLib/DataProvider/Root/DriveEcho.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/Timeline/TimelineEntry.h"
#include "Platform/Error.h"
#include "Platform/Operation.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class DAOTenant;
class DataProvider;
class DBNode;
class DPAbstract;
class TenantManager;
class TimelineHandler;

// Which detail names the entity an entry is about, by the handler's base class.
enum class TimelineEntityKey { None, Collection, Folder, Document, Group, User };

// What the timeline and the preprocessors know of a handler class: its name, how to make one,
// and the class operations `entityIDForEntry` and `compare`.
struct TimelineHandlerClass {
    std::string name;
    TimelineEntityKey key = TimelineEntityKey::None;
    // The narrowed comparison: the entries must also name the same "collection".
    bool comparesCollection = false;
    std::function<std::shared_ptr<TimelineHandler>()> make;

    std::optional<std::string> entityIDForEntry(const TimelineEntry& entry) const;
    // Same "type", same entity identifier (entries without one never compare equal), and for
    // the narrowed classes the same "collection".
    bool compare(const TimelineEntry& a, const TimelineEntry& b) const;
};

// "type" string to handler class.
using TimelineHandlerTable = std::map<std::string, TimelineHandlerClass>;

// The table of the 32 event types.
TimelineHandlerTable makeTimelineHandlerTable();

// One entry of a batch as one operation of the tenant's timeline queue. `start` hands the work
// to the main thread and the operation stays executing until the work ends it with `done`,
// exactly once, so that the tenant's next entry waits for this one, drive operations included.
class TimelineHandler : public Operation {
public:
    void setEntry(TimelineEntry entry) { entry_ = std::move(entry); }
    const TimelineEntry& entry() const { return entry_; }
    void setTenantID(std::string tenantID) { tenantID_ = std::move(tenantID); }
    const std::string& tenantID() const { return tenantID_; }
    void setClassName(std::string name) { className_ = std::move(name); }
    const std::string& className() const { return className_; }

    void start() override;
    bool startsOnMain() const override { return true; }
    // Main thread. Every path through it ends in exactly one `done`.
    virtual void handleTimelineEntry() = 0;
    std::string description() const override { return className_; }

protected:
    void willFinish() override;

    std::optional<std::string> detail(const char* key) const { return TimelineEntryFields::detail(entry_, key); }
    // The name a server name takes on the drive.
    static std::string normalizedName(const std::string& name);

    std::shared_ptr<TenantManager> manager() const;
    std::shared_ptr<DAOTenant> dao() const;
    std::shared_ptr<DataProvider> dataProvider() const;
    void saveTenantStore() const;
    // What a status change of the tenant's items means beyond the mirror.
    SyncStatusEffects statusEffects() const;
    // The signed-in user's identifier in this tenant; empty when unknown.
    std::string signedInUserID() const;
    bool cloudViewEnabled() const;

    // Refetches the tenant's root containers (collections and top-most shared folders), or all
    // collections, and ends when the fetch reports success (any tenant's, as observed by name)
    // or this fetch's final failure.
    void refetchRootContainers();
    void refetchCollections();
    // Ends on the next success notification `successName`, or on `failName` of `operation`.
    void finishAfter(const std::shared_ptr<DPAbstract>& operation, const char* successName, const char* failName);

    // The person's rename or move of `node` on this drive waits or runs: its name and place go to
    // the service after the entry's and stay, so the entry leaves them (logged). An older name or
    // place taken now would undo the person's change on the drive and in what is sent next.
    bool keepsNameAndPlaceGivenOnTheDrive(const DBNode& node) const;

    // The drive operation of an echo; ends the handler once it has returned.
    void echo(std::vector<DriveEcho::Step> steps, const std::string& errorFormatPrefix);
    // Asks the desktop to look again at drive paths, then ends the handler.
    void refreshThenFinish(const std::vector<std::string>& paths);

    // A fetch's failure that says the item is gone or not the person's to see (404, 403). Any
    // other failure (the network, a busy service) says nothing of where it is.
    static bool saysOutOfView(const std::optional<Error>& error);
    // The entry waits and is handled again, after a pause that grows with each attempt; the
    // tenant's next entry waits behind it meanwhile.
    void handleAgainLater();

private:
    TimelineEntry entry_;
    std::string tenantID_;
    int attempts_ = 0;
    std::string className_ = "TimelineHandler";
};

// The abstract bases; they only fix the entity an entry names (see the handler table).
class THCollection : public TimelineHandler {};
class THFolder : public TimelineHandler {};
class THGroup : public TimelineHandler {};
class THUser : public TimelineHandler {};

// The document events; what they share.
class THDocument : public TimelineHandler {
protected:
    // "document-id"; empty when missing.
    std::string documentID() const { return TimelineEntryFields::detailOrEmpty(entry(), "document-id"); }
    // "version" as an integer or a numeric string; nothing when it cannot be read.
    std::optional<std::int64_t> versionDetail() const;
    // Fetches the document and calls `then` (main thread) once the fetch of this document has
    // ended, by success or failure; notifications about other documents are ignored.
    void fetchDocumentThen(const std::string& documentID, std::function<void()> then);
};

}  // namespace quorvia
