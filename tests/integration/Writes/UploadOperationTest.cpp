/*
 * Drives uploads through the data provider while a recording transfer service takes the place of
 * the real one, so no file is sent and the test decides when an upload ends. SetUp puts the
 * recorder into the registry's factories. A typical case asks for an upload, runs the main queue
 * until the recorder's hand-over list shows it, posts the finished notification for that file's
 * ObjectID, and runs the queue again until the operation has finished. The same recorder also
 * shows what must not happen, such as a hand-over after a conflict.
 */
#include "WritesFixture.h"

#include "CoreLib/Base/Services/FileTransferService.h"
#include "CoreLib/DataProvider/Documents/DPDocumentUpload.h"

namespace quorvia::test {
namespace {

// The transfer seam: records each hand-over with the time and the parent's identifier then, and
// reports the end of the upload when the test says so.
class RecordingTransfers : public FileTransferService {
public:
    void tearDown() override {}
    void upload(const std::shared_ptr<DBFile>& file) override
    {
        // A null file is recorded as "(none)" with a default ObjectID, so a bad hand-over appears
        // as a failed expectation instead of a crash in the recorder.
        handed.push_back({mainQueue().now(), file ? file->parent()->entityID() : "(none)", file ? file->objectID() : ObjectID{}});
    }
    void cancelUploadFor(const ObjectID& fileMID) override { cancelled.push_back(fileMID); }

    // Static because the end of a transfer travels through the default notification center, not
    // through the recorder. The "error" key is present only for a failed transfer.
    static void finish(const ObjectID& fileMID, bool failed)
    {
        UserInfo info{{"fileMID", fileMID}};
        if (failed)
            info["error"] = Error{kQVErrorDomain, -1, "refused", {}};
        NotificationCenter::defaultCenter().post(kFtmDocumentUploadFinishedNotification, info);
    }

    struct HandOff {
        double at;
        std::string parentID;
        ObjectID fileMID;
    };
    std::vector<HandOff> handed;
    std::vector<ObjectID> cancelled;
};

class UploadOperationTest : public WritesFixture {
protected:
    void SetUp() override
    {
        WritesFixture::SetUp();
        auto factories = registry->factories();
        // Each call of the factory gives the same recorder, so the test sees a hand-over whichever
        // caller asked for the service.
        factories.fileTransferManager = [this] { return transfers; };
        registry->setFactories(factories);
    }

    std::shared_ptr<RecordingTransfers> transfers = std::make_shared<RecordingTransfers>();
};

TEST_F(UploadOperationTest, HandsOverAtOnceOrAfterTheDelayAndEndsWithTheTransfersReport)
{
    struct Row {
        std::string name;
        bool delay;
        bool failed;
        // Seconds on the main queue's clock between asking for the upload and its hand-over. With
        // 3 expected, 3.05 passes and 3.2 fails, since the tolerance below is 0.1.
        double handedAfter;
    };
    for (const Row& row : {Row{"at once", false, false, 0}, Row{"after a cancelled upload", true, false, 3},
                           Row{"a failed transfer ends it the same way", false, true, 0}}) {
        SCOPED_TRACE(row.name);
        // An entry left from the previous row would satisfy the wait below at once, and handed[0]
        // would hold that row's time.
        transfers->handed.clear();
        finder->badges.clear();
        auto saved = file("p-new", "report.txt", f1);
        dao->save();
        const double began = mainQueue->now();
        auto upload = provider->upload(saved->objectID(), row.delay);
        ASSERT_TRUE(mainQueue->runUntil([&] { return !transfers->handed.empty(); }, 10));
        EXPECT_NEAR(transfers->handed[0].at - began, row.handedAfter, 0.1);
        EXPECT_FALSE(upload->isFinished());

        RecordingTransfers::finish(d1->objectID(), false);  // another file's end changes nothing
        // Runs whatever the foreign notification may have queued, so an operation wrongly ended by
        // it would be noticed by the next two checks.
        mainQueue->runPending();
        EXPECT_FALSE(upload->isFinished());
        EXPECT_EQ(reportsFor(upload), 0);

        RecordingTransfers::finish(saved->objectID(), row.failed);
        ASSERT_TRUE(finish(upload));
        EXPECT_EQ(reportsFor(upload), 1);
        // Removes the record so that the next row can create "p-new" in the same folder again.
        dao->file().deleteObject(saved, false);
        dao->save();
    }
}

TEST_F(UploadOperationTest, WaitsForThePendingCreationOfItsFolder)
{
    auto folderRecord = folder("new_0a1b2c3d-1111-4222-8333-944455556666", "Scans", c1);
    auto saved = file("p-scan", "scan.txt", folderRecord);
    dao->save();
    // The create is queued before the upload is asked for, so that the upload finds it and can
    // wait for it.
    provider->createFolder(folderRecord->objectID(), "Scans", false, "c1");
    auto upload = provider->upload(saved->objectID(), false);
    ASSERT_TRUE(mainQueue->runUntil([&] { return !transfers->handed.empty(); }, 30));
    // Handed over only once the folder had its server identifier.
    EXPECT_FALSE(transfers->handed[0].parentID.starts_with("new_"));
    EXPECT_EQ(transfers->handed[0].parentID, folderRecord->entityID());
    RecordingTransfers::finish(saved->objectID(), false);
    ASSERT_TRUE(finish(upload));
}

TEST_F(UploadOperationTest, WaitsOnlyForTheUnfinishedCreateOfItsOwnContainer)
{
    struct Row {
        std::string name;
        bool atCollectionTop;  // the file sits at a new collection's top, not in a new folder
        bool createOwn;        // its container's create is queued
        bool createOther;      // another new folder's create is queued
        bool ownFinished;      // and has ended before the upload is asked for
    };
    for (const Row& row : {Row{"its folder's create", false, true, true, false}, Row{"its collection's create", true, true, false, false},
                           Row{"another folder's create only", false, false, true, false},
                           Row{"its folder's create ended", false, true, false, true}}) {
        SCOPED_TRACE(row.name);
        // The hand-over list is not cleared between rows, so its size grows and keeps names and
        // identifiers apart: the first row makes "p-scan-0", and after one hand-over the second
        // makes "p-scan-1".
        const std::string tag = std::to_string(transfers->handed.size());
        std::shared_ptr<DBIFolder> container;
        if (row.atCollectionTop)
            container = collection("new_0c7d1f52-" + tag + "-4d3e-8f90-a1b2c3d4e5f6", "Inbox" + tag);
        else
            container = folder("new_0a1b2c3d-" + tag + "-4222-8333-944455556666", "Scans" + tag, c1);
        auto other = folder("new_5e6f4a7b-" + tag + "-4c9d-8e1f-2a3b4c5d6e7f", "Other" + tag, c1);
        auto saved = file("p-scan-" + tag, "scan.txt", container);
        dao->save();
        std::shared_ptr<DPAbstract> own;
        if (row.createOwn)
            own = row.atCollectionTop ? provider->createCollection(container->name(), container->objectID())
                                      : provider->createFolder(container->objectID(), container->name(), false, "c1");
        if (row.createOther)
            provider->createFolder(other->objectID(), other->name(), false, "c1");
        if (row.ownFinished) {
            ASSERT_TRUE(finish(own));
        }

        auto upload = provider->upload(saved->objectID(), false);
        // Read before the main queue runs again, while a create queued above is still unfinished.
        // In the third row only the other folder's create is pending, so the list must be empty.
        const auto dependencies = upload->dependencies();
        if (row.createOwn && !row.ownFinished)
            EXPECT_EQ(dependencies, std::vector<std::shared_ptr<Operation>>{own});
        else
            EXPECT_TRUE(dependencies.empty());
        // Entries of earlier rows are still in the list, so the wait looks for this row's file at
        // its end rather than for a list that is not empty.
        ASSERT_TRUE(mainQueue->runUntil([&] { return !transfers->handed.empty() && transfers->handed.back().fileMID == saved->objectID(); }, 30));
        RecordingTransfers::finish(saved->objectID(), false);
        ASSERT_TRUE(finish(upload));
        // Also lets the other folder's create end, so that nothing queued here runs on into the
        // next row.
        ASSERT_TRUE(finishAll());
    }
}

TEST_F(UploadOperationTest, BadgesOfEveryCopyAreRefreshedAfterTheEnd)
{
    // A second file record with the document identifier "d1", in the other collection: one
    // document now has two paths whose badges must change.
    auto second = file("p2-d1", "plan.txt", c2, "d1");
    dao->save();
    auto upload = provider->upload(d1->objectID(), false);
    ASSERT_TRUE(mainQueue->runUntil([&] { return !transfers->handed.empty(); }, 10));
    finder->badges.clear();
    RecordingTransfers::finish(d1->objectID(), false);
    ASSERT_TRUE(finish(upload));
    // The wait's result is not checked, because the two expectations below tell which path is
    // missing.
    mainQueue->runUntil([&] { return finder->badges.size() == 2; }, 5);
    EXPECT_TRUE(finder->badges.contains(d1->fullPath()));
    EXPECT_TRUE(finder->badges.contains(second->fullPath()));
}

TEST_F(UploadOperationTest, CancellingARunningUploadCancelsTheTransferAndAGoneFileEndsIt)
{
    auto upload = provider->upload(d1->objectID(), false);
    ASSERT_TRUE(mainQueue->runUntil([&] { return !transfers->handed.empty(); }, 10));
    EXPECT_TRUE(provider->cancelUploadsFor(d1->objectID()));
    EXPECT_EQ(transfers->cancelled, std::vector<ObjectID>{d1->objectID()});
    // The recorder only notes a cancel and posts nothing, so the test has to report the end
    // itself.
    RecordingTransfers::finish(d1->objectID(), true);  // the cancelled transfer's end
    ASSERT_TRUE(finish(upload));

    auto gone = file("p-gone", "gone.txt", f1);
    dao->save();
    const ObjectID mid = gone->objectID();
    dao->file().deleteObject(gone, false);
    dao->save();
    // No end is reported for this one: with its record deleted, the operation has to finish by
    // itself.
    auto orphan = provider->upload(mid, false);
    ASSERT_TRUE(finish(orphan));
    EXPECT_EQ(reportsFor(orphan), 1);
}

TEST_F(UploadOperationTest, AConflictDuringTheDelayStopsTheHandOver)
{
    const double began = mainQueue->now();
    auto upload = provider->upload(d1->objectID(), true);
    // Waiting for execution makes sure the conflict arrives during the delay and not while the
    // operation is still queued.
    ASSERT_TRUE(mainQueue->runUntil([&] { return upload->isExecuting(); }, 5));
    ASSERT_LT(mainQueue->now() - began, 3) << "still in its delay";
    auto document = d1->document();
    // One above the document's own version: 4 gives 5, and a document without a version gives 2.
    document->setRemoteConflictVersion(document->version().value_or(1) + 1);
    dao->save();
    ASSERT_TRUE(finish(upload));
    EXPECT_TRUE(transfers->handed.empty());
    EXPECT_EQ(reportsFor(upload), 1);
}

}  // namespace
}  // namespace quorvia::test
