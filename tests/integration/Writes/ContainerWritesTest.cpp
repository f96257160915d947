/*
 * Drives folder and collection creations, renames and moves through the provider and compares
 * three results: the requests the server received, the server's records and the local database
 * records. A test first saves a local record with a provisional identifier, then queues operations
 * on it by object ID and runs the queue until they finish. Successful creations replace the
 * provisional identifier with the server's, and operations queued behind them have to send that
 * new one. Failures are judged by what stays local, by the notices shown and by how often an
 * operation reports, which is once even when it fails or waits.
 */
#include "WritesFixture.h"

#include "CoreLib/DataProvider/Containers/DPFolderCreate.h"

namespace quorvia::test {
namespace {

// The helpers save a record that exists only locally, marked by an identifier starting with
// "new_". They send nothing, so a test must still ask the provider for the creation.
class ContainerWritesTest : public WritesFixture {
protected:
    std::shared_ptr<DBCollection> newCollection(const std::string& name)
    {
        // The identifier depends on the name alone: "Clients" gives "new_0c7d1f52Clients". Two
        // live records of one name in a test would share it.
        auto record = collection("new_" + std::string("0c7d1f52-1b2c-4d3e-8f90-a1b2c3d4e5f6").substr(0, 8) + name, name);
        dao->save();
        return record;
    }
    std::shared_ptr<DBFolder> newFolder(const std::string& name, const std::shared_ptr<DBIFolder>& parent)
    {
        // Here too the name alone makes the identifier, so a loop that reuses a name has to delete
        // the record before its next pass.
        auto record = folder("new_" + name + "-5e6f-4a7b-8c9d-0e1f2a3b4c5d", name, parent);
        dao->save();
        return record;
    }
};

TEST_F(ContainerWritesTest, NewTreeGetsServerIdentifiersInOrderAndQueuedRenamesUseThem)
{
    auto collectionRecord = newCollection("Clients");
    auto top = newFolder("Acme", collectionRecord);
    auto child = newFolder("Invoices", top);
    // Copied now because entityID() changes once the creation succeeds. The folder creations below
    // are queued with these local parents and must translate them when they send.
    const std::string localCollectionID = collectionRecord->entityID();
    const std::string localTopID = top->entityID();

    auto createCollection = provider->createCollection("Clients", collectionRecord->objectID());
    auto createTop = provider->createFolder(top->objectID(), "Acme", false, localCollectionID);
    auto createChild = provider->createFolder(child->objectID(), "Invoices", true, localTopID);
    // The record is renamed after its creation was asked for, yet the POST is expected to carry
    // "Clients", the name passed to the call. The new name travels in a PUT of its own.
    collectionRecord->setName("Customers");
    collectionRecord->setFilename("Customers");
    auto renameCollection = provider->renameCollection(collectionRecord->objectID(), "Customers", "Clients", "Clients");
    child->setFilename("Bills");
    auto renameChild = provider->renameFolder(child->objectID(), "Invoices", "Bills");
    // The same creation asked again while queued is the queued operation.
    EXPECT_EQ(provider->createFolder(top->objectID(), "Acme", false, localCollectionID), createTop);
    ASSERT_TRUE(finishAll());

    const std::string collectionID = collectionRecord->entityID();
    const std::string topID = top->entityID();
    const std::string childID = child->entityID();
    for (const auto& id : {collectionID, topID, childID}) {
        EXPECT_FALSE(id.starts_with("new_")) << id;
        EXPECT_FALSE(id.empty());
    }
    EXPECT_EQ(serverRecord("collection/" + collectionID)["name"], "Customers");
    EXPECT_EQ(serverRecord("folder/" + topID)["collection"], collectionID);
    EXPECT_EQ(serverRecord("folder/" + childID)["parent"], topID);
    EXPECT_EQ(serverRecord("folder/" + childID)["name"], "Bills");

    const auto sent = requests();
    // Gives a request's position in the sent list. A missing line fails the test but still returns
    // the list's size, so the order checks after it can fail as well.
    auto at = [&](const std::string& line) {
        auto found = std::find(sent.begin(), sent.end(), line);
        EXPECT_NE(found, sent.end()) << line;
        return found - sent.begin();
    };
    const auto postCollection = at("POST /api/collections {\"name\":\"Clients\"}");
    const auto postTop = at("POST /api/folders {\"collection\":\"" + collectionID + "\",\"name\":\"Acme\",\"parent\":\"none\"}");
    const auto postChild = at("POST /api/folders {\"name\":\"Invoices\",\"parent\":\"" + topID + "\"}");
    const auto putCollection = at("PUT /api/collection/" + collectionID + " {\"name\":\"Customers\"}");
    const auto putChild = at("PUT /api/folder/" + childID + " {\"name\":\"Bills\"}");
    // Five different lines were found above, so a size of five also proves that none was sent
    // twice and nothing else went out.
    EXPECT_EQ(sent.size(), 5u);
    // A parent must exist before its child, and an item before its rename. The collection's rename
    // is tied only to its own creation; it may fall before or after the folder requests.
    EXPECT_LT(postCollection, postTop);
    EXPECT_LT(postTop, postChild);
    EXPECT_LT(postChild, putChild);
    EXPECT_LT(postCollection, putCollection);
    EXPECT_TRUE(recorder->contains("timeline.startObserving " + tenant->entityID()));
    EXPECT_EQ(postedCount(kCreateFolderSuccessNotification), 2);
    EXPECT_EQ(postedCount(kCreateCollectionSuccessNotification), 1);
    for (const auto& operation : {createCollection, createTop, createChild, renameCollection, renameChild})
        EXPECT_EQ(reportsFor(operation), 1);
    EXPECT_TRUE(noticesShown().empty());
}

TEST_F(ContainerWritesTest, FolderMovesSendTheParentOrTheCollectionTopLevel)
{
    struct Row {
        std::string name;
        std::function<std::shared_ptr<DPAbstract>()> move;
        std::string body;
        std::string parent;
        std::string collection;
    };
    // The rows build on each other: the second moves f2 out of f1, where the first one put it. A
    // move names either a target folder or a target collection and leaves the other empty.
    const std::vector<Row> rows = {
        {"into a folder of the same collection",
         [&] {
             f2->setParent(f1);
             return provider->moveFolder(f2->objectID(), c1->objectID(), f1->objectID(), std::nullopt);
         },
         "{\"parent\":\"f1\"}", "f1", "c1"},
        {"to the top level of another collection",
         [&] {
             f2->setParent(c2);
             return provider->moveFolder(f2->objectID(), f1->objectID(), std::nullopt, c2->objectID());
         },
         "{\"collection\":\"c2\",\"parent\":\"none\"}", "none", "c2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Moves the start of the journal forward so that requests() returns this row's single PUT
        // and not those of earlier rows.
        journalStart = lastRequest();
        dao->save();
        ASSERT_TRUE(finish(row.move()));
        EXPECT_EQ(requests(), std::vector<std::string>{"PUT /api/folder/f2 " + row.body});
        const auto record = serverRecord("folder/f2");
        EXPECT_EQ(record["parent"], row.parent);
        EXPECT_EQ(record["collection"], row.collection);
    }
    EXPECT_TRUE(noticesShown().empty());
}

TEST_F(ContainerWritesTest, AMoveIntoAFolderJustMadeWaitsForItsCreation)
{
    auto target = newFolder("Incoming", c1);
    auto create = provider->createFolder(target->objectID(), "Incoming", false, "c1");
    f2->setParent(target);
    dao->save();
    // The target still has its local identifier when the move is queued. The PUT must carry the
    // one the server assigned, hence the comparison with entityID() read after the queue has
    // finished.
    auto move = provider->moveFolder(f2->objectID(), c1->objectID(), target->objectID(), std::nullopt);
    ASSERT_TRUE(finishAll());
    EXPECT_EQ(requests().back(), "PUT /api/folder/f2 {\"parent\":\"" + target->entityID() + "\"}");
    EXPECT_EQ(serverRecord("folder/f2")["parent"], target->entityID());
}

TEST_F(ContainerWritesTest, FolderMoveAnswered404IsLeftToTheTimeline)
{
    refuse("PUT", "folder/f2", 404);
    f2->setParent(f1);
    dao->save();
    ASSERT_TRUE(finish(provider->moveFolder(f2->objectID(), c1->objectID(), f1->objectID(), std::nullopt)));
    // A 404 does not undo the move locally: f2 stays below f1 and the user sees no notice.
    EXPECT_EQ(f2->parent(), f1);
    EXPECT_TRUE(noticesShown().empty());
}

TEST_F(ContainerWritesTest, RefusedCreationsKeepTheLocalRecord)
{
    struct Row {
        std::string name;
        std::string faultPath;
        int status;
        std::string body;
        bool collection;
        int notices;
        int failedMarks;
    };
    // A 201 whose identifier contains path separators counts as a failed creation, just like an
    // error status. Folders also post a fail notification, collections show just the notice.
    const std::vector<Row> rows = {
        {"collection refused", "collections", 500, "{}", true, 1, 0},
        {"folder refused", "folders", 403, "{}", false, 1, 1},
        {"collection answered with an unsafe identifier", "collections", 201, "{\"id\":\"../../etc\"}", true, 1, 0},
        {"folder answered with an unsafe identifier", "folders", 201, "{\"id\":\"a/b\"}", false, 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        notices.clear();
        posted.clear();
        refuse("POST", row.faultPath, row.status, row.body);
        // The cast gives both branches of the conditional one type; a collection pointer and a
        // folder pointer would not combine by themselves.
        std::shared_ptr<DBNode> record = row.collection ? std::shared_ptr<DBNode>(newCollection("Refused")) : newFolder("Refused", c1);
        const std::string localID = record->entityID();
        auto operation = row.collection ? provider->createCollection("Refused", record->objectID())
                                        : provider->createFolder(record->objectID(), "Refused", false, "c1");
        ASSERT_TRUE(finish(operation));
        // The local identifier must survive, which for the 201 rows shows that the rejected
        // identifier was not stored.
        EXPECT_EQ(record->entityID(), localID);
        EXPECT_EQ(static_cast<int>(noticesShown().size()), row.notices);
        EXPECT_EQ(postedCount(kCreateFolderFailNotification), row.failedMarks);
        if (!row.collection) {
            EXPECT_EQ(record->currentSyncStatus(), CurrentSyncStatusTransferFailed);
        }
        EXPECT_EQ(reportsFor(operation), 1);
        // Rows two and four both use "new_Refused-5e6f-4a7b-8c9d-0e1f2a3b4c5d", so this record has
        // to go before the next folder row.
        dao->iFolder().deleteObject(record, false);
        dao->save();
    }
}

TEST_F(ContainerWritesTest, AlreadyExistingFolderWaitsSilentlyForTheTimelineWithABound)
{
    struct Row {
        std::string name;
        bool signalled;
        double finishedBefore;
    };
    for (const Row& row : {Row{"signalled by the timeline", true, 10}, Row{"no signal: the wait ends", false, 61}}) {
        SCOPED_TRACE(row.name);
        notices.clear();
        posted.clear();
        auto twin = newFolder("Plans", c1);  // the server already has "Plans" in c1
        auto operation = std::dynamic_pointer_cast<DPFolderCreate>(provider->createFolder(twin->objectID(), "Plans", false, "c1"));
        // Taken before the request goes out, so the measured time covers the request and the wait.
        // It can therefore be checked against the wait limit from below and against the row's
        // bound from above.
        const double began = mainQueue->now();
        ASSERT_TRUE(mainQueue->runUntil([&] { return operation->isWaitingForTimeline(); }, 30));
        // The condition is never true, so this just runs the queue for 0.2 seconds, to show that
        // the operation stays waiting and does not finish by itself.
        mainQueue->runUntil([] { return false; }, 0.2);
        EXPECT_FALSE(operation->isFinished());
        EXPECT_EQ(reportsFor(operation), 1);  // the command leaves the queue already
        if (row.signalled)
            operation->signalContentIsAssignedFromNotSyncedToSyncedFolder();
        ASSERT_TRUE(finish(operation, 120));
        EXPECT_LT(mainQueue->now() - began, row.finishedBefore);
        if (!row.signalled) {
            EXPECT_GE(mainQueue->now() - began, DPFolderCreate::kAlreadyExistsWaitLimit);
        }
        // A name that already exists is not a failure to the user: no notice, no notification, and
        // the twin keeps its local identifier even when the wait runs out.
        EXPECT_TRUE(noticesShown().empty());
        EXPECT_TRUE(posted.empty());
        EXPECT_TRUE(twin->entityID().starts_with("new_"));
        // Still one: finishing must not report again after the report made when the wait began.
        EXPECT_EQ(reportsFor(operation), 1);
        dao->folder().deleteObject(twin, false);
        dao->save();
    }
}

TEST_F(ContainerWritesTest, FolderCreationWhoseRecordIsGoneReportsAndSendsNothing)
{
    auto gone = newFolder("Gone", c1);
    // The object ID is copied while the record exists. The deletion is saved before the creation
    // is asked for, so the operation finds no record, shows one notice and still reports, which
    // lets the queue go on.
    const ObjectID mid = gone->objectID();
    dao->folder().deleteObject(gone, false);
    dao->save();
    auto operation = provider->createFolder(mid, "Gone", false, "c1");
    ASSERT_TRUE(finish(operation));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(reportsFor(operation), 1);
    EXPECT_EQ(noticesShown().size(), 1u);
}

}  // namespace
}  // namespace quorvia::test
