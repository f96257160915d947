/*
 * Changes folders and files on a mounted drive through shell tools and direct system calls, then
 * checks what came of it in three places: the drive's listings, the mirror's records and the queue
 * of commands meant for the service. Removals reach the queue with a delay, so tests wait with
 * runUntil() for an expected command, or call settle() before they assert that nothing was queued.
 * The last two tests play the application's own changes through DriveEcho, which must reach
 * records marked as timeline changes and be refused for the others. The starting tree is
 * Acme/Projects with Specs (a.txt, b.pdf) and notes.md.
 */
#include "DriveChangesFixture.h"

#include "CoreLib/DataProvider/Root/DriveEcho.h"
#include "CoreLib/Persistence/DBLock.h"
#include "CoreLib/Persistence/MirrorTypes.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderMove.h"
#include "CoreLib/VFS/Commands/VCFolderRename.h"
#include "CoreLib/VFS/Commands/VCFolderErase.h"
#include "Platform/OwnDriveChange.h"

#include <algorithm>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvia::test {
namespace {

using FolderChanges = DriveChangesFixture;

TEST_F(FolderChanges, MkdirMakesANewFolderAndQueuesItsCreation)
{
    // What the queued command must say about the parent. Drafts lies directly in the collection,
    // so its parent is c1 and not a folder; Old lies in Specs, so its parent is the folder f1.
    struct Case {
        std::string path;
        bool parentIsFolder;
        std::string parentID;
    };
    for (const Case& c : {Case{"/Acme/Projects/Drafts", false, "c1"}, Case{"/Acme/Projects/Specs/Old", true, "f1"}}) {
        auto result = shell("mkdir " + at(c.path));
        ASSERT_EQ(result.status, 0) << c.path << ": " << result.output;
        auto folder = vfs->pathHelper().folderFromPath(c.path);
        ASSERT_TRUE(folder) << c.path;
        // The record exists as soon as mkdir returns, under an id made here, unlike the plain ids
        // of the prepared records such as f1.
        EXPECT_TRUE(folder->entityID().starts_with("new_")) << folder->entityID();
        auto creates = queued<VCFolderCreate>();
        ASSERT_FALSE(creates.empty());
        // The first pass leaves its command in the queue, so the second pass has to look at the
        // newest one, which is at the back.
        EXPECT_EQ(creates.back()->path(), c.path);
        EXPECT_EQ(creates.back()->parentIsFolder(), c.parentIsFolder) << c.path;
        EXPECT_EQ(creates.back()->parentID(), c.parentID) << c.path;
        EXPECT_EQ(statError(c.path), 0) << c.path;
    }
    EXPECT_EQ(queued<VCFolderCreate>().size(), 2u);
    EXPECT_EQ(shell("touch " + at("/Acme/Projects/Drafts/x.txt")).status, 0) << "the new folder takes files";
}

TEST_F(FolderChanges, MkdirOfAFolderTheTimelineCreatesQueuesNothing)
{
    // The record is already in the mirror but marked as being created by the timeline, which keeps
    // it off the drive: stat gives ENOENT until the mkdir below.
    auto echoed = addFolder("f-echo", "FromServer", projects);
    echoed->setTimelineCreated(true);
    tenantDao->save();
    EXPECT_EQ(statError("/Acme/Projects/FromServer"), ENOENT);

    ASSERT_EQ(shell("mkdir " + at("/Acme/Projects/FromServer")).status, 0);
    // The mkdir takes over the waiting record and clears its mark instead of making a second
    // record, so there is no creation to report.
    EXPECT_FALSE(echoed->timelineCreated());
    EXPECT_EQ(statError("/Acme/Projects/FromServer"), 0);
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << testing::PrintToString(queuedKinds());
}

TEST_F(FolderChanges, RmdirOfAFolderThatShowsChildrenIsRefusedAsNotEmpty)
{
    // The system call is made directly because the exact error matters here; a shell command would
    // give only an exit status.
    EXPECT_EQ(errnoOf([path = at("/Acme/Projects/Specs")] { return ::rmdir(path.c_str()); }), ENOTEMPTY);
    // An empty queue right after the call would prove little, as removals are queued late. The
    // check counts only once the drive has settled.
    settle();
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << testing::PrintToString(queuedKinds());
    EXPECT_TRUE(vfs->dispatchService().rootRequests().empty());
    EXPECT_EQ(listing("/Acme/Projects/Specs"), "a.txt\nb.pdf\n");
}

TEST_F(FolderChanges, RmdirOfAnEmptyFolderBecomesOneErase)
{
    addFolder("f-empty", "Empty", projects);
    ASSERT_EQ(shell("rmdir " + at("/Acme/Projects/Empty")).status, 0);
    EXPECT_EQ(statError("/Acme/Projects/Empty"), ENOENT) << "hidden while its removal is pending";
    // The folder vanishes from the drive at once, but its erase is queued only after a delay, and
    // this thread has to keep running the main queue for that to happen.
    ASSERT_TRUE(runUntil([&] { return !queued<VCFolderErase>().empty(); }, kEventDeadlineSeconds));
    EXPECT_EQ(queued<VCFolderErase>()[0]->entityID(), "f-empty");
}

TEST_F(FolderChanges, RecursiveRemovalBecomesOneEraseOfTheTopFolder)
{
    // rm works from the inside out: it unlinks a.txt and b.pdf, then removes Specs. These three
    // removals have to be merged into one command for the folder.
    auto result = shell("rm -r " + at("/Acme/Projects/Specs"));
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_TRUE(runUntil([&] { return !queued<VCFolderErase>().empty(); }, kEventDeadlineSeconds));
    settle();
    // Compared as a whole list, so a stray VCFileDelete for one of the children would fail the
    // test even if the erase of f1 is there too.
    EXPECT_EQ(queuedKinds(), std::vector<std::string>{"VCFolderErase"});
    EXPECT_EQ(queued<VCFolderErase>()[0]->entityID(), "f1");
    EXPECT_EQ(listing("/Acme/Projects"), "notes.md\n");
}

TEST_F(FolderChanges, RemovingAFolderAndCreatingItAgainKeepsTheFolder)
{
    addFolder("f-empty", "Empty", projects);
    // Made again right after its removal, by the same program: two processes started by a shell
    // can be further apart on a busy machine than the removal is held for a re-creation.
    const int error = errnoOf([path = at("/Acme/Projects/Empty")] {
        // mkdir runs only if rmdir succeeded, so a failure of either call ends in -1 with that
        // call's errno.
        return ::rmdir(path.c_str()) == 0 ? ::mkdir(path.c_str(), 0755) : -1;
    });
    ASSERT_EQ(error, 0) << std::strerror(error);
    settle();
    // The two changes cancel out: the held removal is dropped and the mkdir queues no creation.
    // The id checked below is still f-empty; a folder made afresh would have one starting with
    // "new_".
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << testing::PrintToString(queuedKinds());
    auto folder = vfs->pathHelper().folderFromPath("/Acme/Projects/Empty");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->entityID(), "f-empty");
}

TEST_F(FolderChanges, RemovalsInAnArchivedCollectionAreRefused)
{
    // The date sits on the collection alone, and yet it protects what lies inside: both a folder
    // and a file are tried, and both must answer EACCES.
    projects->setArchivedDate(dateAt(1700000900));
    addFolder("f-empty", "Empty", projects);
    EXPECT_EQ(errnoOf([path = at("/Acme/Projects/Empty")] { return ::rmdir(path.c_str()); }), EACCES);
    EXPECT_EQ(errnoOf([path = at("/Acme/Projects/notes.md")] { return ::unlink(path.c_str()); }), EACCES);
    settle();
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << testing::PrintToString(queuedKinds());
    // Listings put capitals before small letters, so Empty and Specs come ahead of notes.md.
    EXPECT_EQ(listing("/Acme/Projects"), "Empty\nSpecs\nnotes.md\n");
}

TEST_F(FolderChanges, FolderRenameQueuesTheRename)
{
    ASSERT_EQ(shell("mv " + at("/Acme/Projects/Specs") + " " + at("/Acme/Projects/Plans")).status, 0);
    auto renames = queued<VCFolderRename>();
    ASSERT_EQ(renames.size(), 1u);
    // The children follow without commands of their own, as they hang on the folder's record and
    // not on its path.
    EXPECT_EQ(listing("/Acme/Projects/Plans"), "a.txt\nb.pdf\n");
    EXPECT_EQ(statError("/Acme/Projects/Specs"), ENOENT);
    // The mirror takes the new name at once, while the command is still waiting in the queue. The
    // record stays f1.
    EXPECT_EQ(tenantDao->folder().findByID("f1")->filename(), "Plans");
}

TEST_F(FolderChanges, FolderRenamedOntoAnExistingFolderHandsOverItsChildren)
{
    addFolder("f-other", "Other", projects);
    // rename() is called directly because mv, given an existing folder as its target, would move
    // Specs into it as Other/Specs. The system call replaces the target, which is allowed here
    // since Other is empty.
    ASSERT_EQ(renameError("/Acme/Projects/Specs", "/Acme/Projects/Other"), 0);
    EXPECT_EQ(listing("/Acme/Projects/Other"), "a.txt\nb.pdf\n");
    EXPECT_EQ(statError("/Acme/Projects/Specs"), ENOENT);
    // Two folders become one: the record of the renamed folder goes, although its children live on
    // under Other.
    EXPECT_FALSE(tenantDao->folder().findByID("f1"));
    auto moves = queued<VCFolderMove>();
    ASSERT_EQ(moves.size(), 1u);
    // The command is a move with this flag set, and not a VCFolderRename, because the target name
    // already belonged to a folder.
    EXPECT_TRUE(moves[0]->moveOverExistingFolder());
}

TEST_F(FolderChanges, FolderMovedIntoAContainerHoldingItsNameIsRefused)
{
    auto other = addFolder("f-other", "Other", projects);
    addFolder("f-same", "Specs", other);
    // The folder in the way, f-same, is empty, and still the answer is ENOTEMPTY. Unlike the
    // rename within one parent in the test above, this one would also change the parent.
    EXPECT_EQ(renameError("/Acme/Projects/Specs", "/Acme/Projects/Other/Specs"), ENOTEMPTY);
    settle();
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << testing::PrintToString(queuedKinds());
    EXPECT_EQ(listing("/Acme/Projects/Specs"), "a.txt\nb.pdf\n");
    EXPECT_EQ(listing("/Acme/Projects/Other"), "Specs\n");
    // The drive's listing alone could hide a half-made move, so the record's parent is checked as
    // well.
    EXPECT_EQ(tenantDao->folder().findByID("f1")->parent()->entityID(), projects->entityID());
}

TEST_F(FolderChanges, FileRenameQueuesTheRenameAndKeepsTheContent)
{
    ASSERT_EQ(shell("mv " + at("/Acme/Projects/Specs/a.txt") + " " + at("/Acme/Projects/Specs/c.txt")).status, 0);
    auto renames = queued<VCFileRename>();
    ASSERT_EQ(renames.size(), 1u);
    // The command names the file record, file-d1, whereas the new name is also found on the
    // document d1 below. Both records have to follow the rename.
    EXPECT_EQ(renames[0]->entityID(), "file-d1");
    EXPECT_EQ(tenantDao->document().findByID("d1")->name(), "c.txt");
    // The cached copy is stored under the document's id and version, not under its name, so a
    // rename leaves it where it is and the old content stays readable.
    EXPECT_EQ(contentOf("/Acme/Projects/Specs/c.txt"), "hello");
}

TEST_F(FolderChanges, RefusedFileRenamesLeaveTheOldName)
{
    // d3 is notes.md and gets a lock; d2 is b.pdf and gets a conflict, with remote version 2
    // against its own version 1. d1, a.txt, stays untouched, so in its case only the new name can
    // be the reason for the refusal.
    auto lockedDocument = tenantDao->document().findByID("d3");
    auto lock = tenantDao->lock().insertNew();
    lock->setEntityID(kLockCreateNewVersion);
    lockedDocument->addLocksObject(lock);
    auto conflicted = tenantDao->document().findByID("d2");
    conflicted->setRemoteConflictVersion(2);
    tenantDao->save();

    struct Case {
        const char* from;
        const char* to;
        const char* what;
    };
    for (const Case& c : {Case{"/Acme/Projects/Specs/a.txt", "/Acme/Projects/Specs/a.txt.quorvia", "cloud extension added"},
                          Case{"/Acme/Projects/notes.md", "/Acme/Projects/readme.md", "locked document"},
                          Case{"/Acme/Projects/Specs/b.pdf", "/Acme/Projects/Specs/c.pdf", "conflicted document"}}) {
        EXPECT_EQ(renameError(c.from, c.to), EACCES) << c.what;
        // A refusal must leave no trace: the old name still answers and the new one was never
        // made.
        EXPECT_EQ(statError(c.from), 0) << c.what;
        EXPECT_EQ(statError(c.to), ENOENT) << c.what;
    }
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << testing::PrintToString(queuedKinds());
}

TEST_F(FolderChanges, NewFileRenamedOntoADocumentBecomesItsNewVersion)
{
    // The way many editors save: write a hidden temporary file beside the document, then rename it
    // over the original.
    ASSERT_EQ(shell("printf 'version two' > " + at("/Acme/Projects/Specs/.a.txt.tmp")).status, 0);
    // The rename must come after the temporary file's release has been queued. Otherwise there
    // might be no command of its own yet, and the check that such commands are dropped would prove
    // nothing.
    ASSERT_TRUE(runUntil([&] { return !releaseCommands().empty(); }, kEventDeadlineSeconds));
    ASSERT_EQ(renameError("/Acme/Projects/Specs/.a.txt.tmp", "/Acme/Projects/Specs/a.txt"), 0);

    EXPECT_EQ(queuedKinds(), std::vector<std::string>{"VCFileUpload"}) << "the new file's own commands are dropped";
    // The upload carries the id of the file that was there before, so the service gets a new
    // version of d1 and not a new document.
    EXPECT_EQ(queued<VCFileUpload>()[0]->entityID(), "file-d1");
    EXPECT_EQ(contentOf("/Acme/Projects/Specs/a.txt"), "version two");
    EXPECT_EQ(listing("/Acme/Projects/Specs"), "a.txt\nb.pdf\n");
    // "version two" has 11 bytes, so the size was taken from the new content.
    EXPECT_EQ(tenantDao->document().findByID("d1")->size(), 11);
}

TEST_F(FolderChanges, NoReplaceRenameOntoAHiddenNameIsRefused)
{
    ASSERT_EQ(shell("rm " + at("/Acme/Projects/Specs/a.txt")).status, 0);
    EXPECT_EQ(statError("/Acme/Projects/Specs/a.txt"), ENOENT);
    // Taken while the removal waits to be dispatched and still once it is queued for the server.
    EXPECT_EQ(renameError("/Acme/Projects/Specs/b.pdf", "/Acme/Projects/Specs/a.txt", RENAME_NOREPLACE), EEXIST);
    ASSERT_TRUE(runUntil([&] { return !queued<VCFileDelete>().empty(); }, kEventDeadlineSeconds)) << testing::PrintToString(queuedKinds());
    // The name leads two lives at this point: stat() finds nothing under it, while a rename that
    // must not replace anything is told that it exists.
    EXPECT_EQ(statError("/Acme/Projects/Specs/a.txt"), ENOENT);
    EXPECT_EQ(renameError("/Acme/Projects/Specs/b.pdf", "/Acme/Projects/Specs/a.txt", RENAME_NOREPLACE), EEXIST)
        << "the removal is queued";
    // The counter-check: the same file and flag work with a name that was never used, so the
    // refusals above came from the target name.
    EXPECT_EQ(renameError("/Acme/Projects/Specs/b.pdf", "/Acme/Projects/Specs/c.pdf", RENAME_NOREPLACE), 0);
}

TEST_F(FolderChanges, ARemovedNameIsFreeAtOnceForAnotherProgramsNoReplaceRename)
{
    // A save by another program: the original removed, the new file renamed into place with a
    // no-replace rename (refused silently by mv -n) while the delete still waits.
    const std::string file = at("/Acme/Projects/Specs/a.txt");
    // The && chain makes each program start only after the one before it has ended with success,
    // so the rm is complete when mv asks for the name.
    ASSERT_EQ(shell("printf 'saved' > " + file + ".new && rm " + file + " && mv -n " + file + ".new " + file).status, 0);
    EXPECT_EQ(contentOf("/Acme/Projects/Specs/a.txt"), "saved");
    // Shows that mv really moved the file, since a silent refusal would have left the .new file
    // behind.
    EXPECT_EQ(statError("/Acme/Projects/Specs/a.txt.new"), ENOENT);
    // Asks through yet another process. stat prints "regular empty file" for a file of size zero,
    // so this answer also shows that the size is not zero.
    EXPECT_EQ(shell("stat -c %F " + file).output, "regular file\n");
    // A name the drive still shows stays refused.
    ASSERT_EQ(shell("printf 'other' > " + file + ".new && mv -n " + file + ".new " + file).status, 0);
    // The content decides whether the second mv moved anything: it would read "other" if the
    // visible file had been replaced.
    EXPECT_EQ(contentOf("/Acme/Projects/Specs/a.txt"), "saved");
}

TEST_F(FolderChanges, FileRemovals)
{
    // A document on the server is deleted there; a file that never reached it only here.
    ASSERT_EQ(shell("printf 'local' > " + at("/Acme/Projects/local.txt")).status, 0);
    ASSERT_EQ(shell("rm " + at("/Acme/Projects/notes.md") + " " + at("/Acme/Projects/local.txt")).status, 0);
    // Both names are gone from the listing at once, while the commands for them arrive later and
    // have to be waited for.
    EXPECT_EQ(listing("/Acme/Projects"), "Specs\n");
    ASSERT_TRUE(runUntil([&] { return queued<VCFileDelete>().size() == 2; }, kEventDeadlineSeconds)) << testing::PrintToString(queuedKinds());
}

TEST_F(FolderChanges, RemovingAFileTheTimelineDeletesRemovesItLocally)
{
    auto file = tenantDao->file().findByID("file-d1");
    // The mark says that the service's side has already removed the file. The rm then only
    // completes that in the mirror, and sending a delete would repeat it.
    file->setTimelineDeleted(true);
    tenantDao->save();
    ASSERT_EQ(shell("rm " + at("/Acme/Projects/Specs/a.txt")).status, 0);
    settle();
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << testing::PrintToString(queuedKinds());
    EXPECT_FALSE(tenantDao->file().findByID("file-d1"));
    // file-d1 is the document's one file, so the document record goes with it, and so does its
    // folder in the cache.
    EXPECT_FALSE(tenantDao->document().findByID("d1"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(downloads) / "d1")) << "the last file takes its data along";
}

// The echo of the service's removal, made by the application on its own drive, meets items it
// did not mark when the path leads meanwhile to others (a collection shared again, a folder made
// again under its name): refused, and nothing of them goes to the service as the person's.
TEST_F(FolderChanges, TheApplicationsOwnRemovalNeverBecomesThePersons)
{
    auto ownRemoval = [&](const std::string& drivePath) {
        // Made off the main thread, because the drive needs that thread free to answer the call.
        // The result is empty on success and holds the error text on failure.
        return offMain([path = at(drivePath)] { return DriveEcho::apply(DriveEcho::Operation::Remove, path, {}); });
    };
    // A file, a folder and a collection are tried in turn. Because nothing may change on a
    // refusal, each pass starts from the same tree.
    for (const std::string path : {"/Acme/Projects/Specs/a.txt", "/Acme/Projects/Specs", "/Acme/Projects"}) {
        // True means that an error text came back, so this line demands a failure.
        EXPECT_TRUE(ownRemoval(path)) << path << ": an item it did not mark is refused";
        settle();
        EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << path << ": " << testing::PrintToString(queuedKinds());
        EXPECT_TRUE(vfs->dispatchService().rootRequests().empty()) << path;
        EXPECT_EQ(listing("/Acme/Projects/Specs"), "a.txt\nb.pdf\n") << path;
    }

    // What it marked goes, from the drive and the mirror only.
    auto specs = tenantDao->folder().findByID("f1");
    ASSERT_TRUE(specs);
    specs->setTimelineDeleted(true);
    // The children are marked too. The first half of the test shows that an unmarked file is
    // refused, even when its removal comes from the application itself.
    for (const auto& node : specs->nodesRecursive())
        node->setTimelineDeleted(true);
    tenantDao->save();
    auto failure = ownRemoval("/Acme/Projects/Specs");
    // The text behind << is evaluated only if the check fails, so the empty result is not
    // dereferenced on success.
    EXPECT_FALSE(failure) << *failure;
    settle();
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << testing::PrintToString(queuedKinds());
    EXPECT_TRUE(vfs->dispatchService().rootRequests().empty());
    EXPECT_EQ(listing("/Acme/Projects"), "notes.md\n");
    EXPECT_FALSE(tenantDao->folder().findByID("f1"));
}

// The application's own create, rename and move on its drive (the echo of the service's) find a
// record it did not mark, or none, when the path leads meanwhile elsewhere: refused, nothing goes
// to the service as the person's change and the mirror stays. What it marked reaches the mirror only.
TEST_F(FolderChanges, TheApplicationsOwnCreateRenameAndMoveNeverBecomeThePersons)
{
    // Serves as the target of the folder moves below. It has to exist before the two snapshots are
    // taken, or it would show up as a difference.
    addFolder("f-later", "Later", projects);
    // DriveEcho::apply() reports text and not an errno, so the refusal is recognised by the
    // system's wording for EBUSY.
    const std::string busy = std::strerror(EBUSY);
    auto own = [&](DriveEcho::Operation operation, const std::string& from, const std::string& to) {
        // An empty target has to stay empty: at("") would give the mount folder itself.
        return offMain([operation, from = at(from), to = to.empty() ? std::string() : at(to)] {
            return DriveEcho::apply(operation, from, to);
        });
    };
    // A snapshot of the mirror as sorted full paths, so the order of findAll() does not matter. A
    // record marked for deletion gets a suffix, which reveals a change that leaves the path as it
    // was.
    auto mirrorNames = [&] {
        std::vector<std::string> names;
        for (const auto& node : tenantDao->node().findAll())
            names.push_back(node->fullPath() + (node->markedForDeletion() ? " (removed)" : ""));
        std::sort(names.begin(), names.end());
        return names;
    };
    auto drive = [&] { return listing("/Acme") + "|" + listing("/Acme/Projects") + "|" + listing("/Acme/Projects/Specs"); };
    const auto namesBefore = mirrorNames();
    const auto driveBefore = drive();

    using Operation = DriveEcho::Operation;
    struct Case {
        const char* what;
        Operation operation;
        std::string from;
        std::string to;
    };
    for (const Case& c : {
             // A creation uses only the first path. Rename keeps the parent and changes the name;
             // Move keeps the name and changes the parent.
             Case{"a folder with no record", Operation::CreateDirectory, "/Acme/Projects/Drafts", ""},
             Case{"a collection with no record", Operation::CreateDirectory, "/Acme/Shared", ""},
             Case{"a file's rename", Operation::Rename, "/Acme/Projects/notes.md", "/Acme/Projects/todo.md"},
             Case{"a folder's rename", Operation::Rename, "/Acme/Projects/Specs", "/Acme/Projects/Plans"},
             Case{"a collection's rename", Operation::Rename, "/Acme/Projects", "/Acme/Work"},
             Case{"a file's move", Operation::Move, "/Acme/Projects/notes.md", "/Acme/Projects/Specs/notes.md"},
             Case{"a folder's move", Operation::Move, "/Acme/Projects/Specs", "/Acme/Projects/Later/Specs"},
         }) {
        auto failure = own(c.operation, c.from, c.to);
        // value_or("") makes an unexpected success fail here as well, since the empty text does
        // not contain the wording for EBUSY.
        EXPECT_NE(failure.value_or("").find(busy), std::string::npos)
            << c.what << ": a record it did not mark is refused, not " << failure.value_or("made");
        settle();
        EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << c.what << ": " << testing::PrintToString(queuedKinds());
        EXPECT_EQ(mirrorNames(), namesBefore) << c.what;
        EXPECT_EQ(drive(), driveBefore) << c.what;
    }
    {
        // Never a file the service would receive as the person's new document.
        const int created = errnoOf([path = at("/Acme/Projects/new.txt")] {
            // Has to be alive during the open(). Without it this would be an ordinary new file,
            // which other tests create on the drive with success.
            const OwnDriveChange change;
            const int descriptor = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            if (descriptor >= 0)
                ::close(descriptor);
            // After a failed open() no other call runs before the return, so errno is still the
            // one open() set.
            return descriptor >= 0 ? 0 : -1;
        });
        EXPECT_EQ(created, EBUSY);
        settle();
        EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << testing::PrintToString(queuedKinds());
        EXPECT_EQ(mirrorNames(), namesBefore);
    }

    // What it marked reaches the mirror, and nothing goes to the service.
    auto made = addFolder("f-echo", "FromServer", projects);
    made->setTimelineCreated(true);
    auto notes = vfs->pathHelper().fileFromPath("/Acme/Projects/notes.md");
    auto specs = tenantDao->folder().findByID("f1");
    ASSERT_TRUE(notes && specs);
    // One mark for each operation below: notes.md renamed, Specs moved, the collection renamed,
    // and FromServer created just above.
    notes->setTimelineRenamed(true);
    specs->setTimelineMoved(true);
    projects->setTimelineRenamed(true);
    tenantDao->save();
    // The order matters: the collection's rename comes last because the other paths still begin
    // with /Acme/Projects.
    for (const Case& c : {
             Case{"a folder's creation", Operation::CreateDirectory, "/Acme/Projects/FromServer", ""},
             Case{"a file's rename", Operation::Rename, "/Acme/Projects/notes.md", "/Acme/Projects/todo.md"},
             Case{"a folder's move", Operation::Move, "/Acme/Projects/Specs", "/Acme/Projects/Later/Specs"},
             Case{"a collection's rename", Operation::Rename, "/Acme/Projects", "/Acme/Work"},
         }) {
        auto failure = own(c.operation, c.from, c.to);
        EXPECT_FALSE(failure) << c.what << ": " << *failure;
    }
    settle();
    EXPECT_TRUE(vfs->commandQueue().vfsCommands().empty()) << testing::PrintToString(queuedKinds());
    // A mark is good for one change and is cleared by it, so a later change by the person is not
    // mistaken for an echo.
    EXPECT_FALSE(made->timelineCreated() || notes->timelineRenamed() || specs->timelineMoved() || projects->timelineRenamed());
    // Compared with the records fetched before the changes, so these must be the same records
    // under new paths and not newly made ones.
    EXPECT_EQ(vfs->pathHelper().fileFromPath("/Acme/Work/todo.md"), notes);
    EXPECT_EQ(vfs->pathHelper().folderFromPath("/Acme/Work/Later/Specs"), specs);
    EXPECT_EQ(listing("/Acme/Work"), "FromServer\nLater\ntodo.md\n");
    EXPECT_EQ(listing("/Acme/Work/Later/Specs"), "a.txt\nb.pdf\n");
}

}  // namespace
}  // namespace quorvia::test
