/*
 * Renames, moves and replaces items on the mounted drive and compares three views of the result:
 * what a client sees through the mount, what the records in the mirror say, and which commands
 * wait in the queue for the server. Records that a test edits directly are saved before the drive
 * is asked to act on them. Commands stay in the queue from one step to the next, so tests with
 * several steps clear it before the step they check. A refused move has to leave all three views
 * as they were.
 */
#include "DriveChangesFixture.h"

#include "CoreLib/Persistence/DBLock.h"
#include "CoreLib/Persistence/MirrorTypes.h"
#include "CoreLib/VFS/Commands/VCDocumentUnshare.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCFolderMove.h"
#include "CoreLib/VFS/Commands/VCFolderRename.h"
#include "support/RecordedEvents.h"

#include <cstdio>
#include <unistd.h>

namespace quorvia::test {
namespace {

// Adds a second collection, a switch that shows items not kept offline, and a reader that looks at
// the content cache directly instead of through the mount.
class Moves : public DriveChangesFixture {
protected:
    // A collection partly chosen for offline use: it shows only what is chosen in it.
    std::shared_ptr<DBCollection> addSharedCollection()
    {
        auto shared = tenantDao->collection().insertNew();
        shared->setEntityID("c3");
        shared->setName("Shared");
        shared->setFilename("Shared");
        shared->setRoot(true);
        shared->setDesiredSyncStatus(DesiredSyncStatusMixed);
        shared->setDateCreated(dateAt(1700000100));
        tenantDao->save();
        return shared;
    }

    // What is not kept offline shows on the drive too; the records ask the registry's drive.
    void showAllOnTheDrive()
    {
        cloudView = true;
        ServiceRegistry::shared().vfs()->setCloudViewEnabled(true);
        // Drops what was indexed under the old view, so that later lookups follow the new one.
        vfs->pathHelper().resetIndex();
    }

    // Content lies at `<downloads>/<id>/<version>/<id>`, so `dataOf("d1", "3")` reads `d1/3/d1`. A
    // missing file gives an empty string, since a stream that failed to open yields no characters.
    std::string dataOf(const std::string& id, const std::string& version = "1")
    {
        std::ifstream stream(std::filesystem::path(downloads) / id / version / id);
        return std::string((std::istreambuf_iterator<char>(stream)), {});
    }
};

TEST_F(Moves, FileToAnotherContainerQueuesTheMoveThenTheRename)
{
    struct Case {
        std::string from;
        std::string to;
        std::vector<std::string> kinds;
    };
    auto other = addFolder("f-other", "Other", projects);
    ASSERT_EQ(shell("setfattr -n user.tag -v blue " + at("/Acme/Projects/Specs/a.txt")).status, 0);
    // The second case starts where the first one ends. Moving a.txt up to Projects keeps its name
    // and takes one command; moving it on to Other as z.txt changes container and name and takes
    // two, the move first.
    for (const Case& c : {Case{"/Acme/Projects/Specs/a.txt", "/Acme/Projects/a.txt", {"VCFileMove"}},
                          Case{"/Acme/Projects/a.txt", "/Acme/Projects/Other/z.txt", {"VCFileMove", "VCFileRename"}}}) {
        // The whole list of kinds is compared below, so the commands of the previous step must not
        // be in it.
        vfs->commandQueue().mutableVfsCommands().clear();
        ASSERT_EQ(renameError(c.from, c.to), 0) << c.from;
        EXPECT_EQ(queuedKinds(), c.kinds) << c.from;
        EXPECT_EQ(contentOf(c.to), "hello") << c.to;
        EXPECT_EQ(statError(c.from), ENOENT) << c.from;
    }
    // What a client set on the file follows it to the other folder.
    EXPECT_EQ(shell("getfattr --absolute-names --only-values -n user.tag " + at("/Acme/Projects/Other/z.txt")).output, "blue");
    // Only the second step is left in the queue, so this is the move from Projects to Other, not
    // the one out of Specs.
    auto move = queued<VCFileMove>()[0];
    EXPECT_EQ(move->sourceMID(), projects->objectID());
    EXPECT_EQ(move->destinationMID(), other->objectID());
    // The new name has to reach the document record too, not only the path on the drive.
    EXPECT_EQ(tenantDao->document().findByID("d1")->name(), "z.txt");
}

TEST_F(Moves, FolderMovesNameTheDestinationFolderOrCollection)
{
    auto other = addFolder("f-other", "Other", projects);
    auto shared = addSharedCollection();

    ASSERT_EQ(renameError("/Acme/Projects/Specs", "/Acme/Projects/Other/Plans"), 0);
    EXPECT_EQ(queuedKinds(), (std::vector<std::string>{"VCFolderMove", "VCFolderRename"}));
    // A move command names its destination in one of two fields, `destinationFolder` or
    // `collection`, and the other stays empty. This first move goes into a folder, the next one
    // into the top of a collection.
    auto intoFolder = queued<VCFolderMove>()[0];
    EXPECT_EQ(intoFolder->destinationFolder(), other->objectID());
    EXPECT_FALSE(intoFolder->collection());
    EXPECT_EQ(listing("/Acme/Projects/Other/Plans"), "a.txt\nb.pdf\n");

    vfs->commandQueue().mutableVfsCommands().clear();
    ASSERT_EQ(renameError("/Acme/Projects/Other/Plans", "/Acme/Shared/Plans"), 0);
    // The folder keeps the name Plans this time, so one move command is expected and no rename.
    auto intoCollection = queued<VCFolderMove>();
    ASSERT_EQ(intoCollection.size(), 1u);
    EXPECT_EQ(intoCollection[0]->collection(), shared->objectID());
    EXPECT_FALSE(intoCollection[0]->destinationFolder());
    // Leaving the offline collection keeps every file below available on its own.
    for (const char* id : {"file-d1", "file-d2"})
        EXPECT_EQ(tenantDao->file().findByID(id)->desiredSyncStatus(), DesiredSyncStatusSynced) << id;
    EXPECT_EQ(listing("/Acme/Shared/Plans"), "a.txt\nb.pdf\n");
    EXPECT_EQ(contentOf("/Acme/Shared/Plans/a.txt"), "hello");
}

TEST_F(Moves, MovesTheServerIsRepeatingQueueNothing)
{
    addFolder("f-other", "Other", projects);
    // The flag marks a move that the server has already made. The drive carries it out locally,
    // queues no command for it and clears the flag, which the last two checks confirm; a flag left
    // set could hide a later move by the user.
    tenantDao->file().findByID("file-d3")->setTimelineMoved(true);
    tenantDao->folder().findByID("f1")->setTimelineMoved(true);
    tenantDao->save();
    ASSERT_EQ(renameError("/Acme/Projects/notes.md", "/Acme/Projects/Other/notes.md"), 0);
    ASSERT_EQ(renameError("/Acme/Projects/Specs", "/Acme/Projects/Other/Specs"), 0);
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << testing::PrintToString(queuedKinds());
    EXPECT_EQ(listing("/Acme/Projects/Other"), "Specs\nnotes.md\n");
    EXPECT_FALSE(tenantDao->file().findByID("file-d3")->timelineMoved());
    EXPECT_FALSE(tenantDao->folder().findByID("f1")->timelineMoved());
}

TEST_F(Moves, RefusedMovesLeaveEverythingInPlace)
{
    auto other = addFolder("f-other", "Other", projects);
    addSharedCollection();
    addDocument("d4", "locked.txt", other, "mine", 4);
    // `std::nullopt` stands for content that is not here. d6 is the placeholder `a.txt.quorvia`,
    // which blocks the arrival of its twin `a.txt` in the same folder; d7 has a plain file name
    // but no bytes to put in place of another file.
    addDocument("d6", "a.txt.quorvia", other, std::nullopt, 3);
    addDocument("d7", "c.pdf", other, std::nullopt, 3);
    auto lock = tenantDao->lock().insertNew();
    lock->setEntityID(kLockCreateNewVersion);
    tenantDao->document().findByID("d4")->addLocksObject(lock);
    // A remote conflict version on d2, the document behind b.pdf, is enough to make it a
    // conflicted document, which may not be moved.
    tenantDao->document().findByID("d2")->setRemoteConflictVersion(2);
    tenantDao->save();

    struct Case {
        std::string from;
        std::string to;
        const char* what;
    };
    for (const Case& c : {Case{"/Acme/Projects/Specs/a.txt", "/Acme/Projects/a.txt.quorvia", "placeholder by a move"},
                          Case{"/Acme/Projects/Specs/b.pdf", "/Acme/Projects/b.pdf", "conflicted document"},
                          Case{"/Acme/Projects/Specs/a.txt", "/Acme/Projects/Other/locked.txt", "locked document replaced"},
                          Case{"/Acme/Projects/Specs/a.txt", "/Acme/Projects/Other/a.txt", "placeholder twin"},
                          Case{"/Acme/Projects/Other/c.pdf", "/Acme/Projects/notes.md", "moved over with no content here"}}) {
        EXPECT_EQ(renameError(c.from, c.to), EACCES) << c.what;
        // A refusal has to come before anything is changed, so the source must still be found at
        // its old path.
        EXPECT_EQ(statError(c.from), 0) << c.what;
    }
    EXPECT_EQ(contentOf("/Acme/Projects/Other/locked.txt"), "mine");
    EXPECT_EQ(contentOf("/Acme/Projects/notes.md"), "# notes\n");

    // Archived: moves inside the collection are free, leaving it is not.
    projects->setArchivedDate(dateAt(1700000900));
    tenantDao->save();
    EXPECT_EQ(renameError("/Acme/Projects/notes.md", "/Acme/Shared/notes.md"), EACCES);
    EXPECT_EQ(renameError("/Acme/Projects/Specs", "/Acme/Shared/Specs"), EACCES);
    EXPECT_EQ(listing("/Acme/Projects"), "Other\nSpecs\nnotes.md\n");
    // Checked before the last rename, because that one is allowed and may queue a command of its
    // own.
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << testing::PrintToString(queuedKinds());
    EXPECT_EQ(renameError("/Acme/Projects/notes.md", "/Acme/Projects/Specs/notes.md"), 0);
}

TEST_F(Moves, ReplacingARemovedFileKeepsItsRecordWithTheNewContent)
{
    // `hello` has 5 bytes and the old `# notes` with its line end has 8, so a size of 5 on d3 at
    // the end shows that the record took over the size of the new content.
    tenantDao->document().findByID("d1")->setSize(5);
    tenantDao->save();
    // How file managers replace: remove the existing file, then move the new one in, right
    // after (well inside the delete dispatch's pause, even on a loaded machine).
    ASSERT_EQ(errnoOf([target = at("/Acme/Projects/notes.md"), source = at("/Acme/Projects/Specs/a.txt")] {
                  return ::unlink(target.c_str()) == 0 ? ::rename(source.c_str(), target.c_str()) : -1;
              }),
              0);
    EXPECT_TRUE(vfs->dispatchService().rootRequests().empty()) << "the pending removal is withdrawn";
    auto markers = queued<VCFileMove>();
    ASSERT_EQ(markers.size(), 1u) << testing::PrintToString(queuedKinds());
    // A single move command also describes the replacement: it carries a flag and the identifier
    // of the file record that was overwritten. The target's record file-d3 and its document d3
    // live on with the content that came from d1.
    EXPECT_TRUE(markers[0]->moveOverExistingFile());
    EXPECT_EQ(markers[0]->overwrittenFileID(), "file-d3");
    EXPECT_EQ(contentOf("/Acme/Projects/notes.md"), "hello");
    EXPECT_EQ(listing("/Acme/Projects/Specs"), "b.pdf\n");
    EXPECT_EQ(tenantDao->document().findByID("d3")->size(), 5);
}

// The person's own replacements remove the bytes they replace, unsent or not, as before; what
// the person did not replace stays: the service's side of a conflict, and the new bytes, which
// land in the document whatever their upload still waits for. A target not kept offline whose
// bytes are here all the same is replaced alike.
TEST_F(Moves, ThePersonsReplacementsRemoveOnlyWhatTheyReplace)
{
    // `DocumentMovedOver` starts from a file that already has a document. The other two start from
    // a file just written on the drive, which has none yet: `NewFileMovedOver` writes it in
    // Projects under another name, `NewFileSavedOver` right beside the target, as a saving
    // application does.
    enum class How { DocumentMovedOver, NewFileMovedOver, NewFileSavedOver };
    struct Row {
        const char* what;
        How how;
        bool conflict;
        // True unless a row says otherwise, so only the rows whose target lies in the Archive
        // collection name it.
        bool keptOffline = true;
    };
    const Row rows[] = {
        {"a document moved over it", How::DocumentMovedOver, false},
        {"a new file moved over it", How::NewFileMovedOver, false},
        {"a new file saved over it", How::NewFileSavedOver, false},
        {"a document moved over it, in conflict", How::DocumentMovedOver, true},
        {"a new file saved over it, in conflict", How::NewFileSavedOver, true},
        {"a document moved over it, not kept offline", How::DocumentMovedOver, false, false},
        {"a new file moved over it, not kept offline", How::NewFileMovedOver, false, false},
    };
    const auto archive = tenantDao->collection().findByID("c2");
    // The rows not kept offline depend on this. With a synced Archive they would only repeat the
    // ordinary rows.
    ASSERT_TRUE(archive && !archive->synced());
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // All rows share one mounted drive, so each gets its own numbered names. The fourth row,
        // for example, moves `draft4.txt` onto `/Acme/Projects/Row4/report.txt`, whose document is
        // `target4`.
        const std::string n = std::to_string(++number), id = "target" + n, name = "Row" + n;
        const std::string container = row.keptOffline ? "/Acme/Projects/" : "/Acme/Archive/";
        // The switch is not turned back afterwards. The rows that need it stand last in the table,
        // so the earlier ones run without it.
        if (!row.keptOffline)
            showAllOnTheDrive();
        auto folder = addFolder("f-row" + n, name, row.keptOffline ? std::shared_ptr<DBIFolder>(projects) : archive);
        addDocument(id, "report.txt", folder, "old " + n, 5);
        // The two sides of a conflict lie in separate version folders of the same document: for
        // `target4` the person's bytes are in `target4/1/target4` and the service's in
        // `target4/2/target4`.
        const auto serviceSide = std::filesystem::path(downloads) / id / "2" / id;
        if (row.conflict) {
            tenantDao->document().findByID(id)->setRemoteConflictVersion(2);
            std::filesystem::create_directories(serviceSide.parent_path());
            std::ofstream(serviceSide) << "the service's version";
        }
        const std::string target = container + name + "/report.txt";
        // Checks the premise of the row, which follows from the container and is not set on the
        // file here.
        ASSERT_EQ(tenantDao->file().findByID("file-" + id)->synced(), row.keptOffline);
        if (row.how == How::DocumentMovedOver) {
            addDocument("source" + n, "draft" + n + ".txt", projects, "new", 3);
            tenantDao->save();
            ASSERT_EQ(renameError("/Acme/Projects/draft" + n + ".txt", target), 0);
        } else {
            tenantDao->save();
            const std::string made = row.how == How::NewFileMovedOver ? "/Acme/Projects/draft" + n + ".txt"
                                                                     : "/Acme/Projects/" + name + "/report.txt.new";
            ASSERT_EQ(shell("printf new > " + at(made)).status, 0);
            auto madeFile = vfs->pathHelper().fileFromPath(made);
            ASSERT_TRUE(madeFile && !madeFile->document()) << "made on the drive: its bytes are not sent yet";
            // The upload must still be waiting when the file is moved; otherwise the row would not
            // show that unsent bytes survive the replacement.
            ASSERT_TRUE(vfs->contentChangeWaits(*madeFile));
            ASSERT_EQ(renameError(made, target), 0);
        }
        EXPECT_EQ(contentOf(target), "new");
        // Looks into the cache because a correct read through the mount does not tell where the
        // bytes are stored. They have to be in version 1 of the target's own document.
        EXPECT_EQ(dataOf(id), "new") << "the replaced bytes are gone, the new ones in their place";
        // In rows without a conflict this path was never created, so the expected value is false
        // there.
        EXPECT_EQ(std::filesystem::exists(serviceSide), row.conflict) << "the service's side of a conflict stays";
    }
}

TEST_F(Moves, SafeSavesOfOtherApplications)
{
    // The new version written beside the document, then moved onto it.
    ASSERT_EQ(shell("printf 'saved' > " + at("/Acme/Projects/a.txt.sb-12345678-abcdef")).status, 0);
    ASSERT_EQ(renameError("/Acme/Projects/a.txt.sb-12345678-abcdef", "/Acme/Projects/Specs/a.txt"), 0);
    auto uploads = queued<VCFileUpload>();
    // The moved file had no document of its own, so its content goes to the record already at the
    // target: one upload for file-d1 and no new entry.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]->entityID(), "file-d1");
    EXPECT_EQ(contentOf("/Acme/Projects/Specs/a.txt"), "saved");
    // The temporary name must be gone from the folder it was written in.
    EXPECT_EQ(listing("/Acme/Projects"), "Specs\nnotes.md\n");

    // The document renamed away first: the new file takes the document, the old name keeps
    // the previous content, and the server never sees the rename.
    vfs->commandQueue().mutableVfsCommands().clear();
    ASSERT_EQ(renameError("/Acme/Projects/notes.md", "/Acme/Projects/notes.md.bak"), 0);
    ASSERT_EQ(shell("printf 'new notes' > " + at("/Acme/Projects/Specs/notes.md.sb-abcdefgh-123456")).status, 0);
    ASSERT_EQ(renameError("/Acme/Projects/Specs/notes.md.sb-abcdefgh-123456", "/Acme/Projects/notes.md"), 0);
    EXPECT_TRUE(queued<VCFileRename>().empty());
    uploads = queued<VCFileUpload>();
    ASSERT_EQ(uploads.size(), 1u);
    // Looks the record up by path to see which document it has now. The identity d3 stays with the
    // name notes.md, although the bytes it had before are now under notes.md.bak.
    auto saved = vfs->pathHelper().fileFromPath("/Acme/Projects/notes.md");
    ASSERT_TRUE(saved && saved->document());
    EXPECT_EQ(saved->document()->entityID(), "d3");
    EXPECT_EQ(saved->document()->name(), "notes.md");
    EXPECT_EQ(contentOf("/Acme/Projects/notes.md"), "new notes");
    EXPECT_EQ(contentOf("/Acme/Projects/notes.md.bak"), "# notes\n");
}

TEST_F(Moves, DocumentToAnotherTenantBecomesAnUnshareAndANewUpload)
{
    addSecondTenant();
    auto document = tenantDao->document().findByID("d1");
    // Makes version 3 the current one, while the loop below also puts version 2 on disk, so that
    // the move has an older version to leave behind.
    document->setVersion(3);
    document->setDiskVersion(3);
    tenantDao->save();
    for (const char* version : {"2", "3"}) {
        std::filesystem::create_directories(std::filesystem::path(downloads) / "d1" / version);
        std::ofstream(std::filesystem::path(downloads) / "d1" / version / "d1") << "version " << version;
    }

    ASSERT_EQ(renameError("/Acme/Projects/Specs/a.txt", "/Beta/Inbox/a.txt"), 0);
    // A document is not handed from one tenant to another: leaving becomes an unshare under t1 and
    // arriving an upload under t2, in that order.
    EXPECT_EQ(queuedKinds(), (std::vector<std::string>{"VCDocumentUnshare", "VCFileUpload"}));
    EXPECT_EQ(queued<VCDocumentUnshare>()[0]->tenantID(), "t1");
    auto upload = queued<VCFileUpload>()[0];
    EXPECT_EQ(upload->tenantID(), "t2");
    // Only the current version moves, re-filed under the new record's temporary identifier.
    auto moved = otherTenantDao->file().findByID(upload->entityID());
    ASSERT_TRUE(moved);
    // `dataOf` reads version 1 by default, so the bytes that were version 3 of d1 count as version
    // 1 under the new record.
    EXPECT_EQ(dataOf(moved->entityID()), "version 3");
    // The old document's whole folder goes, including version 2, which was not moved.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(downloads) / "d1"));
    EXPECT_EQ(contentOf("/Beta/Inbox/a.txt"), "version 3");
    EXPECT_EQ(statError("/Acme/Projects/Specs/a.txt"), ENOENT);
}

TEST_F(Moves, RefusedMovesToAnotherTenant)
{
    addSecondTenant();
    // A server identifier that is no plain name never leads outside the content cache.
    auto odd = tenantDao->document().insertNew();
    // Used as a folder name in the cache, this identifier would turn `<downloads>/..` into the
    // folder above. The move of odd.txt must therefore be refused.
    odd->setEntityID("..");
    odd->setVersion(1);
    odd->setDiskVersion(1);
    auto oddFile = tenantDao->file().insertNew();
    oddFile->setEntityID("file-odd");
    oddFile->setFilename("odd.txt");
    oddFile->setDocument(odd);
    oddFile->setParent(projects);
    auto theirs = otherTenantDao->document().insertNew();
    theirs->setEntityID("d5");
    theirs->setVersion(1);
    // Occupies the name taken.txt in the other tenant's inbox, so that a move onto it meets an
    // existing file.
    auto taken = otherTenantDao->file().insertNew();
    taken->setEntityID("file-d5");
    taken->setFilename("taken.txt");
    taken->setDocument(theirs);
    taken->setParent(inbox);
    tenantDao->save();
    otherTenantDao->save();
    ASSERT_EQ(shell("mkdir " + at("/Acme/Projects/Empty")).status, 0);
    // The folder was just made through the drive, which may have queued a command for it. With the
    // queue cleared, the check for an empty queue at the end concerns the refused moves alone.
    vfs->commandQueue().mutableVfsCommands().clear();

    struct Case {
        std::string from;
        std::string to;
        const char* what;
        int error;  // EPERM: the drive never moves such an item; EACCES: this item cannot move now
    };
    for (const Case& c : {Case{"/Acme/Projects/Specs/b.pdf", "/Beta/Inbox/b.pdf", "content never downloaded", EACCES},
                          Case{"/Acme/Projects/notes.md", "/Beta/Inbox/taken.txt", "name taken", EACCES},
                          Case{"/Acme/Projects/odd.txt", "/Beta/Inbox/odd.txt", "unsafe identifier", EACCES},
                          Case{"/Acme/Projects/Empty", "/Beta/Inbox/Empty", "folder", EPERM}}) {
        EXPECT_EQ(renameError(c.from, c.to), c.error) << c.what;
        EXPECT_EQ(statError(c.from), 0) << c.what;
    }
    EXPECT_EQ(listing("/Beta/Inbox"), "taken.txt\n");
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << testing::PrintToString(queuedKinds());
}

TEST_F(Moves, RefreshesNeverLeaveTheMount)
{
    // The same document in two more folders; one of them has a name that is no plain name.
    auto document = tenantDao->document().findByID("d3");
    for (const auto& [id, name] : {std::pair{"f-safe", "Copies"}, std::pair{"f-odd", ".."}}) {
        auto folder = addFolder(id, name, projects);
        auto file = tenantDao->file().insertNew();
        file->setEntityID(std::string("file-d3-") + id);
        file->setFilename("notes.md");
        file->setDocument(document);
        file->setParent(folder);
    }
    tenantDao->save();
    // The document now has a file in three folders. Renaming it in one of them changes what the
    // other two should show, so those folders are due for a refresh.
    ASSERT_EQ(renameError("/Acme/Projects/notes.md", "/Acme/Projects/readme.md"), 0);
    const auto refreshes = recordedStartingWith(*recorder, "workspace.refreshPaths");
    // Two folders are affected but one refresh is expected. Copies is refreshed, while the folder
    // named `..` is passed over, since its path would resolve to the folder above Projects.
    ASSERT_EQ(refreshes.size(), 1u) << testing::PrintToString(refreshes);
    EXPECT_TRUE(refreshes[0].ends_with("/Projects/Copies")) << refreshes[0];
}

}  // namespace
}  // namespace quorvia::test
