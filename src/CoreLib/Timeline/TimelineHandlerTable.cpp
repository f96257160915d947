/*
 * Builds the lookup table that leads from the type of a timeline entry to a description of the
 * class that handles it. Each row carries the handler's name, the kind of entity its entries are
 * about, a flag that makes the collection part of an entry's identity, and a factory for the
 * handler. The steps that thin out a batch look up the same rows for the entity and the flag, and
 * create no handler. For a type without a row they find no entity.
 */
#include "CoreLib/Timeline/THCollectionHandlers.h"
#include "CoreLib/Timeline/THDocumentHandlers.h"
#include "CoreLib/Timeline/THFolderHandlers.h"
#include "CoreLib/Timeline/THFolderMoved.h"
#include "CoreLib/Timeline/THSharingHandlers.h"

namespace quorvia {

namespace {

// Packs the value of one row. Nothing ties the name string to the template argument at compile
// time, so the two must be kept in step by hand.
template <class Handler>
TimelineHandlerClass handlerClass(const char* name, TimelineEntityKey key, bool comparesCollection = false)
{
    // The lambda captures nothing and builds a new handler on each call, so filling the table
    // constructs none, and a handler class must be default constructible. The values are
    // positional and have to keep the order TimelineHandlerClass expects.
    return {name, key, comparesCollection, [] { return std::make_shared<Handler>(); }};
}

}  // namespace

TimelineHandlerTable makeTimelineHandlerTable()
{
    using Key = TimelineEntityKey;
    // The rows marked `true` are those where the collection matters when entries are compared. Two
    // additions of document D, to collections A and B, get different keys and both stay; two
    // renames of D share a key and only the newer stays. Without the flag the addition to A would
    // be lost as a duplicate.
    return {
        {kTimelineTypeCollectionCreated, handlerClass<THCollectionCreated>("THCollectionCreated", Key::Collection)},
        {kTimelineTypeCollectionRenamed, handlerClass<THCollectionRenamed>("THCollectionRenamed", Key::Collection)},
        {kTimelineTypeCollectionDeleted, handlerClass<THCollectionDeleted>("THCollectionDeleted", Key::Collection)},
        {kTimelineTypeCollectionShared, handlerClass<THCollectionShared>("THCollectionShared", Key::Collection)},
        {kTimelineTypeCollectionUnshared, handlerClass<THCollectionUnshared>("THCollectionUnshared", Key::Collection)},
        {kTimelineTypeCollectionAuditingEnabled, handlerClass<THCollectionAuditingEnabled>("THCollectionAuditingEnabled", Key::Collection)},
        {kTimelineTypeCollectionOptedIn, handlerClass<THCollectionOptedIn>("THCollectionOptedIn", Key::Collection)},
        {kTimelineTypeCollectionOptedOut, handlerClass<THCollectionOptedOut>("THCollectionOptedOut", Key::Collection)},
        {kTimelineTypeCollectionOwnershipChanged, handlerClass<THCollectionOwnershipChanged>("THCollectionOwnershipChanged", Key::Collection)},
        {kTimelineTypeFolderCreated, handlerClass<THFolderCreated>("THFolderCreated", Key::Folder)},
        {kTimelineTypeFolderRenamed, handlerClass<THFolderRenamed>("THFolderRenamed", Key::Folder)},
        {kTimelineTypeFolderMoved, handlerClass<THFolderMoved>("THFolderMoved", Key::Folder, true)},
        {kTimelineTypeFolderDeleted, handlerClass<THFolderDeleted>("THFolderDeleted", Key::Folder)},
        {kTimelineTypeFolderShared, handlerClass<THFolderShared>("THFolderShared", Key::Folder)},
        {kTimelineTypeFolderUnshared, handlerClass<THFolderUnshared>("THFolderUnshared", Key::Folder)},
        {kTimelineTypeGroupDeleted, handlerClass<THGroupDeleted>("THGroupDeleted", Key::Group)},
        {kTimelineTypeUserAddedToGroup, handlerClass<THUserAddedToGroup>("THUserAddedToGroup", Key::User)},
        {kTimelineTypeUserRemovedFromGroup, handlerClass<THUserRemovedFromGroup>("THUserRemovedFromGroup", Key::User)},
        {kTimelineTypeDocumentAddedToCollection, handlerClass<THDocumentAddedToCollection>("THDocumentAddedToCollection", Key::Document, true)},
        {kTimelineTypeDocumentRemovedFromCollection, handlerClass<THDocumentRemovedFromCollection>("THDocumentRemovedFromCollection", Key::Document, true)},
        {kTimelineTypeDocumentAddedToFolder, handlerClass<THDocumentAddedToFolder>("THDocumentAddedToFolder", Key::Document, true)},
        {kTimelineTypeDocumentMovedToFolder, handlerClass<THDocumentMovedToFolder>("THDocumentMovedToFolder", Key::Document, true)},
        {kTimelineTypeDocumentRemovedFromFolder, handlerClass<THDocumentRemovedFromFolder>("THDocumentRemovedFromFolder", Key::Document, true)},
        {kTimelineTypeDocumentNewVersionUploaded, handlerClass<THDocumentNewVersionUploaded>("THDocumentNewVersionUploaded", Key::Document)},
        {kTimelineTypeDocumentVersionDeleted, handlerClass<THDocumentVersionDeleted>("THDocumentVersionDeleted", Key::Document)},
        {kTimelineTypeDocumentReverted, handlerClass<THDocumentReverted>("THDocumentReverted", Key::Document)},
        {kTimelineTypeDocumentRenamed, handlerClass<THDocumentRenamed>("THDocumentRenamed", Key::Document)},
        {kTimelineTypeDocumentDeleted, handlerClass<THDocumentDeleted>("THDocumentDeleted", Key::Document)},
        {kTimelineTypeDocumentRestoredFromTrash, handlerClass<THDocumentRestoredFromTrash>("THDocumentRestoredFromTrash", Key::Document)},
        {kTimelineTypeDocumentLockAdded, handlerClass<THDocumentLockAdded>("THDocumentLockAdded", Key::Document)},
        {kTimelineTypeDocumentLockRemoved, handlerClass<THDocumentLockRemoved>("THDocumentLockRemoved", Key::Document)},
        {kTimelineTypeDocumentOwnershipChanged, handlerClass<THDocumentOwnershipChanged>("THDocumentOwnershipChanged", Key::Document)},
    };
}

}  // namespace quorvia
