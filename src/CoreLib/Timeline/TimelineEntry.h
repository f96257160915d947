#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quorvia {

// One change of a tenant as the server reports it: {"id", "type", "details", "creator"}, kept
// exactly as sent. Malformed entries are read as missing values, never as errors.
using TimelineEntry = nlohmann::json;
using TimelineBatch = std::vector<TimelineEntry>;

namespace TimelineEntryFields {
// The entry's "id" / "type"; empty when missing or not a string.
std::string id(const TimelineEntry& entry);
std::string type(const TimelineEntry& entry);
// A string of "details"; nothing when missing or not a string.
std::optional<std::string> detail(const TimelineEntry& entry, const char* key);
// The same, empty when missing.
std::string detailOrEmpty(const TimelineEntry& entry, const char* key);
// "parent" "", "none" or missing all mean: directly in the collection.
bool parentIsNone(const std::optional<std::string>& parent);
}  // namespace TimelineEntryFields

// The 32 event types the timeline asks for.
inline constexpr const char* kTimelineTypeCollectionCreated = "collection-created";
inline constexpr const char* kTimelineTypeCollectionRenamed = "collection-renamed";
inline constexpr const char* kTimelineTypeCollectionDeleted = "collection-deleted";
inline constexpr const char* kTimelineTypeCollectionShared = "collection-shared";
inline constexpr const char* kTimelineTypeCollectionUnshared = "collection-unshared";
inline constexpr const char* kTimelineTypeCollectionAuditingEnabled = "collection-auditing-enabled";
inline constexpr const char* kTimelineTypeCollectionOptedIn = "collection-opted-in";
inline constexpr const char* kTimelineTypeCollectionOptedOut = "collection-opted-out";
inline constexpr const char* kTimelineTypeCollectionOwnershipChanged = "collection-ownership-changed";
inline constexpr const char* kTimelineTypeFolderCreated = "folder-created";
inline constexpr const char* kTimelineTypeFolderRenamed = "folder-renamed";
inline constexpr const char* kTimelineTypeFolderMoved = "folder-moved";
inline constexpr const char* kTimelineTypeFolderDeleted = "folder-deleted";
inline constexpr const char* kTimelineTypeFolderShared = "folder-shared";
inline constexpr const char* kTimelineTypeFolderUnshared = "folder-unshared";
inline constexpr const char* kTimelineTypeGroupDeleted = "group-deleted";
inline constexpr const char* kTimelineTypeUserAddedToGroup = "user-added-to-group";
inline constexpr const char* kTimelineTypeUserRemovedFromGroup = "user-removed-from-group";
inline constexpr const char* kTimelineTypeDocumentAddedToCollection = "document-added-to-collection";
inline constexpr const char* kTimelineTypeDocumentRemovedFromCollection = "document-removed-from-collection";
inline constexpr const char* kTimelineTypeDocumentAddedToFolder = "document-added-to-folder";
inline constexpr const char* kTimelineTypeDocumentMovedToFolder = "document-moved-to-folder";
inline constexpr const char* kTimelineTypeDocumentRemovedFromFolder = "document-removed-from-folder";
inline constexpr const char* kTimelineTypeDocumentNewVersionUploaded = "document-new-version-uploaded";
inline constexpr const char* kTimelineTypeDocumentVersionDeleted = "document-version-deleted";
inline constexpr const char* kTimelineTypeDocumentReverted = "document-reverted";
inline constexpr const char* kTimelineTypeDocumentRenamed = "document-renamed";
inline constexpr const char* kTimelineTypeDocumentDeleted = "document-deleted";
inline constexpr const char* kTimelineTypeDocumentRestoredFromTrash = "document-restored-from-trash";
inline constexpr const char* kTimelineTypeDocumentLockAdded = "document-lock-added";
inline constexpr const char* kTimelineTypeDocumentLockRemoved = "document-lock-removed";
inline constexpr const char* kTimelineTypeDocumentOwnershipChanged = "document-ownership-changed";

}  // namespace quorvia
