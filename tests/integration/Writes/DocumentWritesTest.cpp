/*
 * Runs document moves, unshares, deletes and renames through the provider against a test server
 * and compares what is left on both sides. Most tests first change the local records as the drive
 * would and save them, then start the operation with the old and new state passed as arguments,
 * and wait for it with finish. After that they look at the requests the server received, the
 * records behind dao, and the notices shown. Answers other than the server's own are set up with
 * refuse before the request goes out. Tables run their rows against one shared state, so a row
 * starts from what the row before it left.
 */
#include "WritesFixture.h"

#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/DataProvider/Document/OwnVersions.h"
#include "CoreLib/DataProvider/Documents/DPDocumentRename.h"
#include "CoreLib/Persistence/DBDocument.h"

#include <filesystem>
#include <fstream>

namespace quorvia::test {
namespace {

class DocumentWritesTest : public WritesFixture {
protected:
    // The service's folders and collections of a document, "c1,f2" sorted.
    std::string placementsOnServer(const std::string& documentID)
    {
        // Both lists are asked for in one request, because a document can sit in a collection and
        // in one of its folders at the same time.
        auto document = serverRecord("document/" + documentID + "?includes=collections,folders");
        // "(gone)" means the server has no such document. A document that exists but is filed
        // nowhere gives an empty string instead, and the unshare and delete tests depend on that
        // difference.
        if (document.is_null())
            return "(gone)";
        std::vector<std::string> all;
        for (const auto& id : document["collections"]["visible"])
            all.push_back(id.get<std::string>());
        for (const auto& id : document["folders"])
            all.push_back(id.get<std::string>());
        // Sorting makes the result independent of the order the server lists them in: f2 and c1
        // become "c1,f2".
        std::sort(all.begin(), all.end());
        std::string joined;
        for (const auto& id : all)
            joined += (joined.empty() ? "" : ",") + id;
        return joined;
    }
};

// A move is an add at the destination followed by a removal at the source, so a failure between
// the two leaves the document filed twice rather than nowhere. Within one collection the removal
// carries remove-from-collection false, which keeps the document in c1. Moving up to the
// collection's own top level needs no add, since the document is already in that collection.
// Leaving a collection is one removal on the collection itself, even when the file sat in a
// folder: d3 leaves f2 and c1 with a single request and ends at "c2,f3".
TEST_F(DocumentWritesTest, TheFourMoveSequences)
{
    struct Row {
        std::string name;
        std::shared_ptr<DBFile> file;
        std::shared_ptr<DBIFolder> source;
        std::shared_ptr<DBIFolder> destination;
        std::vector<std::string> requests;
        std::string placements;
    };
    const std::vector<Row> rows = {
        {"between two folders of one collection", d1, f1, f2,
         {"POST /api/folder/f2 {\"action\":\"add-documents\",\"params\":{\"documents\":[\"d1\"]}}",
          "POST /api/folder/f1 {\"action\":\"remove-documents\",\"params\":{\"documents\":[\"d1\"],\"remove-from-collection\":false}}"},
         "c1,f2"},
        {"from a folder to its collection's top level", d4, f2, c1,
         {"POST /api/folder/f2 {\"action\":\"remove-documents\",\"params\":{\"documents\":[\"d4\"],\"remove-from-collection\":false}}"},
         "c1"},
        {"into a folder of another collection", d3, f2, f3,
         {"POST /api/folder/f3 {\"action\":\"add-documents\",\"params\":{\"documents\":[\"d3\"]}}",
          "POST /api/collection/c1 {\"action\":\"remove-documents\",\"params\":{\"documents\":[\"d3\"]}}"},
         "c2,f3"},
        {"to the top level of another collection", d2, c1, c2,
         {"POST /api/collection/c2 {\"action\":\"add-documents\",\"params\":{\"documents\":[\"d2\"]}}",
          "POST /api/collection/c1 {\"action\":\"remove-documents\",\"params\":{\"documents\":[\"d2\"]}}"},
         "c2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Moves the start of the compared requests forward, so a row is not charged with the
        // requests of the rows before it.
        journalStart = lastRequest();
        // The record already has its new parent when the move starts, so the source can no longer
        // be read from it and has to be passed to moveFile.
        row.file->setParent(row.destination);  // the drive moved it
        dao->save();
        auto move = provider->moveFile(row.file->objectID(), row.source->objectID(), row.destination->objectID());
        ASSERT_TRUE(finish(move));
        EXPECT_EQ(requests(), row.requests);
        EXPECT_EQ(placementsOnServer(row.file->document()->entityID()), row.placements);
        EXPECT_EQ(row.file->parent(), row.destination);
        EXPECT_EQ(reportsFor(move), 1);
    }
    // No row clears the notices, so this one check covers all four moves.
    EXPECT_TRUE(noticesShown().empty());
}

// The add to f3 is the first step, and its refusal must stop the removal from c1; otherwise the
// document would lose its old place without having gained a new one.
TEST_F(DocumentWritesTest, AFailedFirstStepSkipsTheSecondAndPutsTheFileBack)
{
    refuse("POST", "folder/f3", 403);
    d1->setParent(f3);
    dao->save();
    auto move = provider->moveFile(d1->objectID(), f1->objectID(), f3->objectID());
    ASSERT_TRUE(finish(move));
    EXPECT_EQ(requests().size(), 1u);  // no removal from c1
    // The old parent comes from the source ID given to moveFile, as the saved record said f3 by
    // then.
    EXPECT_EQ(d1->parent(), f1);
    EXPECT_EQ(noticesShown(), std::vector<std::string>{"The document \"plan.txt\" could not be moved."});
    EXPECT_EQ(reportsFor(move), 1);
    // Both folders are reset: the one the file is taken out of again and the one it returns to.
    EXPECT_TRUE(recorder->contains("vfs.resetIndexForPrefix /Acme/Archive/Old"));
    EXPECT_TRUE(recorder->contains("vfs.resetIndexForPrefix /Acme/Projects/Plans"));
    EXPECT_EQ(placementsOnServer("d1"), "c1,f1");
}

// Without a document there is no ID to send, so the move ends without a request. The operation
// still finishes and reports once, the notice shows "N/A" for the name, and the file stays in f2.
TEST_F(DocumentWritesTest, AMoveWithoutDocumentSendsNothing)
{
    auto local = file("p-local", "draft.txt", f1);  // never uploaded
    local->setParent(f2);
    dao->save();
    auto move = provider->moveFile(local->objectID(), f1->objectID(), f2->objectID());
    ASSERT_TRUE(finish(move));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(noticesShown(), std::vector<std::string>{"The document \"N/A\" could not be moved."});
    EXPECT_EQ(reportsFor(move), 1);
    EXPECT_EQ(local->parent(), f2);
}

// The status alone decides: 204 removes the local copy and its data, while another success status
// such as 200 leaves both in place. The 200 row has to come first, because the 204 row removes the
// record that both rows look at.
TEST_F(DocumentWritesTest, UnshareAnswered204RemovesTheCopyAnd200ChangesNothing)
{
    struct Row {
        std::string name;
        int status;
        bool copyRemoved;
    };
    for (const Row& row : {Row{"200: unexpected, nothing changes", 200, false}, Row{"204: the copy leaves the mirror", 204, true}}) {
        SCOPED_TRACE(row.name);
        // Here refuse serves to plant an unexpected success. It covers one request, so the second
        // row sends the same request and gets the server's own 204.
        if (row.status == 200)
            refuse("POST", "collection/c1", 200, "{}");
        ASSERT_TRUE(finish(provider->unshareDocument("d2", "c1")));
        EXPECT_EQ(dao->file().findByID("p-d2") == nullptr, row.copyRemoved);
        EXPECT_EQ(recorder->contains("sync.deleteDocumentsData d2"), row.copyRemoved);
    }
    // The document still exists on the server but has no placement left, hence an empty string and
    // not "(gone)".
    EXPECT_EQ(placementsOnServer("d2"), "");
}

TEST_F(DocumentWritesTest, DeletesSucceedOn204And404AndAreRevertedWhenRefused)
{
    auto unknown = file("p-d9", "ghost.txt", f1, "d9");  // the server never had d9
    dao->save();
    struct Row {
        std::string name;
        std::shared_ptr<DBFile> file;
        std::function<void()> fault;
        bool deleted;
    };
    // Row order matters, since d4 has to survive two failed attempts before the third deletes it.
    // A 200 whose failed-documents names the document counts as a failure despite its status. A
    // 404 counts as a deletion, because the document is absent from the server either way.
    const std::vector<Row> rows = {
        {"refused", d4, [&] { refuse("DELETE", "document/d4", 403); }, false},
        {"answered with failed documents", d4, [&] { refuse("DELETE", "document/d4", 200, "{\"failed-documents\":[\"d4\"]}"); }, false},
        {"deleted", d4, [] {}, true},
        {"unknown on the server (404)", unknown, [] {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The two failing rows leave a notice behind, which would break the comparison in the next
        // row.
        notices.clear();
        row.fault();
        // Both IDs are copied up front, since the lookups after a successful delete need them when
        // the records are no longer there.
        const std::string fileID = row.file->entityID();
        const std::string documentID = row.file->document()->entityID();
        row.file->setMarkedForDeletion(true);  // the drive hid it
        dao->save();
        ASSERT_TRUE(finish(provider->deleteFile(fileID, documentID)));
        if (row.deleted) {
            EXPECT_EQ(dao->file().findByID(fileID), nullptr);
            EXPECT_EQ(dao->document().findByID(documentID), nullptr);
            EXPECT_TRUE(noticesShown().empty());
        } else {
            // A failed delete takes back the mark the drive had set, so the file becomes visible
            // again.
            EXPECT_FALSE(row.file->markedForDeletion());
            EXPECT_EQ(noticesShown(), std::vector<std::string>{"The document \"mine.txt\" could not be deleted."});
        }
    }
    EXPECT_EQ(placementsOnServer("d4"), "(gone)");
}

// Two local files, p-d2 and p2-d2, stand for the same document d2. The request deletes the
// document itself, so one DELETE settles both copies. The operation removes the record it was
// started for and flags the other one, leaving that record for the drive to delete.
TEST_F(DocumentWritesTest, DeletingOneCopyRemovesTheOtherVisibleCopyAsAnEcho)
{
    auto second = file("p2-d2", "notes.txt", c2, "d2");
    d2->setMarkedForDeletion(true);
    dao->save();
    auto first = provider->deleteFile("p-d2", "d2");
    // A second delete of the same document returns the running operation, although the file ID
    // differs.
    EXPECT_EQ(provider->deleteFile("p2-d2", "d2"), first);  // one request for both copies
    ASSERT_TRUE(finish(first));
    EXPECT_EQ(dao->file().findByID("p-d2"), nullptr);
    ASSERT_NE(dao->file().findByID("p2-d2"), nullptr);  // the drive's own removal deletes it
    EXPECT_TRUE(second->timelineDeleted());
    EXPECT_EQ(requests(), std::vector<std::string>{"DELETE /api/document/d2"});
}

TEST_F(DocumentWritesTest, RenameWritesTheNewVersionAndMovesDownloadedContent)
{
    auto document = d1->document();
    document->setDiskVersion(1);
    dao->save();
    // Copied before the rename, because the new version makes dataVersionURL name a different
    // folder.
    const auto oldFolder = *document->dataVersionURL();
    std::filesystem::create_directories(oldFolder);
    std::ofstream(oldFolder / "d1") << "plan";
    d1->setFilename("plan-v2.txt");
    dao->save();
    const auto asked = OwnVersions::mark();  // a listing that leaves before the rename's answer
    auto rename = provider->renameFile(d1->objectID(), "plan.txt", "plan-v2.txt");
    ASSERT_TRUE(finish(rename));
    EXPECT_EQ(requests(), std::vector<std::string>{
                              "POST /api/document/d1 {\"action\":\"rename\",\"params\":{\"filename\":\"plan-v2.txt\"}}"});
    EXPECT_EQ(document->version(), 2);
    EXPECT_TRUE(std::filesystem::exists(*document->dataVersionURL() / "d1"));
    EXPECT_FALSE(std::filesystem::exists(oldFolder));
    EXPECT_EQ(postedCount(kDocumentRenameSuccessNotification), 1);
    // That listing tells of version 1: taken, it would point the file at the folder moved away.
    EXPECT_TRUE(OwnVersions::newerSince(tenant->entityID(), "d1", asked, 1));
}

// A listing answered before the rename reached the service takes the old name back into the
// mirror; the rename's answer puts the name it sent back on every copy. A newer rename by the
// person, waiting behind this one, keeps its name.
TEST_F(DocumentWritesTest, ARenameAnsweredAfterAListingTookTheOldNameBackPutsItsNameBack)
{
    struct Row {
        const char* name;
        const char* shownWhenAnswered;
        const char* expected;
    };
    // In the first row the shown name equals the old name, so the answer replaces "plan.txt" with
    // "plan-v2.txt". In the second row "plan-v3.txt" is neither the old name nor the one sent,
    // which marks it as a later change, and it stays.
    for (const auto& row : {Row{"the listing took the old name back", "plan.txt", "plan-v2.txt"},
                            Row{"renamed again meanwhile", "plan-v3.txt", "plan-v3.txt"}}) {
        SCOPED_TRACE(row.name);
        auto document = d1->document();
        const std::string before = document->name();
        // The expected name is part of the ID, so the two rows create distinct records for the
        // second copy.
        auto second = file(std::string("p2-d1-") + row.expected, before, c2, "d1");
        d1->setFilename("plan-v2.txt");
        document->setName("plan-v2.txt");
        dao->save();
        auto rename = provider->renameFile(d1->objectID(), before, "plan-v2.txt");
        // What a listing maps before the rename's answer: the service's name then.
        d1->setFilename(row.shownWhenAnswered);
        second->setFilename(row.shownWhenAnswered);
        document->setName(row.shownWhenAnswered);
        dao->save();
        ASSERT_TRUE(finish(rename));
        EXPECT_EQ(document->name(), row.expected);
        EXPECT_EQ(d1->filename(), row.expected);
        EXPECT_EQ(second->filename(), row.expected);
        // Undoes the row: the next one reads its old name from the document and needs "plan.txt"
        // there again.
        dao->file().deleteObject(second, false);
        d1->setFilename("plan.txt");
        document->setName("plan.txt");
        dao->save();
    }
}

// A 204 has no body and so no version to store. The rename then hands the document's ID to the
// reader, once, so that the version can be fetched.
TEST_F(DocumentWritesTest, RenameAnsweredWithoutVersionReadsTheDocumentBack)
{
    std::vector<std::string> read;
    provider->setDocumentMetadataReader([&](const std::string& id) { read.push_back(id); });
    refuse("POST", "document/d1", 204, "");
    ASSERT_TRUE(finish(provider->renameFile(d1->objectID(), "plan.txt", "plan-v2.txt")));
    EXPECT_EQ(read, std::vector<std::string>{"d1"});
}

TEST_F(DocumentWritesTest, RenameWithoutReaderReadsTheDocumentBackThroughTheTenantsProvider)
{
    // A separate provider is built here with no reader set, and registered with the manager so
    // that the read can find it as the tenant's provider.
    DataProvider::Environment environment;
    environment.makeSession = [this](const std::string&) { return session; };
    auto tenantsProvider = std::make_shared<DataProvider>(tenant->entityID(), environment);
    manager->setDataProvider(tenantsProvider);
    refuse("POST", "document/d1", 204, "");
    // Taken before the rename, so that an earlier read of d1 cannot satisfy the check.
    const std::uint64_t before = lastRequest();
    ASSERT_TRUE(finish(tenantsProvider->renameFile(d1->objectID(), "plan.txt", "plan-v2.txt")));
    auto readBack = [&] {
        for (const auto& entry : server.journal(before))
            if (entry["method"] == "GET" && entry["path"] == "/api/document/d1")
                return true;
        return false;
    };
    // The read is a follow-up that may still be under way when the rename has finished, so the
    // journal is polled until the GET appears or the limit is reached.
    EXPECT_TRUE(mainQueue->runUntil(readBack, 20));
    // The provider's remaining operations are cancelled and drained before the manager lets go of
    // it, so none is left running past the test.
    tenantsProvider->cancelAllProviders();
    mainQueue->runUntil([&] { return tenantsProvider->getRestActions().empty(); }, 10);
    manager->setDataProvider(nullptr);
}

// A placeholder's file name carries the cloud extension on disk. The operation strips it, so the
// service gets "plan-v2.txt" as the document's name.
TEST_F(DocumentWritesTest, PlaceholderRenameSendsTheDocumentName)
{
    const DPDocumentRename rename(d1->objectID(), "plan.txt", PathUtil::stringByAppendingCloudExtension("plan-v2.txt"));
    EXPECT_EQ(rename.neuName(), "plan-v2.txt");
}

// The old name has to return on both copies of d1, but c2 already holds another file called
// "plan.txt". The first copy gets the plain name back, and the copy in c2 gets a variant beginning
// with "plan (id " so that two files in one folder never share a name.
TEST_F(DocumentWritesTest, RefusedRenameRestoresTheOldNameOnEveryCopyUniquely)
{
    auto second = file("p2-d1", "plan-v2.txt", c2, "d1");
    auto sibling = file("p-other", "plan.txt", c2, "d8");  // takes the old name in c2
    d1->setFilename("plan-v2.txt");
    d1->document()->setName("plan-v2.txt");
    dao->save();
    refuse("POST", "document/d1", 403);
    ASSERT_TRUE(finish(provider->renameFile(d1->objectID(), "plan.txt", "plan-v2.txt")));
    EXPECT_EQ(d1->filename(), "plan.txt");
    EXPECT_EQ(d1->document()->name(), "plan.txt");
    EXPECT_NE(second->filename(), "plan.txt");
    EXPECT_TRUE(second->filename().starts_with("plan (id ")) << second->filename();
    // One notice covers both copies, and a 403 adds the reason to its text.
    EXPECT_EQ(noticesShown(), std::vector<std::string>{"The document \"plan.txt\" could not be renamed: the service does not allow it."});
    EXPECT_EQ(postedCount(kDocumentRenameFailNotification), 1);
    // The copies lie in different folders, and both folders need their index reset to show the
    // restored names.
    EXPECT_TRUE(recorder->contains("vfs.resetIndexForPrefix /Acme/Projects/Plans"));
    EXPECT_TRUE(recorder->contains("vfs.resetIndexForPrefix /Acme/Archive"));
}

}  // namespace
}  // namespace quorvia::test
