/*
 * Erases collections and folders with their contents and checks that the local records end up
 * matching what the server kept. A container leaves the mirror when the server erased it
 * completely or does not know it. If something inside was kept, the container and the path to the
 * kept item stay, and the user is told. The last test looks at operations still waiting: which
 * ones are merged and which must run first.
 */
#include "WritesFixture.h"

#include "CoreLib/Persistence/DBDocument.h"

namespace quorvia::test {
namespace {

using EraseTest = WritesFixture;

// With only-owned-documents set, the server keeps d3, so f2 and c1 must stay to hold it, while f1
// and the other documents go.
TEST_F(EraseTest, OnlyOwnedDocumentsKeepsBobsDocumentWithItsFolder)
{
    // Both documents get a disk version, so the data checks below compare the erased d4 with the
    // kept d3 on equal terms.
    d3->document()->setDiskVersion(1);
    d4->document()->setDiskVersion(1);
    c1->setMarkedForDeletion(true);
    dao->save();
    auto erase = provider->eraseCollection("c1", true);
    ASSERT_TRUE(finish(erase));

    EXPECT_EQ(requests(), std::vector<std::string>{
                              "POST /api/collection/c1 {\"action\":\"erase\",\"params\":{\"only-owned-documents\":true}}"});
    // What the server kept stays; the rest leaves the mirror.
    EXPECT_NE(dao->collection().findByID("c1"), nullptr);
    // The drive had hidden the collection; since it survives, the mark must be cleared or d3 would
    // stay out of sight.
    EXPECT_FALSE(c1->markedForDeletion());
    EXPECT_NE(dao->folder().findByID("f2"), nullptr);
    EXPECT_NE(dao->file().findByID("p-d3"), nullptr);
    for (const char* gone : {"p-d1", "p-d2", "p-d4"})
        EXPECT_EQ(dao->file().findByID(gone), nullptr) << gone;
    EXPECT_EQ(dao->folder().findByID("f1"), nullptr);
    EXPECT_EQ(dao->document().findByID("d4"), nullptr);  // its content was local only
    EXPECT_TRUE(recorder->contains("sync.deleteDocumentsData d4"));
    EXPECT_FALSE(recorder->contains("sync.deleteDocumentsData d3"));
    EXPECT_TRUE(recorder->contains("workspace.refreshTenantPath " + tenant->entityID()));
    EXPECT_EQ(noticesShown(), std::vector<std::string>{
                                  "\"Projects\" could not be deleted completely. Items you are not allowed to delete were kept."});
    EXPECT_EQ(reportsFor(erase), 1);
    EXPECT_FALSE(serverRecord("document/d3").is_null());
    EXPECT_TRUE(serverRecord("document/d4").is_null());
}

// An erase that leaves nothing behind removes the container without a notice. A 404 counts as
// complete too: f9 exists locally but was never on the server.
TEST_F(EraseTest, CompleteEraseRemovesTheContainerAndEchoesCopiesElsewhere)
{
    auto elsewhere = file("p2-d1", "plan.txt", c2, "d1");  // d1 is filed in c2 too
    dao->save();
    struct Row {
        std::string name;
        std::function<std::shared_ptr<DPAbstract>()> erase;
        std::string container;
    };
    const std::vector<Row> rows = {
        {"folder erased completely", [&] { return provider->eraseFolder("f1", false); }, "f1"},
        {"folder unknown to the server (404)", [&] {
             // The folder is created when the row runs, not when the table is built.
             folder("f9", "Ghost", c1);
             dao->save();
             return provider->eraseFolder("f9", true);
         }, "f9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(finish(row.erase()));
        EXPECT_EQ(dao->folder().findByID(row.container), nullptr);
    }
    // The erased document's copy in c2 is removed through the drive as an echo.
    EXPECT_TRUE(elsewhere->timelineDeleted());
    EXPECT_TRUE(recorder->contains("sync.deleteDocumentsData d1"));
    EXPECT_TRUE(noticesShown().empty());
}

// An erase waits for a move that is still pending, even one between other containers: the move
// concerns c1 and f1, the erase c2. Asking again for the same collection with the same flag
// returns the waiting operation, while a different only-owned flag asks for something else and
// gets its own.
TEST_F(EraseTest, MergingAndWaitingForMoves)
{
    d2->setParent(f1);
    dao->save();
    auto move = provider->moveFile(d2->objectID(), c1->objectID(), f1->objectID());
    auto first = provider->eraseCollection("c2", false);
    EXPECT_EQ(provider->eraseCollection("c2", false), first);
    EXPECT_NE(provider->eraseCollection("c2", true), first);
    auto folderErase = provider->eraseFolder("f3", true);
    EXPECT_NE(provider->eraseFolder("f3", true), folderErase);
    const auto dependencies = first->dependencies();
    EXPECT_NE(std::find(dependencies.begin(), dependencies.end(), move), dependencies.end());
    // Asked before anything is run to its end, while the erases are still pending.
    EXPECT_TRUE(provider->hasOngoingDeleteAction());
    ASSERT_TRUE(finishAll());
    EXPECT_EQ(dao->collection().findByID("c2"), nullptr);
}

}  // namespace
}  // namespace quorvia::test
