#pragma once

#include "CoreLib/Timeline/TimelineHandler.h"

namespace quorvia {

class DAOTenant;
class DBCollection;

// The nine collection events. A visible collection changes on the drive through an echo; an
// invisible one in the mirror only.
class THCollectionCreated : public THCollection {
public:
    void handleTimelineEntry() override;
};

// A name whose normalised form is the current file name changes nothing, not even the
// display name.
class THCollectionRenamed : public THCollection {
public:
    void handleTimelineEntry() override;
};

class THCollectionDeleted : public THCollection {
public:
    void handleTimelineEntry() override;
    void removeCollection(const std::string& collectionID);
};

// An unknown collection: the root containers are fetched again.
class THCollectionShared : public THCollection {
public:
    void handleTimelineEntry() override;
};

class THCollectionOwnershipChanged : public THCollectionShared {};

// The signed-in user (or nobody named) lost access: the root containers are fetched again.
class THCollectionUnshared : public THCollection {
public:
    void handleTimelineEntry() override;
};

// An audited collection keeps no content on the drive until the user opts in again.
class THCollectionAuditingEnabled : public THCollection {
public:
    static constexpr double kFinishDelay = 0.5;
    void handleTimelineEntry() override;

private:
    void markAudited(const std::shared_ptr<DBCollection>& collection, DAOTenant& tenantDao);
    void finishAuditing();
};

class THCollectionOptedIn : public THCollection {
public:
    void handleTimelineEntry() override;
};

class THCollectionOptedOut : public THCollection {
public:
    void handleTimelineEntry() override;
};

}  // namespace quorvia
