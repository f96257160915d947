#pragma once

#include "CoreLib/Timeline/TimelineHandler.h"

namespace quorvia {

// The document events keep their place in the table (the server is asked for them and the
// preprocessors compare them); until documents are handled, each ends at once.
class THDocumentAddedToCollection : public THDocument {
public:
    void handleTimelineEntry() override { done(); }
};

class THDocumentRemovedFromCollection : public THDocument {
public:
    void handleTimelineEntry() override { done(); }
};

class THDocumentAddedToFolder : public THDocument {
public:
    void handleTimelineEntry() override { done(); }
};

class THDocumentMovedToFolder : public THDocument {
public:
    void handleTimelineEntry() override { done(); }
};

class THDocumentRemovedFromFolder : public THDocument {
public:
    void handleTimelineEntry() override { done(); }
};

class THDocumentNewVersionUploaded : public THDocumentVersionIncremented {
public:
    void handleTimelineEntry() override { done(); }
};

class THDocumentVersionDeleted : public THDocument {
public:
    void handleTimelineEntry() override { done(); }
};

class THDocumentReverted : public THDocumentVersionIncremented {
public:
    void handleTimelineEntry() override { done(); }
};

class THDocumentRenamed : public THDocument {
public:
    void handleTimelineEntry() override { done(); }
};

class THDocumentDeleted : public THDocument {
public:
    void handleTimelineEntry() override { done(); }
};

class THDocumentRestoredFromTrash : public THDocument {
public:
    void handleTimelineEntry() override { done(); }
};

class THDocumentLockAdded : public THDocument {
public:
    void handleTimelineEntry() override { done(); }
};

class THDocumentLockRemoved : public THDocument {
public:
    void handleTimelineEntry() override { done(); }
};

class THDocumentOwnershipChanged : public THDocument {
public:
    void handleTimelineEntry() override { done(); }
};

}  // namespace quorvia
