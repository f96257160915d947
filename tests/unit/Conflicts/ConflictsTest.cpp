/*
 * Exercises the conflict manager, its two resolvers and the resolution of a conflict from a
 * notification, on top of the pipeline fixture. A conflict is recorded as remote fields on a
 * document, and the manager turns it into one virtual copy beside each file of that document,
 * found by folder or by path. Resolving clears the conflict from the document and from the
 * manager: "commit" queues an upload of the local version, while "revert" adopts the remote one.
 */
#include "unit/Pipeline/PipelineFixture.h"

#include "CoreLib/Conflicts/ConflictFile.h"
#include "CoreLib/Conflicts/ConflictManager.h"
#include "CoreLib/Conflicts/ConflictResolution.h"
#include "CoreLib/Conflicts/ConflictResolver.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/DriveDates.h"
#include "Platform/AtomicFile.h"

#include <unistd.h>

namespace quorvia::test {
namespace {

// A tenant with the real conflict manager, and a document "doc-7" filed as Report.txt in two
// folders, in conflict with the server's version 4 named "Report final.txt".
class Conflicts : public PipelineFixture {
public:
    // The resources directory is set before the base setup runs, and a value already in the
    // environment is kept. The factory is replaced before this setup asks for the conflict
    // manager; the cast then proves that the real one came back and not another implementation.
    void SetUp() override
    {
        ::setenv(kEnvResourcesDirectory, QUORVIA_SOURCE_DIR "/resources", 0);
        PipelineFixture::SetUp();
        auto factories = registry->factories();
        factories.conflictManager = [](const std::string& tenantID) { return std::make_shared<ConflictManager>(tenantID); };
        registry->setFactories(factories);
        conflicts = std::dynamic_pointer_cast<ConflictManager>(manager->conflictManager());
        ASSERT_TRUE(conflicts);
        // The commit resolver gets a callable, so the fixture's queue pointer is read when the
        // resolver asks for it and not copied here.
        conflicts->setResolver({{"commit", std::make_shared<ConflictResolverByCommit>([this] { return queue.get(); })},
                                {"revert", std::make_shared<ConflictResolverByRevert>()}});
        c = collection("col-1", "C");
        a = folder("fol-a", "A", c);
        b = folder("fol-b", "B", c);
        inA = file("file-a", "Report.txt", a, "doc-7");
        inB = file("file-b", "Report.txt", b, "doc-7");
        document = inA->document();
        // These are the local side of the conflict: version 3 and its upload date. The remote side
        // set in conflict() is later in both.
        document->setVersion(3);
        document->setDateUpload(Date{1700000000});
        dao->save();
    }

    // Writes the remote side to the document and saves it before registering its files. A second
    // call overwrites the remote side, which is how a test lets a newer version arrive.
    void conflict(const std::string& remoteName = "Report final.txt", std::int64_t version = 4)
    {
        document->setRemoteConflictVersion(version);
        document->setRemoteConflictFilename(remoteName);
        document->setRemoteConflictDate(Date{1800000000});
        dao->save();
        for (const auto& each : document->files())
            conflicts->registerConflict(each);
    }
    std::vector<std::string> copiesIn(const std::shared_ptr<DBIFolder>& container)
    {
        return conflicts->conflictFilenamesForParent(*container);
    }
    // The result tells whether there was a conflict to resolve. The method must be "commit" or
    // "revert", because at() throws for an unknown key.
    bool resolve(const std::string& method, const std::shared_ptr<DBFile>& which)
    {
        return conflicts->resolver().at(method)->resolve(which);
    }

    std::shared_ptr<ConflictManager> conflicts;
    std::shared_ptr<DBCollection> c;
    std::shared_ptr<DBFolder> a, b;
    std::shared_ptr<DBFile> inA, inB;
    std::shared_ptr<DBDocument> document;
};

TEST_F(Conflicts, NothingConflictedAnswersNoEverywhere)
{
    EXPECT_FALSE(conflicts->hasConflicts());
    EXPECT_FALSE(conflicts->hasConflictsForAncestor(*c));
    EXPECT_FALSE(conflicts->hasConflictsForParent(*a));
    EXPECT_FALSE(conflicts->conflictForPath("/Acme/C/A/Report.txt"));
    EXPECT_TRUE(copiesIn(a).empty());
}

TEST_F(Conflicts, EachFolderOfTheDocumentShowsOneCopyBuiltFromTheStore)
{
    document->setRemoteConflictVersion(4);
    document->setRemoteConflictFilename("Report final.txt");
    dao->save();
    // Nothing registered, as after a restart: the registry is read from the conflicted documents.
    conflicts->reloadData();
    ASSERT_TRUE(conflicts->hasConflicts());
    // The name joins the local base name, the remote version, the remote base name and the remote
    // extension: Report, 4, Report final and .txt.
    const std::string name = "Report (server version 4 of Report final).txt";
    EXPECT_EQ(copiesIn(a), std::vector<std::string>{name});
    EXPECT_EQ(copiesIn(b), std::vector<std::string>{name});
    // C is above both folders but holds no copy itself, so the question about ancestors is
    // answered yes and the one about the direct parent no.
    EXPECT_TRUE(conflicts->hasConflictsForAncestor(*c));
    EXPECT_FALSE(conflicts->hasConflictsForParent(*c));
    EXPECT_TRUE(conflicts->conflictForPath("/Acme/C/A/" + name));
    EXPECT_TRUE(conflicts->conflictForPath("/Acme/C/B/" + name));
    EXPECT_FALSE(conflicts->conflictForPath("/Acme/C/" + name));

    // Registering the same files again replaces their copies: still one per file.
    conflicts->registerConflict(inA);
    conflicts->registerConflict(inB);
    EXPECT_EQ(conflicts->conflicts().size(), 2u);

    // A restart forgets the registry; the store brings it back.
    conflicts->reloadData();
    EXPECT_EQ(conflicts->conflicts().size(), 2u);

    // Unregistering by file drops the copy of that file alone, so folder B keeps its own.
    // Unregistering by document drops what is left.
    conflicts->unregisterConflictForFile(*inA);
    EXPECT_TRUE(copiesIn(a).empty());
    EXPECT_EQ(copiesIn(b).size(), 1u);
    conflicts->unregisterConflictForDocument(*document);
    EXPECT_FALSE(conflicts->hasConflicts());
}

TEST_F(Conflicts, CopyNameFollowsTheRemoteNameAndTheDriveRules)
{
    struct Case {
        const char* remote;
        const char* expected;
    } cases[] = {
        {"Report final.txt", "Report (server version 4 of Report final).txt"},
        {"Notes", "Report (server version 4 of Notes)"},
        // The copy holds the server's bytes: it ends with their extension, once.
        {"Report.md", "Report (server version 4 of Report).md"},
        {"Report.tar.gz", "Report (server version 4 of Report.tar).gz"},
        // A server name may hold what a drive name cannot, and arrives composed.
        {"a/b.pdf", "Report (server version 4 of a:b).pdf"},
        {"Caf\xC3\xA9.txt", "Report (server version 4 of Cafe\xCC\x81).txt"},
    };
    // Each pass changes the remote name of the same document and registers its files again, which
    // replaces their copies. Folder A therefore lists one name per pass and not a growing list.
    for (const auto& each : cases) {
        conflict(each.remote);
        conflicts->resetFusePaths();
        EXPECT_EQ(copiesIn(a), std::vector<std::string>{each.expected}) << each.remote;
    }
    // The drive hands over decomposed paths; a composed path names the same copy.
    EXPECT_TRUE(conflicts->conflictForPath("/Acme/C/A/Report (server version 4 of Caf\xC3\xA9).txt"));
}

TEST_F(Conflicts, CopyFollowsItsFileOnceThePathsAreReset)
{
    conflict();
    const std::string name = copiesIn(a).front();
    // The file moves to folder B under another name, since B already has a Report.txt. The manager
    // is not told of the move; resetting the paths makes it place the copy by the file's current
    // parent.
    inA->setParent(b);
    inA->setFilename("Report (id ile-a).txt");
    dao->save();
    conflicts->resetFusePaths();
    EXPECT_FALSE(conflicts->conflictForPath("/Acme/C/A/" + name));
    EXPECT_TRUE(copiesIn(a).empty());
    // Both files of the document are now in B, and each has its own copy there.
    EXPECT_EQ(copiesIn(b).size(), 2u);
}

TEST_F(Conflicts, CopyAttributesComeFromTheRemoteVersion)
{
    conflict();
    auto copy = conflicts->conflictForPath("/Acme/C/A/" + copiesIn(a).front());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->attributes.posixPermissions, 0400u) << "read-only, as the drive treats it";
    EXPECT_EQ(copy->attributes.ownerAccountID, getuid());
    EXPECT_EQ(copy->attributes.groupOwnerAccountID, getgid());
    EXPECT_EQ(copy->attributes.type, FileType::Regular);
    // Creation comes from the document's upload date and modification from the remote conflict
    // date, so the two come from different sides of the conflict.
    EXPECT_EQ(copy->attributes.creationDate, DriveDates::toTimePoint(Date{1700000000}));
    EXPECT_EQ(copy->attributes.modificationDate, DriveDates::toTimePoint(Date{1800000000}));
    // Not downloaded yet: nothing to read.
    EXPECT_EQ(copy->attributes.size, 0);
    EXPECT_EQ(copy->dataFilePath, *document->conflictDataFileURL());

    // Nothing has been downloaded, so the test makes the folder itself before it writes the file.
    std::filesystem::create_directories(copy->dataFilePath.parent_path());
    ASSERT_TRUE(writeFileAtomically(copy->dataFilePath.string(), "server bytes"));
    // "server bytes" is 12 bytes long. The size is taken from the file at lookup, with no need to
    // register the conflict again.
    EXPECT_EQ(conflicts->conflictForPath("/Acme/C/A/" + copiesIn(a).front())->attributes.size, 12);

    // Dates the records lack are the reference date.
    document->setDateUpload(std::nullopt);
    document->setRemoteConflictDate(std::nullopt);
    // The dates were changed without a save or a path reset, so a lookup must read them from the
    // live record.
    copy = conflicts->conflictForPath("/Acme/C/A/" + copiesIn(a).front());
    EXPECT_EQ(copy->attributes.creationDate, DriveDates::referenceDate());
    EXPECT_EQ(copy->attributes.modificationDate, DriveDates::referenceDate());
}

TEST_F(Conflicts, CommitQueuesOneUploadAndKeepsTheLocalVersion)
{
    conflict();
    // The conflict belongs to the document, so resolving through either file settles it for both.
    // The file used here decides which one the upload names.
    ASSERT_TRUE(resolve("commit", inB));
    EXPECT_FALSE(document->hasConflict());
    EXPECT_FALSE(document->remoteConflictFilename());
    // The remote version and filename are cleared but the remote date stays, so a date alone does
    // not mean that there is a conflict.
    EXPECT_EQ(document->remoteConflictDate(), Date{1800000000});
    EXPECT_EQ(document->version(), 3);
    EXPECT_EQ(document->name(), "Report.txt");
    EXPECT_FALSE(conflicts->hasConflicts());
    auto uploads = ofKind<VCFileUpload>(queue->vfsCommands());
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads.front()->entityMID(), inB->objectID());
    // Together with the check above this proves that the upload is the only command queued: the
    // second file of the document gets none.
    EXPECT_EQ(queue->vfsCommands().size(), 1u);

    // Twice: nothing left to resolve.
    EXPECT_FALSE(resolve("commit", inB));
    EXPECT_FALSE(resolve("revert", inA));
    EXPECT_EQ(queue->vfsCommands().size(), 1u);
    EXPECT_EQ(document->version(), 3);
}

TEST_F(Conflicts, RevertTakesTheRemoteVersionAndNameWithoutARequest)
{
    conflict();
    // A sibling already carries the remote name in one folder.
    file("other", "Report final.txt", b);
    dao->save();
    // Gives the file a pending status, so that the zero count further down shows that revert
    // removed it.
    manager->statusManager()->push(inA->objectID());
    ASSERT_TRUE(resolve("revert", inA));
    EXPECT_FALSE(document->hasConflict());
    EXPECT_EQ(document->version(), 4);
    EXPECT_EQ(document->name(), "Report final.txt");
    // The path of the data is the document's directory, then the version, then the document ID.
    // Taking version 4 therefore also moves the address of the data.
    EXPECT_EQ(document->dataFileURL(), document->dataDirectoryURL().value() / "4" / "doc-7");
    EXPECT_EQ(inA->filename(), "Report final.txt");
    // The sibling in B already owns the plain remote name, so this file gets one with an ID added.
    // The document's name and the file in A keep the plain form.
    EXPECT_EQ(inB->filename(), "Report final (id doc-7).txt");
    EXPECT_TRUE(queue->vfsCommands().empty());
    // Revert changes local records only. A command or a provider call here would mean that it went
    // to the server.
    EXPECT_TRUE(provider->calls.empty());
    EXPECT_EQ(statusCount(inA), 0);
    EXPECT_FALSE(conflicts->hasConflicts());

    EXPECT_FALSE(resolve("revert", inA));
    EXPECT_EQ(document->version(), 4);
}

// A notification shows one remote version; its choice resolves that conflict, never one the
// person has not seen.
TEST_F(Conflicts, ANotificationResolvesOnlyTheVersionItShowed)
{
    using Outcome = ConflictResolution::Outcome;
    conflict("Report final.txt", 4);
    // A newer version became the remote side after the notification of version 4.
    conflict("Report final.txt", 5);
    // The version passed in is compared with the current remote one, 4 against 5. On a mismatch
    // neither method may touch the conflict, the version or the queue.
    EXPECT_EQ(ConflictResolution::resolveShownConflict("commit", kTenant, "doc-7", 4), Outcome::Outdated);
    EXPECT_EQ(ConflictResolution::resolveShownConflict("revert", kTenant, "doc-7", 4), Outcome::Outdated);
    EXPECT_TRUE(document->hasConflict());
    EXPECT_EQ(document->version(), 3);
    EXPECT_TRUE(queue->vfsCommands().empty());

    EXPECT_EQ(ConflictResolution::resolveShownConflict("commit", kTenant, "doc-7", 5), Outcome::Resolved);
    EXPECT_FALSE(document->hasConflict());
    EXPECT_EQ(ofKind<VCFileUpload>(queue->vfsCommands()).size(), 1u);
    // The same choice made twice reports that no conflict is left, which differs from Outdated,
    // where one still exists.
    EXPECT_EQ(ConflictResolution::resolveShownConflict("commit", kTenant, "doc-7", 5), Outcome::NoConflict);
}

TEST_F(Conflicts, ResolvingTellsTheDesktopAboutEveryFolderOfTheDocument)
{
    conflict();
    resolve("commit", inA);
    // The refresh is delivered through the main queue, so the recorder has nothing to show until
    // the pending work has run.
    mainQueue->runPending();
    auto recorded = recorder->events();
    // One event carries both folders, separated by a comma, although only the file in A was passed
    // to the resolver.
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), "workspace.refreshPaths " + mountPath() + "/Acme/C/A," + mountPath() + "/Acme/C/B"),
              recorded.end());
}

}  // namespace
}  // namespace quorvia::test
