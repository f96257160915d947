/*
 * Checks what reading one document's metadata from a test server does to the local database, the
 * drive's folder and the downloads asked for. The seed sets up the server's side and SetUp reads
 * the collections and folders, so that each test starts from a known folder and reads the document
 * itself. Results are then looked for in the database, in posted notifications and in the
 * recorder's list of calls. Downloads are only recorded, so a test that needs one finished sets
 * the disk version by hand. Work meant for the main thread waits until a test runs the main queue.
 */
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/DataProvider/Document/DPDocument.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "integration/Reads/ReadsFixture.h"
#include "support/Wait.h"

#include <algorithm>
#include <fstream>

using namespace quorvia;
using namespace quorvia::test;

namespace {

// Collection "col-00001" with folder "fld-00001" holding "doc-00001" ("plan.txt", version 2).
class DocumentReadTest : public ReadsFixture {
public:
    nlohmann::json seed() override
    {
        auto seed = RefServerFixture::standardSeed();
        auto& tenant = seed["tenants"][0];
        // The outer braces make a one-element array around each object, as the seed holds lists of
        // collections, folders and documents.
        tenant["collections"] = {{{"id", "col-00001"}, {"name", "Projects"}, {"owner", "u1"}}};
        tenant["folders"] = {{{"id", "fld-00001"}, {"name", "Plans"}, {"collection", "col-00001"}, {"parent", "none"}}};
        tenant["documents"] = {{{"id", "doc-00001"}, {"filename", "plan.txt"}, {"content", "one"}, {"folders", {"fld-00001"}}}};
        return seed;
    }

    void SetUp() override
    {
        ReadsFixture::SetUp();
        // Collections are read first, then the folders of a stored one, which the tests look up in
        // the database. The directory is made by hand, as the document's file is expected to
        // appear in it.
        ASSERT_TRUE(run(provider->retrieveCollections()));
        ASSERT_TRUE(run(provider->retrieveFoldersForCollection("col-00001", false)));
        std::filesystem::create_directories(root / "mnt" / "Acme" / "Projects" / "Plans");
    }

    // Valid only after a read has stored the document with a file: neither a missing document nor
    // an empty file list is checked for.
    std::shared_ptr<DBFile> shownFile() { return dao->document().findByID("doc-00001")->files().front(); }

    // Counts since the recorder was last cleared, so the tests compare running totals or a
    // difference.
    int downloads() const
    {
        auto events = recorder->events();
        return static_cast<int>(std::count(events.begin(), events.end(), "fileTransfer.download doc-00001"));
    }
};

TEST_F(DocumentReadTest, AnnouncedFileIsCreatedOnTheDrive)
{
    // A timeline handler placed the document and marked its file.
    auto document = dao->document().insertNew();
    document->setEntityID("doc-00001");
    auto file = dao->file().insertNew();
    file->setEntityID("file-1");
    file->setFilename("plan.txt");
    file->setDocument(document);
    file->setParent(dao->folder().findByID("fld-00001"));
    // At this point the file is on record but not on the drive. The read has to reuse this record
    // and create the file, hence the single file expected at the end.
    file->setTimelineCreated(true);
    drive->setCloudViewEnabled(true);
    dao->save();

    NotificationLog read(kGetDocumentSuccessNotification);
    ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-00001")));

    // Not synced in the cloud view: the placeholder.
    const auto placeholder = PathUtil::stringByAppendingCloudExtension("plan.txt");
    // The drive queue waits for the main thread (the conflict reload) before it creates the file.
    EXPECT_TRUE(mainQueue->runUntil(
        [&] { return std::filesystem::exists(root / "mnt" / "Acme" / "Projects" / "Plans" / placeholder); }, 10));
    ASSERT_EQ(read.posted.size(), 1u);
    EXPECT_TRUE(findValue(read.posted[0], "document-data"));
    EXPECT_EQ(dao->document().findByID("doc-00001")->files().size(), 1u);
}

TEST_F(DocumentReadTest, NameChangedOnTheServerWhileTheCloudViewShowsIt)
{
    drive->setCloudViewEnabled(true);
    ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-00001")));
    // Copied before the second read changes it: the index must be reset for the path under the old
    // name.
    const std::string shown = shownFile()->filename();
    EXPECT_EQ(shown, PathUtil::stringByAppendingCloudExtension("plan.txt"));

    server.control("POST", "event", {{"tenant", kTenant}, {"type", "document-new-version-uploaded"}, {"document-id", "doc-00001"},
                                      {"filename", "plan v2.txt"}, {"content", "two"}});
    // Cleared so that the calls found below come from the second read alone.
    recorder->clear();
    ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-00001")));
    mainQueue->runPending();

    EXPECT_EQ(shownFile()->filename(), PathUtil::stringByAppendingCloudExtension("plan v2.txt"));
    EXPECT_TRUE(recorder->contains("vfs.resetIndexForPath /Acme/Projects/Plans/" + shown));
    EXPECT_TRUE(recorder->contains("workspace.refreshPaths " + (root / "mnt" / "Acme" / "Projects" / "Plans").string()));
}

TEST_F(DocumentReadTest, SyncedDocumentIsDownloadedOncePerNewVersion)
{
    ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-00001")));
    EXPECT_EQ(downloads(), 0);  // not synced anywhere

    tenant->setSyncStatus(TenantSyncStatusSynced);
    general->save();
    ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-00001")));
    EXPECT_EQ(downloads(), 1);
    auto document = dao->document().findByID("doc-00001");
    document->setDiskVersion(document->version());  // the transfer finished
    dao->save();

    ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-00001")));
    EXPECT_EQ(downloads(), 1);

    server.control("POST", "event", {{"tenant", kTenant}, {"type", "document-new-version-uploaded"}, {"document-id", "doc-00001"},
                                      {"content", "two"}});
    ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-00001")));
    EXPECT_EQ(downloads(), 2);

    // A deleted version brings the number down: only the forced read downloads it again.
    document->setDiskVersion(document->version().value_or(0) + 1);
    dao->save();
    // With version 3 on the server and 4 on disk, say, an ordinary read sees nothing newer and
    // asks for no download.
    ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-00001")));
    EXPECT_EQ(downloads(), 2);
    ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-00001", true)));
    EXPECT_EQ(downloads(), 3);
}

// A deleted version's number comes back with the next upload: a forced read downloads again even
// when the service's version equals the one on disk, unless a local change of it is on its way.
TEST_F(DocumentReadTest, ForcedReadReplacesContentWhoseVersionNumberWasGivenAgain)
{
    tenant->setSyncStatus(TenantSyncStatusSynced);
    general->save();
    ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-00001")));
    auto document = dao->document().findByID("doc-00001");
    const auto onDisk = [&] {
        document->setDiskVersion(document->version());  // the transfer finished
        dao->save();
        std::filesystem::create_directories(*document->dataVersionURL());
        std::ofstream(*document->dataFileURL()) << "bytes of a deleted version";
    };
    // Pending changes are listed by the id of the file, not of the document.
    const std::string fileID = document->files().front()->entityID();
    struct Row {
        const char* name;
        std::set<std::string> unanalysed, uploading;
        bool downloaded;
    };
    const Row rows[] = {
        {"nothing pending", {}, {}, true},
        {"an unsent change", {fileID}, {}, false},
        {"an upload under way", {}, {fileID}, false},
    };
    for (const auto& row : rows) {
        // Restored for every row, since a read that downloads removes the data file and clears the
        // disk version.
        onDisk();
        drive->setUnanalysedChanges(row.unanalysed);
        drive->setUploadsInExecution(row.uploading);
        const int before = downloads();
        ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-00001", true))) << row.name;
        EXPECT_EQ(downloads() - before, row.downloaded ? 1 : 0) << row.name;
        // A forced read that goes ahead drops the old bytes and their version as it asks for the
        // download. With the file in either set, both stay and nothing is asked for, so a local
        // change is not overwritten.
        EXPECT_EQ(std::filesystem::exists(*document->dataFileURL()), !row.downloaded) << row.name;
        EXPECT_EQ(document->diskVersion().has_value(), !row.downloaded) << row.name;
    }
}

TEST_F(DocumentReadTest, DocumentGoneFromTheServerIsDeletedAndReportedAsRead)
{
    ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-00001")));
    NotificationLog read(kGetDocumentSuccessNotification);

    // Read once with no local record and once with one: both end in a notification, so a listener
    // gets its answer either way.
    ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-09999")));
    auto ghost = dao->document().insertNew();
    ghost->setEntityID("doc-09999");
    dao->save();
    ASSERT_TRUE(run(provider->retrieveMetadataForDocument("doc-09999")));
    mainQueue->runPending();

    EXPECT_FALSE(dao->document().findByID("doc-09999"));
    ASSERT_EQ(read.posted.size(), 2u);
    EXPECT_EQ(stringValue(read.posted[1], "documentID"), "doc-09999");
    // An id without document data is how a listener can tell that the document is gone.
    EXPECT_FALSE(findValue(read.posted[1], "document-data"));
}

// Nothing runs between the calls, so the first read is still pending and the second gets the same
// operation back. A forced read is kept apart, since it can download where an ordinary one would
// not.
TEST_F(DocumentReadTest, ReadsDifferingInLetterCaseAreOne)
{
    auto first = provider->retrieveMetadataForDocument("doc-00001");
    EXPECT_EQ(provider->retrieveMetadataForDocument("DOC-00001"), first);
    EXPECT_NE(provider->retrieveMetadataForDocument("doc-00001", true), first);
    ASSERT_TRUE(runUntilIdle());
}

}  // namespace
