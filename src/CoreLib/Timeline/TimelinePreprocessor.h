#pragma once

#include "CoreLib/Timeline/TimelineHandler.h"

#include <memory>
#include <vector>

namespace quorvia {

// One step of the chain: it returns a subsequence of the batch, never changing, adding or
// reordering entries, and keeps no state between batches.
class TimelinePreprocessorAbstract {
public:
    virtual ~TimelinePreprocessorAbstract() = default;
    virtual TimelineBatch process(const TimelineBatch& batch, const TimelineHandlerTable& handlers) const;
};

// An addition of a document to a collection that a later removal from it cancels: both go.
class TPDocumentAddedThenRemovedFromCollection : public TimelinePreprocessorAbstract {
public:
    TimelineBatch process(const TimelineBatch& batch, const TimelineHandlerTable& handlers) const override;
};

// The same for a folder.
class TPDocumentAddedThenRemovedFromFolder : public TimelinePreprocessorAbstract {
public:
    TimelineBatch process(const TimelineBatch& batch, const TimelineHandlerTable& handlers) const override;
};

// Of every group of duplicates (the handler class's `compare`, or a new version and a revert
// of one document) only the newest stays, at its own position.
class TPDuplicateEntries : public TimelinePreprocessorAbstract {
public:
    TimelineBatch process(const TimelineBatch& batch, const TimelineHandlerTable& handlers) const override;
};

// Entries about an entity that the batch deletes go; the deletions stay. A version deletion
// deletes no entity, and a document restored from the trash after its last deletion in the
// batch is not deleted: its entries stay.
class TPDeletedEntities : public TimelinePreprocessorAbstract {
public:
    TimelineBatch process(const TimelineBatch& batch, const TimelineHandlerTable& handlers) const override;
};

// An addition to a collection that an addition to one of its folders covers.
class TPDocumentAddedToCollectionAndFolder : public TimelinePreprocessorAbstract {
public:
    TimelineBatch process(const TimelineBatch& batch, const TimelineHandlerTable& handlers) const override;
};

// A folder moved to another collection: the batch's additions to the target collection and
// removals from the source collection go (its handler and the fetches bring the documents).
class TPFolderMoved : public TimelinePreprocessorAbstract {
public:
    TimelineBatch process(const TimelineBatch& batch, const TimelineHandlerTable& handlers) const override;
};

// Passes the batch through; conflicts are found by the version handlers.
class TPDocumentConflictsDetection : public TimelinePreprocessorAbstract {};

// An erased collection arrives as the deletions of its documents and folders followed by its
// own: the collection's entry is handled first, so that what it held leaves as one removal (and
// unsent bytes in it are kept once, for the whole collection).
class TPCollectionDeletedFirst : public TimelinePreprocessorAbstract {
public:
    TimelineBatch process(const TimelineBatch& batch, const TimelineHandlerTable& handlers) const override;
};

// Document entries about placeholder names of the cloud view.
class TPDocumentCloudViewExtension : public TimelinePreprocessorAbstract {
public:
    TimelineBatch process(const TimelineBatch& batch, const TimelineHandlerTable& handlers) const override;
};

// The chain of the eight steps, in their fixed order.
class TimelinePreprocessor {
public:
    TimelinePreprocessor();
    ~TimelinePreprocessor();

    TimelineBatch process(const TimelineBatch& batch, const TimelineHandlerTable& handlers) const;

private:
    std::vector<std::unique_ptr<TimelinePreprocessorAbstract>> preprocessors_;
};

}  // namespace quorvia
