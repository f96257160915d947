/*
 * Checks what becomes of local data when records, tenants or accounts go away, or when a run was
 * cut short: which download folders are removed, which stay, and which are moved back under their
 * record's identifier. Most tests save records through the fixture, write a folder for each
 * identifier below the downloads directory, run one routine, and compare disk and store with what
 * should be left. The DeleteUtil test needs no records. The store release tests use on-disk stores
 * and count the process's open descriptors, so there the test's own references to a store must go
 * before the count.
 */
#include "RecordsFixture.h"

#include "CoreLib/App/AccountManager.h"
#include "CoreLib/Base/DeleteUtil.h"
#include "CoreLib/DataProvider/Root/OrphanedContent.h"
#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/LeftoverFileRepair.h"
#include "CoreLib/Persistence/UnsentContentMark.h"
#include "support/Wait.h"

#include <fstream>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text = "content")
{
    // An output stream does not create missing directories; without this the write would fail
    // without a word.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class OrphanedDownloads : public RecordsFixture {};

TEST_F(OrphanedDownloads, KeepExactlyWhatSyncedDocumentsAndFilesNeed)
{
    auto a = collection("A", "A");
    auto chosen = folder("B", "B", a);
    chosen->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto loose = folder("L", "L", a);
    file("k1", "kept.pdf", chosen, "doc-kept");
    file("k2", "kept.pdf", loose, "doc-kept");  // one synced appearance is enough
    auto dropped = file("x1", "dropped.pdf", loose, "doc-dropped");
    // Set so that clearing it can be seen: once the content is gone, the document must have no
    // disk version and x1 must read as unsynced.
    dropped->document()->setDiskVersion(3);
    file("new-file-1", "draft.txt", chosen);  // never uploaded, synced through its folder
    file("new-file-2", "other.txt", loose);  // not synced, but never uploaded: its only copy
    dao->save();

    auto downloads = registry->context()->downloadDirectoryURL().value();
    // Lies outside downloads and is reachable from there only through link-out, so following that
    // link would destroy it.
    const fs::path outside = root / "outside" / "precious.txt";
    writeFile(outside);
    // Content lies at identifier/version/identifier. "unknown" has no record and must go, while
    // "ignore_abc" and ".hidden" have none either and must stay.
    for (const char* name : {"doc-kept", "doc-dropped", "new-file-1", "new-file-2", "unknown", "ignore_abc", ".hidden"})
        writeFile(downloads / name / "1" / name);
    fs::create_directory_symlink(root / "outside", downloads / "link-out");

    removeOrphanedContent(*registry);

    std::set<std::string> left;
    // The whole directory is listed, not just the expected names, so a link or folder wrongly left
    // behind shows too.
    for (const auto& entry : fs::directory_iterator(downloads))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"doc-kept", "new-file-1", "new-file-2", "ignore_abc", ".hidden"}));
    EXPECT_TRUE(fs::exists(outside)) << "a link is removed, never what it points to";
    auto document = dao->document().findByID("doc-dropped");
    EXPECT_FALSE(document->diskVersion());
    EXPECT_EQ(dao->file().findByID("x1")->currentSyncStatus(), CurrentSyncStatusUnsynced);
    // The routine changed doc-dropped and x1 in the store, and must have saved that itself.
    EXPECT_FALSE(dao->moc()->hasChanges());
}

TEST_F(OrphanedDownloads, WithoutTenantsEverythingButIgnoredGoesAndMissingFolderChangesNothing)
{
    auto downloads = registry->context()->downloadDirectoryURL().value();
    writeFile(downloads / "doc-1" / "1" / "doc-1");
    writeFile(downloads / "ignore_x" / "1" / "ignore_x");
    // Takes away the tenant whose records could claim content, so doc-1 has nothing to keep it.
    registry->removeTenant("tenant-1a2b3");
    removeOrphanedContent(*registry);
    EXPECT_FALSE(fs::exists(downloads / "doc-1"));
    EXPECT_TRUE(fs::exists(downloads / "ignore_x"));
}

// Records deleted from the tenant's store on the main thread: the content of a document, and
// the folder of an AppleDouble companion, go unless they hold bytes the service has not got; a
// file made on the drive is its content's only copy and leaves it in place.
class DeletedRecords : public RecordsFixture {};

TEST_F(DeletedRecords, LeaveTheirContentToTheKeeper)
{
    auto work = collection("W", "Work");
    auto plainCompanion = file("ad-plain", "._plain.pdf", work);
    auto markedCompanion = file("ad-marked", "._marked.pdf", work);
    for (const auto& companion : {plainCompanion, markedCompanion})
        companion->setAppleDouble(true);
    // Documents and files share the list through their base type: the first two entries are the
    // documents, the others the file records themselves.
    const std::shared_ptr<ManagedObject> records[] = {
        file("p1", "plain.pdf", work, "doc-plain")->document(),
        file("m1", "marked.pdf", work, "doc-marked")->document(),
        plainCompanion,
        markedCompanion,
        file("new-file", "draft.txt", work),
    };
    dao->save();
    auto downloads = registry->context()->downloadDirectoryURL().value();
    for (const char* name : {"doc-plain", "doc-marked", "ad-plain", "ad-marked", "new-file"})
        writeFile(downloads / name / "1" / name);
    // The mark is the only difference between each plain and marked pair, and it must be on disk
    // before the records are deleted.
    for (const char* name : {"doc-marked", "ad-marked"})
        ASSERT_TRUE(UnsentContentMark::write(downloads / name));

    // No save is called here: deleting the records must be enough to set the cleaning going.
    for (const auto& record : records)
        dao->moc()->deleteObject(record);

    // The companions' folders go off the main thread.
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(downloads / "ad-plain"); }));
    // Not waited for on its own: it must be gone by the time the companion's folder is.
    EXPECT_FALSE(fs::exists(downloads / "doc-plain"));
    for (const char* kept : {"doc-marked", "ad-marked", "new-file"})
        EXPECT_TRUE(fs::exists(downloads / kept / "1" / kept)) << kept;
}

// What a kill leaves of files made on the drive, as found at the next start: content moved to
// the document's folder before the record naming the document was saved (at each step of that
// move), content nowhere, and content in place.
TEST_F(OrphanedDownloads, RecordsACrashLeftWithoutContentAreRepairedOrDropped)
{
    auto work = collection("W", "Work");
    dao->save();
    auto downloads = registry->context()->downloadDirectoryURL().value();
    struct Row {
        const char* file;
        const char* leftAt;  // below downloads; empty: nowhere
        bool repaired;
    };
    // Each path shows how far the move had come. In doc-a/1/f-folder-moved only the top folder has
    // the document's name, in doc-b/1/doc-b the file has it too, and in doc-c/4/doc-c the version
    // folder has also gone from 1 to 4.
    const Row rows[] = {
        {"f-folder-moved", "doc-a/1/f-folder-moved", true},  // the folder renamed, not yet the file
        {"f-file-moved", "doc-b/1/doc-b", true},
        {"f-version-moved", "doc-c/4/doc-c", true},  // the version folder renamed too
        {"f-nowhere", "", false},
        {"f-in-place", "f-in-place/1/f-in-place", true},
    };
    for (const auto& row : rows) {
        file(row.file, std::string(row.file) + ".txt", work);
        if (*row.leftAt) {
            // The text names its own row, so content put back under the wrong record would be
            // noticed.
            writeFile(downloads / row.leftAt, std::string("bytes of ") + row.file);
            // The first component of the path, such as doc-b for doc-b/1/doc-b, is the folder the
            // marker belongs in.
            const auto folder = downloads / fs::path(row.leftAt).begin()->string();
            // The marker holds the file's identifier, which ties a folder named after a document
            // to the record that made it. f-in-place still has its own name and gets none.
            if (folder.filename() != row.file)
                writeFile(folder / kNewDocumentSentMarker, row.file);
        }
    }
    dao->save();

    // Four is the three moved contents put back plus the one record dropped. f-in-place does not
    // count, just as nothing counts in the second run below.
    EXPECT_EQ(LeftoverFileRepair::repairTenant(*dao, downloads), 4);

    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        auto record = dao->file().findByID(row.file);
        if (!row.repaired) {
            EXPECT_FALSE(record) << "its name is free to be written again";
            continue;
        }
        ASSERT_TRUE(record);
        // The content is back at version 1 under the file's own identifier, even for the row found
        // under doc-c/4.
        std::ifstream content(downloads / row.file / "1" / row.file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(content), {}), std::string("bytes of ") + row.file);
        EXPECT_EQ(*record->dataFileURL(), downloads / row.file / "1" / row.file);
    }
    EXPECT_TRUE(fs::exists(downloads / "f-file-moved" / kNewDocumentSentMarker)) << "the upload asks the service first";
    EXPECT_FALSE(fs::exists(downloads / "doc-b"));
    // A repaired tenant is left alone, so the repair can run again at a later start.
    EXPECT_EQ(LeftoverFileRepair::repairTenant(*dao, downloads), 0);
}

TEST(DeleteUtilSafety, RemovesOnlyInsideTheRootAndNeverThroughLinks)
{
    // The process identifier keeps test processes running at the same time out of each other's
    // folders.
    const fs::path base = fs::temp_directory_path() / ("quorvia-delete-" + std::to_string(::getpid()));
    fs::create_directories(base / "root" / "tree" / "deep");
    writeFile(base / "root" / "tree" / "deep" / "file");
    writeFile(base / "elsewhere" / "keep");
    fs::create_directory_symlink(base / "elsewhere", base / "root" / "tree" / "link");
    fs::create_directory_symlink(base / "elsewhere", base / "root" / "via");

    Error error;
    // The three refusals are a path that begins with the root but climbs out through "..", the
    // root itself, and a path that passes through a link: root/via/keep is really elsewhere/keep.
    EXPECT_FALSE(DeleteUtil::removeItemInside(base / "root" / ".." / "elsewhere", base / "root", &error));
    EXPECT_FALSE(DeleteUtil::removeItemInside(base / "root", base / "root", &error));
    EXPECT_FALSE(DeleteUtil::removeItemInside(base / "root" / "via" / "keep", base / "root", &error));
    EXPECT_TRUE(fs::exists(base / "elsewhere" / "keep"));
    // The tree holds a link to elsewhere. Removing the tree takes the link with it and leaves the
    // target's content alone.
    EXPECT_TRUE(DeleteUtil::removeItemInside(base / "root" / "tree", base / "root", &error)) << error.description();
    EXPECT_FALSE(fs::exists(base / "root" / "tree"));
    EXPECT_TRUE(fs::exists(base / "elsewhere" / "keep"));
    // An item that is already gone counts as removed, and the error argument may be left out.
    EXPECT_TRUE(DeleteUtil::removeItemInside(base / "root" / "missing", base / "root"));
    fs::remove_all(base);
}

// On-disk stores: what a tear-down leaves open is visible in the process's descriptors.
class TenantStoreRelease : public RecordsFixture {
public:
    TenantStoreRelease() : RecordsFixture(false) {}

    // On Linux, /proc/self/fd holds one symbolic link for each open descriptor, and its target is
    // the path of the open file. Targets that begin with the folder's path are counted.
    std::size_t descriptorsUnder(const fs::path& folder)
    {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
            std::error_code ignored;
            auto target = fs::read_symlink(entry.path(), ignored).string();
            // A descriptor may be closed between the listing and the reading of its link; such an
            // entry is skipped.
            if (!ignored && target.rfind(folder.string(), 0) == 0)
                ++count;
        }
        return count;
    }
};

TEST_F(TenantStoreRelease, AccountRemovalClosesStoresBeforeDeletingFoldersAndSparesOtherAccounts)
{
    auto account = general->account().insertNew();
    account->setEntityID("user@example.com");
    account->addTenantsObject(tenant);
    auto second = general->tenant().insertNew();
    second->setEntityID("tenant-2");
    second->setFilename("Second");
    second->setValid(true);
    account->addTenantsObject(second);
    // Never added to the account, so its store, its record and its sign-in client must outlive the
    // removal.
    auto stranger = general->tenant().insertNew();
    stranger->setEntityID("tenant-3");
    stranger->setFilename("Third");
    stranger->setValid(true);
    general->save();

    std::vector<std::shared_ptr<TenantManager>> managers;
    for (const char* id : {"tenant-1a2b3", "tenant-2", "tenant-3"}) {
        auto m = std::dynamic_pointer_cast<TenantManager>(registry->addTenant(id));
        auto c = m->dao()->collection().insertNew();
        c->setEntityID(std::string("c-") + id);
        c->setFilename("C");
        c->setRoot(true);
        ASSERT_TRUE(m->dao()->save());
        managers.push_back(m);
    }
    const auto folder1 = registry->context()->dataDirectoryURLForTenant("tenant-1a2b3").value();
    const auto folder2 = registry->context()->dataDirectoryURLForTenant("tenant-2").value();
    // Proves that the count sees an open store; without it the zeros below could pass for the
    // wrong reason.
    ASSERT_GT(descriptorsUnder(folder1), 0u);
    // The test's own references go first, since one kept here could hold a store open past the
    // removal.
    managers.clear();
    dao.reset();
    manager.reset();

    AccountManager(*registry).removeAccount("user@example.com");

    // Linux goes on showing the old path, with " (deleted)" after it, for an open file that was
    // removed. A store left open would thus still be counted although its folder is gone.
    EXPECT_EQ(descriptorsUnder(folder1), 0u);
    EXPECT_EQ(descriptorsUnder(folder2), 0u);
    EXPECT_FALSE(fs::exists(folder1));
    EXPECT_FALSE(fs::exists(folder2));
    EXPECT_FALSE(registry->tenant("tenant-1a2b3"));
    EXPECT_FALSE(registry->tenant("tenant-2"));
    EXPECT_TRUE(registry->tenant("tenant-3"));
    EXPECT_TRUE(recorder->contains("auth.removeClient tenant-1a2b3"));
    EXPECT_TRUE(recorder->contains("auth.removeClient tenant-2"));
    EXPECT_FALSE(recorder->contains("auth.removeClient tenant-3"));
    EXPECT_TRUE(recorder->contains("dataProvider.cancelAllProviders tenant-2"));
    EXPECT_FALSE(general->account().findByID("user@example.com"));
    EXPECT_FALSE(general->tenant().findByID("tenant-1a2b3"));
    EXPECT_FALSE(general->tenant().findByID("tenant-2"));
    EXPECT_TRUE(general->tenant().findByID("tenant-3"));
}

TEST_F(TenantStoreRelease, TearDownStopsTheTenantAndReleaseClosesTheStore)
{
    const auto folder = registry->context()->dataDirectoryURLForTenant("tenant-1a2b3").value();
    auto c = dao->collection().insertNew();
    c->setEntityID("c1");
    ASSERT_TRUE(dao->save());
    // The record is let go along with the dao further down, so that the test holds nothing of the
    // store when it is released.
    c.reset();
    ASSERT_GT(descriptorsUnder(folder), 0u);
    // Held until the comparison below: were the object freed, a new one could get the same address
    // and look unchanged.
    auto firstSync = manager->sync();
    manager->tearDown();
    for (const char* event : {"dataProvider.cancelAllProviders", "timeline.stopObserving", "settings.tearDown", "sync.tearDown"})
        EXPECT_TRUE(recorder->contains(std::string(event) + " tenant-1a2b3")) << event;
    EXPECT_NE(manager->sync(), firstSync);
    dao.reset();
    manager->releaseStore();
    EXPECT_EQ(descriptorsUnder(folder), 0u);
    // The next use opens the store again from the same file.
    dao = manager->dao();
    // c1 was saved before the tear-down, so finding it shows that the data outlived the closing.
    EXPECT_TRUE(dao->collection().findByID("c1"));
}

}  // namespace
}  // namespace quorvia::test
