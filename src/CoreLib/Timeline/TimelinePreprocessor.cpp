/*
 * Reduces a batch of timeline entries to those still worth handling. The constructor lays down a
 * fixed chain of steps, and `process` feeds each one the batch that the step before it returned.
 * The dropping steps mark positions in a flag vector and let `without` copy the rest, so the
 * surviving entries keep their order; the last step drops nothing and moves collection deletions
 * forward instead. Batches are read as oldest first, a higher position meaning a later event. An
 * entry that lacks a detail a dropping step compares by is left in place by that step.
 */
#include "CoreLib/Timeline/TimelinePreprocessor.h"

#include "CoreLib/Base/PathUtil.h"
#include "Platform/Log.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace quorvia {

namespace {

using Fields = std::pair<std::string, std::string>;

// `dropped` is indexed by batch position and must be at least as long as the batch. With 0 and 2
// of four entries marked, entries 1 and 3 come back in that order.
TimelineBatch without(const TimelineBatch& batch, const std::vector<bool>& dropped)
{
    TimelineBatch kept;
    kept.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (!dropped[i])
            kept.push_back(batch[i]);
    return kept;
}

// Pairs each addition with the first later removal of the same document from the same place.
TimelineBatch dropAddedThenRemoved(const TimelineBatch& batch, const char* addedType, const char* removedType,
                                   const char* placeKey, const char* logLine)
{
    // Removals are collected over the whole batch first, because the second pass looks ahead from
    // each addition.
    std::map<Fields, std::vector<std::size_t>> removals;  // positions, ascending
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (TimelineEntryFields::type(batch[i]) != removedType)
            continue;
        auto document = TimelineEntryFields::detail(batch[i], "document-id");
        auto place = TimelineEntryFields::detail(batch[i], placeKey);
        if (document && place)
            removals[{*document, *place}].push_back(i);
    }
    std::vector<bool> dropped(batch.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (TimelineEntryFields::type(batch[i]) != addedType)
            continue;
        auto document = TimelineEntryFields::detail(batch[i], "document-id");
        auto place = TimelineEntryFields::detail(batch[i], placeKey);
        if (!document || !place)
            continue;
        auto found = removals.find({*document, *place});
        if (found == removals.end())
            continue;
        // `upper_bound` gives the first removal after position i. With removals at 1 and 4, an
        // addition at 2 pairs with 4, while one at 5 finds nothing and stays.
        auto later = std::upper_bound(found->second.begin(), found->second.end(), i);
        if (later == found->second.end())
            continue;
        QV_LOG_INFO(kLogContextTimeline, "{}", logLine);
        // The removal stays in its list, so several additions can pair with it: additions at 0 and
        // 1 and a removal at 3 all go.
        dropped[i] = dropped[*later] = any = true;
    }
    return any ? without(batch, dropped) : batch;
}

// Entries that `compare` (and the version pair) makes duplicates share this key; none for an
// entry that nothing duplicates.
std::optional<std::string> duplicateKey(const TimelineEntry& entry, const TimelineHandlerTable& handlers)
{
    const auto type = TimelineEntryFields::type(entry);
    // An upload and a revert of one document share a key that leaves out the type, so the later
    // supersedes the earlier: with an upload of D at 0 and a revert at 2, only 2 stays.
    if (type == kTimelineTypeDocumentNewVersionUploaded || type == kTimelineTypeDocumentReverted) {
        auto document = TimelineEntryFields::detail(entry, "document-id");
        if (!document)
            return std::nullopt;
        return std::string("version\x1f") + *document;
    }
    auto handlerClass = handlers.find(type);
    if (handlerClass == handlers.end())
        return std::nullopt;
    auto entity = handlerClass->second.entityIDForEntry(entry);
    if (!entity)
        return std::nullopt;
    // The separator keeps the borders between the parts visible: joined directly, "ab" with "c"
    // and "a" with "bc" would give the same key.
    std::string key = type + "\x1f" + *entity;
    if (handlerClass->second.comparesCollection) {
        auto collection = TimelineEntryFields::detail(entry, "collection");
        if (!collection)
            return std::nullopt;
        key += "\x1f" + *collection;
    }
    return key;
}

std::optional<std::string> entityID(const TimelineEntry& entry, const TimelineHandlerTable& handlers)
{
    auto handlerClass = handlers.find(TimelineEntryFields::type(entry));
    if (handlerClass == handlers.end())
        return std::nullopt;
    return handlerClass->second.entityIDForEntry(entry);
}

bool endsWithDeleted(const std::string& type) { return type.ends_with("deleted"); }

// A type whose entry removes its entity; a version deletion removes only a version.
bool deletesEntity(const std::string& type)
{
    return endsWithDeleted(type) && type != kTimelineTypeDocumentVersionDeleted;
}

}  // namespace

// The default passes the batch through; TPDocumentConflictsDetection, which overrides nothing,
// runs exactly this.
TimelineBatch TimelinePreprocessorAbstract::process(const TimelineBatch& batch, const TimelineHandlerTable&) const
{
    return batch;
}

TimelineBatch TPDocumentAddedThenRemovedFromCollection::process(const TimelineBatch& batch, const TimelineHandlerTable&) const
{
    return dropAddedThenRemoved(batch, kTimelineTypeDocumentAddedToCollection, kTimelineTypeDocumentRemovedFromCollection,
                                "collection", "TPDocumentAddedThenRemovedFromCollection: found added+removed to collection pair");
}

TimelineBatch TPDocumentAddedThenRemovedFromFolder::process(const TimelineBatch& batch, const TimelineHandlerTable&) const
{
    return dropAddedThenRemoved(batch, kTimelineTypeDocumentAddedToFolder, kTimelineTypeDocumentRemovedFromFolder, "folder",
                                "TPDocumentAddedThenRemovedFromFolder: found added+removed to folder pair");
}

TimelineBatch TPDuplicateEntries::process(const TimelineBatch& batch, const TimelineHandlerTable& handlers) const
{
    if (batch.size() < 2)
        return batch;
    std::vector<bool> dropped(batch.size(), false);
    std::set<std::string> newer;
    bool any = false;
    // Walks from newest to oldest, so the first entry seen with a key is the one to keep. The
    // decrement sits in the condition because the index is unsigned: three entries are visited as
    // 2, 1, 0, and no wrapped index is ever used.
    for (std::size_t i = batch.size(); i-- > 0;) {
        auto key = duplicateKey(batch[i], handlers);
        if (!key)
            continue;
        if (!newer.insert(*key).second)
            dropped[i] = any = true;
    }
    return any ? without(batch, dropped) : batch;
}

TimelineBatch TPDeletedEntities::process(const TimelineBatch& batch, const TimelineHandlerTable& handlers) const
{
    std::map<std::string, std::size_t> lastDeletion;
    // A later deletion overwrites an earlier one, so the map ends with the last position, which
    // the restore check compares against.
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (deletesEntity(TimelineEntryFields::type(batch[i])))
            if (auto entity = entityID(batch[i], handlers))
                lastDeletion[*entity] = i;
    if (lastDeletion.empty())
        return batch;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (TimelineEntryFields::type(batch[i]) != kTimelineTypeDocumentRestoredFromTrash)
            continue;
        auto entity = entityID(batch[i], handlers);
        // Only a restore after the last deletion revives the entity. A deletion at 2 and a restore
        // at 5 erase the mark; with another deletion at 7 the mark is 7, so the restore at 5 comes
        // too early and the entity still counts as deleted.
        if (auto deletion = entity ? lastDeletion.find(*entity) : lastDeletion.end();
            deletion != lastDeletion.end() && deletion->second < i)
            lastDeletion.erase(deletion);
    }
    std::vector<bool> dropped(batch.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // This wider test also keeps version deletions, even when their document is deleted in the
        // same batch.
        if (endsWithDeleted(TimelineEntryFields::type(batch[i])))
            continue;
        auto entity = entityID(batch[i], handlers);
        // Position plays no part here: an entry about a deleted entity goes whether it stands
        // before or after the deletion.
        if (entity && lastDeletion.contains(*entity))
            dropped[i] = any = true;
    }
    return any ? without(batch, dropped) : batch;
}

TimelineBatch TPDocumentAddedToCollectionAndFolder::process(const TimelineBatch& batch, const TimelineHandlerTable&) const
{
    // Collected over the whole batch first, so it does not matter which of the two additions came
    // earlier.
    std::set<Fields> inFolders;
    for (const auto& entry : batch) {
        if (TimelineEntryFields::type(entry) != kTimelineTypeDocumentAddedToFolder)
            continue;
        auto collection = TimelineEntryFields::detail(entry, "collection");
        auto document = TimelineEntryFields::detail(entry, "document-id");
        if (collection && document)
            inFolders.insert({*collection, *document});
    }
    if (inFolders.empty())
        return batch;
    std::vector<bool> dropped(batch.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (TimelineEntryFields::type(batch[i]) != kTimelineTypeDocumentAddedToCollection)
            continue;
        auto collection = TimelineEntryFields::detail(batch[i], "collection");
        auto document = TimelineEntryFields::detail(batch[i], "document-id");
        if (collection && document && inFolders.contains({*collection, *document}))
            dropped[i] = any = true;
    }
    return any ? without(batch, dropped) : batch;
}

TimelineBatch TPFolderMoved::process(const TimelineBatch& batch, const TimelineHandlerTable&) const
{
    std::set<std::string> targets;
    std::set<std::string> sources;
    for (const auto& entry : batch) {
        if (TimelineEntryFields::type(entry) != kTimelineTypeFolderMoved)
            continue;
        auto collection = TimelineEntryFields::detail(entry, "collection");
        auto previous = TimelineEntryFields::detail(entry, "previous-collection");
        // A move within one collection takes nothing from one collection to another. Two missing
        // values also compare equal and are skipped here.
        if (collection == previous)
            continue;
        if (collection)
            targets.insert(*collection);
        if (previous)
            sources.insert(*previous);
    }
    if (targets.empty() && sources.empty())
        return batch;
    std::vector<bool> dropped(batch.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto type = TimelineEntryFields::type(batch[i]);
        auto collection = TimelineEntryFields::detail(batch[i], "collection");
        if (!collection)
            continue;
        // For a move from A to B, additions to B and removals from A go; additions to A and
        // removals from B stay.
        if ((type == kTimelineTypeDocumentAddedToCollection && targets.contains(*collection)) ||
            (type == kTimelineTypeDocumentRemovedFromCollection && sources.contains(*collection)))
            dropped[i] = any = true;
    }
    return any ? without(batch, dropped) : batch;
}

TimelineBatch TPCollectionDeletedFirst::process(const TimelineBatch& batch, const TimelineHandlerTable&) const
{
    auto removesContent = [](const std::string& type) {
        return type == kTimelineTypeDocumentDeleted || type == kTimelineTypeFolderDeleted ||
               type == kTimelineTypeDocumentRemovedFromCollection || type == kTimelineTypeDocumentRemovedFromFolder;
    };
    TimelineBatch result = batch;
    bool any = false;
    for (std::size_t i = 0; i < result.size(); ++i) {
        if (TimelineEntryFields::type(result[i]) != kTimelineTypeCollectionDeleted)
            continue;
        std::size_t first = i;
        // Steps back over the unbroken run of content removals just before the deletion; any other
        // type ends the run, an earlier collection deletion included.
        while (first > 0 && removesContent(TimelineEntryFields::type(result[first - 1])))
            --first;
        if (first == i)
            continue;
        // Moves the entry at i to `first` and shifts the run back by one in its own order:
        // document, folder, collection becomes collection, document, folder. Positions after i are
        // untouched, so the scan can go on from there.
        std::rotate(result.begin() + static_cast<std::ptrdiff_t>(first), result.begin() + static_cast<std::ptrdiff_t>(i),
                    result.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        any = true;
    }
    if (any)
        QV_LOG_INFO(kLogContextTimeline, "TPCollectionDeletedFirst: a collection's deletion goes before the deletions of its content");
    return result;
}

TimelineBatch TPDocumentCloudViewExtension::process(const TimelineBatch& batch, const TimelineHandlerTable&) const
{
    std::vector<bool> dropped(batch.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!TimelineEntryFields::type(batch[i]).starts_with("document-"))
            continue;
        auto filename = TimelineEntryFields::detail(batch[i], "filename");
        if (filename && PathUtil::hasCloudExtension(*filename)) {
            QV_LOG_INFO(kLogContextTimeline, "Ignoring timeline entry with cloudview extension: {}", TimelineEntryFields::id(batch[i]));
            dropped[i] = any = true;
        }
    }
    return any ? without(batch, dropped) : batch;
}

// The order carries meaning. A document added to a collection, then added to a folder in it and
// removed from that folder keeps its collection addition, because the folder pair is gone before
// TPDocumentAddedToCollectionAndFolder looks for a covering addition. TPCollectionDeletedFirst
// comes last, when dropped entries no longer interrupt the run it steps over: a rename of a
// deleted document between two deletions would end that run.
TimelinePreprocessor::TimelinePreprocessor()
{
    preprocessors_.push_back(std::make_unique<TPDocumentAddedThenRemovedFromCollection>());
    preprocessors_.push_back(std::make_unique<TPDocumentAddedThenRemovedFromFolder>());
    preprocessors_.push_back(std::make_unique<TPDuplicateEntries>());
    preprocessors_.push_back(std::make_unique<TPDeletedEntities>());
    preprocessors_.push_back(std::make_unique<TPDocumentAddedToCollectionAndFolder>());
    preprocessors_.push_back(std::make_unique<TPFolderMoved>());
    preprocessors_.push_back(std::make_unique<TPDocumentConflictsDetection>());
    preprocessors_.push_back(std::make_unique<TPDocumentCloudViewExtension>());
    preprocessors_.push_back(std::make_unique<TPCollectionDeletedFirst>());
}

TimelinePreprocessor::~TimelinePreprocessor() = default;

TimelineBatch TimelinePreprocessor::process(const TimelineBatch& batch, const TimelineHandlerTable& handlers) const
{
    TimelineBatch result = batch;
    for (const auto& step : preprocessors_)
        result = step->process(result, handlers);
    return result;
}

}  // namespace quorvia
