/*
 * Checks the command classes with the help of two tables. One table builds a command, an equal
 * twin and an unequal one for a kind, and compares equality, hash, description and the trip
 * through VFSCommandStore. The other pairs a command with the text of the provider call it should
 * cause, or with an empty string. Both tables hold functions that take the fixture, because the
 * records they name are made in SetUp, which also starts the queue. Tests outside the tables cover
 * restored fields, local deletes, name making and a provider that cancels. Queued commands run
 * when a test moves time on with advance.
 */
#include "PipelineFixture.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/VFS/Commands/VCCollectionCreate.h"
#include "CoreLib/VFS/Commands/VCCollectionErase.h"
#include "CoreLib/VFS/Commands/VCCollectionRename.h"
#include "CoreLib/VFS/Commands/VCDocumentUnshare.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderErase.h"
#include "CoreLib/VFS/Commands/VCFolderMove.h"
#include "CoreLib/VFS/Commands/VCFolderRename.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "Platform/PropertyList.h"

#include <fstream>

#include <functional>

namespace quorvia::test {
namespace {

// Collection C (server) holds folder F (server) with report.pdf (document d-1) and draft.txt
// (never uploaded), and folder N made on the drive; collection D is another destination.
class CommandKinds : public PipelineFixture {
public:
    // The records are saved before the queue starts, since the start looks through them for
    // folders made on the drive. Of the two folders here N, with an identifier beginning "new_",
    // is sent and F, with "fol-1", is not.
    void SetUp() override
    {
        PipelineFixture::SetUp();
        c = collection("col-1", "C");
        d = collection("col-2", "D");
        f = folder("fol-1", "F", c);
        n = folder("new_5f0c", "N", c);
        report = file("file-1", "report.pdf", f, "d-1");
        draft = file("file-2", "draft.txt", f);
        dao->save();
        queue->start();
        // A fatal failure here keeps the test body from running, so no test counts calls from a
        // wrong starting point.
        ASSERT_EQ(provider->calls.size(), 1u) << "the start sends the folder made on the drive";
        // Tests compare the number and index of calls, so the create of N must not stay in front
        // of theirs. RunTable relies on this: it expects one call at index 0 and the operation
        // "op-1".
        provider->calls.clear();
    }
    // The queue is torn down first, while what the base fixture set up is still there for it to
    // use.
    void TearDown() override
    {
        queue->tearDown();
        PipelineFixture::TearDown();
    }

    // Public, because the lambdas in the tables stand outside the class and reach the records
    // through a reference to the fixture.
    std::shared_ptr<DBCollection> c, d;
    std::shared_ptr<DBFolder> f, n;
    std::shared_ptr<DBFile> report, draft;
};

// Holds functions and not finished commands: the table is a static array built before a fixture
// exists, while the commands need object IDs of saved records.
struct KindRow {
    const char* name;
    // The command, a twin that must equal it, and one that must not.
    std::function<VFSCommandPtr(CommandKinds&)> make;
    // Where the twin is built with a different argument, that argument must not count in isEqual
    // or hash. FolderCreate, for example, has the path "/Acme/C/N2" in place of "/Acme/C/N" and
    // must still be equal.
    std::function<VFSCommandPtr(CommandKinds&)> twin;
    // Differs from the first command in something that does count, such as a new name, another
    // node or the flag of an erase.
    std::function<VFSCommandPtr(CommandKinds&)> other;
};

// Adding a kind takes a row with three builders. Keep the unequal command as close to the first as
// possible, so that a failure points at the one argument that stopped counting.
const KindRow kKinds[] = {
    {"CollectionCreate", [](CommandKinds& t) { return std::make_shared<VCCollectionCreate>(t.kTenant, "Plans", t.c->objectID()); },
     [](CommandKinds& t) { return std::make_shared<VCCollectionCreate>(t.kTenant, "Plans", t.c->objectID()); },
     [](CommandKinds& t) { return std::make_shared<VCCollectionCreate>(t.kTenant, "Other", t.c->objectID()); }},
    {"CollectionRename",
     [](CommandKinds& t) { return std::make_shared<VCCollectionRename>(t.kTenant, t.c->objectID(), "New", "C", "C"); },
     // The old drive name does not make two renames differ.
     [](CommandKinds& t) { return std::make_shared<VCCollectionRename>(t.kTenant, t.c->objectID(), "New", "C", "C (id 1)"); },
     [](CommandKinds& t) { return std::make_shared<VCCollectionRename>(t.kTenant, t.c->objectID(), "Newer", "C", "C"); }},
    {"FolderCreate",
     [](CommandKinds& t) { return std::make_shared<VCFolderCreate>(t.kTenant, t.n->objectID(), "N", false, "col-1", "/Acme/C/N"); },
     [](CommandKinds& t) { return std::make_shared<VCFolderCreate>(t.kTenant, t.n->objectID(), "N", false, "col-1", "/Acme/C/N2"); },
     [](CommandKinds& t) { return std::make_shared<VCFolderCreate>(t.kTenant, t.f->objectID(), "N", false, "col-1", "/Acme/C/N"); }},
    {"FolderRename", [](CommandKinds& t) { return std::make_shared<VCFolderRename>(t.kTenant, t.f->objectID(), "F", "G"); },
     [](CommandKinds& t) { return std::make_shared<VCFolderRename>(t.kTenant, t.f->objectID(), "F", "G"); },
     [](CommandKinds& t) { return std::make_shared<VCFolderRename>(t.kTenant, t.f->objectID(), "F", "H"); }},
    {"FolderMove",
     [](CommandKinds& t) {
         // The destination has two places: the fourth argument takes a folder, empty here, and the
         // fifth takes the collection D.
         return std::make_shared<VCFolderMove>(t.kTenant, *t.f, t.c->objectID(), std::nullopt, t.d->objectID(), "/Acme/C/F", "/Acme/D/F");
     },
     // Moves from different places to the same destination are equal.
     [](CommandKinds& t) {
         // N replaces C as the source and the source path follows it; the destination arguments
         // stay as they were, which is what keeps the two moves equal.
         return std::make_shared<VCFolderMove>(t.kTenant, *t.f, t.n->objectID(), std::nullopt, t.d->objectID(), "/Acme/C/N/F", "/Acme/D/F");
     },
     [](CommandKinds& t) {
         // Same folder and same source as the first move, but the destination is now the folder N
         // in the fourth argument, with no collection in the fifth. That change alone must make
         // the moves differ.
         return std::make_shared<VCFolderMove>(t.kTenant, *t.f, t.c->objectID(), t.n->objectID(), std::nullopt, "/Acme/C/F", "/Acme/C/N/F");
     }},
    {"CollectionErase", [](CommandKinds& t) { return std::make_shared<VCCollectionErase>(t.kTenant, *t.c, true); },
     [](CommandKinds& t) { return std::make_shared<VCCollectionErase>(t.kTenant, *t.c, true); },
     [](CommandKinds& t) { return std::make_shared<VCCollectionErase>(t.kTenant, *t.c, false); }},
    {"FolderErase", [](CommandKinds& t) { return std::make_shared<VCFolderErase>(t.kTenant, *t.f, true); },
     [](CommandKinds& t) { return std::make_shared<VCFolderErase>(t.kTenant, *t.f, true); },
     [](CommandKinds& t) { return std::make_shared<VCFolderErase>(t.kTenant, *t.n, true); }},
    {"FileUpload", [](CommandKinds& t) { return std::make_shared<VCFileUpload>(t.kTenant, t.report); },
     [](CommandKinds& t) { return std::make_shared<VCFileUpload>(t.kTenant, t.report); },
     [](CommandKinds& t) { return std::make_shared<VCFileUpload>(t.kTenant, t.draft); }},
    {"FileMove",
     [](CommandKinds& t) {
         // A file move has a single destination argument for a folder or a collection: D is a
         // collection here, N in the unequal command is a folder.
         return std::make_shared<VCFileMove>(t.kTenant, *t.report, t.f->objectID(), t.d->objectID(), "/Acme/C/F/report.pdf", "/Acme/D/report.pdf");
     },
     // Paths never make two moves differ.
     [](CommandKinds& t) {
         return std::make_shared<VCFileMove>(t.kTenant, *t.report, t.f->objectID(), t.d->objectID(), "/x", "/y");
     },
     [](CommandKinds& t) {
         // The source is unchanged, so the destination, N in place of D, is what sets this move
         // apart; the changed path cannot be the reason, as the twin shows.
         return std::make_shared<VCFileMove>(t.kTenant, *t.report, t.f->objectID(), t.n->objectID(), "/Acme/C/F/report.pdf", "/Acme/C/N/report.pdf");
     }},
    {"FileRename",
     [](CommandKinds& t) { return std::make_shared<VCFileRename>(t.kTenant, *t.report, "/Acme/C/F/report.pdf", "final.pdf"); },
     [](CommandKinds& t) { return std::make_shared<VCFileRename>(t.kTenant, *t.report, "/Acme/C/F/report.pdf", "final.pdf"); },
     [](CommandKinds& t) { return std::make_shared<VCFileRename>(t.kTenant, *t.report, "/Acme/C/F/report.pdf", "other.pdf"); }},
    {"FileDelete", [](CommandKinds& t) { return std::make_shared<VCFileDelete>(t.kTenant, t.report, "/Acme/C/F/report.pdf"); },
     [](CommandKinds& t) { return std::make_shared<VCFileDelete>(t.kTenant, t.report, "/Acme/C/F/report.pdf"); },
     [](CommandKinds& t) { return std::make_shared<VCFileDelete>(t.kTenant, t.report, "/Acme/C/F/old.pdf"); }},
    {"DocumentUnshare", [](CommandKinds& t) { return std::make_shared<VCDocumentUnshare>(t.kTenant, *t.report, "col-1"); },
     // Only the node counts.
     [](CommandKinds& t) { return std::make_shared<VCDocumentUnshare>(t.kTenant, *t.report, "col-2"); },
     [](CommandKinds& t) { return std::make_shared<VCDocumentUnshare>(t.kTenant, *t.draft, "col-1"); }},
};

// Combines the fixture with the row parameter, so each row runs as a test of its own with fresh
// records and a fresh queue.
class KindsTable : public CommandKinds, public ::testing::WithParamInterface<KindRow> {};

// Runs a row through three stages: equality as built, equality once an operation is attached, and
// the round trip through the archive. The stages share the same objects, so the identifiers set on
// the way matter for the comparisons that follow.
TEST_P(KindsTable, EqualityHashAndArchiveRoundTrip)
{
    const auto& row = GetParam();
    auto command = row.make(*this);
    auto twin = row.twin(*this);
    auto other = row.other(*this);
    EXPECT_TRUE(command->isEqual(twin.get()));
    // Equal commands must hash alike. The hash of the unequal command is not compared, because two
    // different commands may share a hash.
    EXPECT_EQ(command->hash(), twin->hash());
    EXPECT_FALSE(command->isEqual(other.get()));
    EXPECT_NE(command->description().find(std::string("<") + command->className() + ": "), std::string::npos);

    // Once it has run, its operation sets it apart from a new command for the same node.
    twin->setDataProviderIdentifier("op-1");
    // The command still has no identifier while the twin has "op-1", so the comparison is between
    // a command yet to run and one that has run.
    EXPECT_FALSE(command->isEqual(twin.get()));

    // Both values are set so that the checks after decoding can show that they are left behind.
    // Without them the restored fields would be empty in either case and the test would prove
    // nothing.
    command->setDataProviderIdentifier("op-2");
    command->setAddedToQueueDate(12.0);
    VFSCommandList list;
    list.add(command);
    auto restored = VFSCommandStore::decode(VFSCommandStore::encode(list));
    // Fatal, because the lines below index the first element.
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_STREQ(restored[0]->className(), command->className());
    // The operation belonged to the earlier run. A restored command comes back without it and
    // without its queue date, so it counts as one that has not run.
    EXPECT_FALSE(restored[0]->dataProviderIdentifier());
    EXPECT_FALSE(restored[0]->addedToQueueDate());
    // The identifier takes part in isEqual, so "op-2" has to go before the comparison. The date
    // 12.0 stays on the command while the restored one has none, which shows that the date does
    // not take part.
    command->setDataProviderIdentifier(std::nullopt);
    EXPECT_TRUE(restored[0]->isEqual(command.get())) << restored[0]->description() << " vs " << command->description();
    // Checked apart from isEqual, so that a restored command which merely compares equal but
    // points at another record would still be noticed.
    EXPECT_EQ(restored[0]->entityMID(), command->entityMID());
}

// The row's name becomes part of the test name, so names must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(EveryKind, KindsTable, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Two cases of inequality that the table does not hold: different classes for the same node, and a
// field set on one side and absent on the other.
TEST_F(CommandKinds, KindsAndAbsentFieldsSetCommandsApart)
{
    auto rename = std::make_shared<VCFileRename>(kTenant, *report, "a", "b");
    auto move = std::make_shared<VCFileMove>(kTenant, *report, std::nullopt, std::nullopt, "", "");
    // Both commands get the same entity ID, and they already share tenant and record. What is left
    // to tell them apart is their kind and the fields that belong to it.
    rename->setEntityID("file-1");
    move->setEntityID("file-1");
    EXPECT_FALSE(static_cast<VFSCommand*>(rename.get())->isEqual(move.get()));

    auto withID = std::make_shared<VCFileUpload>(kTenant, report);
    auto withoutID = std::make_shared<VCFileUpload>(kTenant, report);
    // An absent ID must not be taken as a match for a present one; the two uploads are otherwise
    // built alike.
    withoutID->setEntityID(std::nullopt);
    EXPECT_FALSE(withID->isEqual(withoutID.get()));
}

// The archive keeps the identifiers of both places but not the paths: "/a" goes in as the source
// path and an empty one comes out. Code that handles a restored move must therefore work from
// sourceMID and destinationMID.
TEST_F(CommandKinds, RestoredMoveHasNoPathsAndIsNeverAMarker)
{
    auto move = std::make_shared<VCFileMove>(kTenant, *report, f->objectID(), d->objectID(), "/a", "/b");
    VFSCommandList list;
    list.add(move);
    // The cast gives null if another kind came back, and the assertion after it stops the test
    // before the pointer is used.
    auto restored = std::dynamic_pointer_cast<VCFileMove>(VFSCommandStore::decode(VFSCommandStore::encode(list))[0]);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->sourceMID(), f->objectID());
    EXPECT_EQ(restored->destinationMID(), d->objectID());
    EXPECT_TRUE(restored->sourcePath().empty());
    EXPECT_FALSE(restored->moveOverExistingFile());
}

// A command whose tenant is not known is still decoded and keeps its tenant ID, so the count stays
// at one. It just has no entityMID, which callers must check before they use it.
TEST_F(CommandKinds, CommandOfUnknownTenantComesBackWithoutRecordIdentifier)
{
    auto upload = std::make_shared<VCFileUpload>("tenant-gone", report);
    VFSCommandList list;
    list.add(upload);
    auto restored = VFSCommandStore::decode(VFSCommandStore::encode(list));
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0]->tenantID(), "tenant-gone");
    EXPECT_FALSE(restored[0]->entityMID());
}

// Compares the whole text, not a part of it: the closing bracket follows the tenant directly, so
// fields that were not set must leave no label and no empty value behind.
TEST_F(CommandKinds, DescriptionWithoutIdentifiersHoldsClassAndTenantOnly)
{
    VCFolderRename rename;
    rename.setTenantID(kTenant);
    EXPECT_EQ(rename.description(), std::string("<VCFolderRename: self.tenantID=") + X(std::string(kTenant)) + ">");
}

// The release marker has no run of its own and falls back to the base class, which throws. The
// queue has to turn markers into something else before the point where commands are run.
TEST_F(CommandKinds, BaseRunIsAbstract)
{
    VCReleaseFile marker(kTenant, *draft, "/Acme/C/F/draft.txt");
    try {
        marker.run(*queue);
        // Reached when run returns without throwing; FAIL then ends the test as failed.
        FAIL() << "the release marker never runs";
    } catch (const QVException& exception) {
        EXPECT_EQ(exception.name(), kQVOperationNotImplementedException);
        EXPECT_EQ(exception.reason(), "abstract class method");
    }
}

// What each command asks of the server when it runs, or that it leaves the queue at once.
struct RunRow {
    const char* name;
    // May also change records or the provider before it returns the command, as the rows for an
    // ignored name, a conflict and a queued upload do.
    std::function<VFSCommandPtr(CommandKinds&)> make;
    // The expected call, with "{report}" etc. replaced by record URIs; empty when nothing is sent.
    std::function<std::string(CommandKinds&)> expected;
};

// The expected texts follow the provider's own wording. Uploads, moves, renames and creates name
// records by URI, while deletes, erases and the unshare use server identifiers such as "file-1
// d-1". The erase of a server folder is built with false and still expects "eraseFolder fol-1
// true".
const RunRow kRuns[] = {
    {"UploadOfDocumentFile", [](CommandKinds& t) { return std::make_shared<VCFileUpload>(t.kTenant, t.report); },
     [](CommandKinds& t) { return "upload " + t.report->objectID().uri() + " false"; }},
    {"UploadOfIgnoredName",
     [](CommandKinds& t) {
         // The record itself gets the name before the command is built, since the upload is made
         // from the record and not from a name argument.
         t.report->setFilename(".fuse_hidden0001");
         return std::make_shared<VCFileUpload>(t.kTenant, t.report);
     },
     [](CommandKinds&) { return std::string(); }},
    {"UploadOfConflictedDocument",
     [](CommandKinds& t) {
         // The document still exists and the file could be sent, but a version noted as a remote
         // conflict keeps the upload from going out.
         t.report->document()->setRemoteConflictVersion(2);
         return std::make_shared<VCFileUpload>(t.kTenant, t.report);
     },
     [](CommandKinds&) { return std::string(); }},
    {"MoveOfDocumentFile",
     [](CommandKinds& t) {
         return std::make_shared<VCFileMove>(t.kTenant, *t.report, t.f->objectID(), t.d->objectID(), "", "");
     },
     [](CommandKinds& t) {
         // The order is file, source, destination. The empty paths given to the command do not
         // matter, because the call is made from the record identifiers.
         return "moveFile " + t.report->objectID().uri() + " " + t.f->objectID().uri() + " " + t.d->objectID().uri();
     }},
    {"MoveOfNeverUploadedFileWithoutPendingUpload",
     [](CommandKinds& t) { return std::make_shared<VCFileMove>(t.kTenant, *t.draft, t.f->objectID(), t.d->objectID(), "", ""); },
     [](CommandKinds&) { return std::string(); }},
    {"MoveOfNeverUploadedFileWhileItsUploadIsQueued",
     [](CommandKinds& t) {
         // The draft has no document, as in the row above, but now the provider reports an upload
         // of it as queued. The move is then sent and not dropped.
         t.provider->uploadQueued = true;
         return std::make_shared<VCFileMove>(t.kTenant, *t.draft, t.f->objectID(), t.d->objectID(), "", "");
     },
     [](CommandKinds& t) {
         return "moveFile " + t.draft->objectID().uri() + " " + t.f->objectID().uri() + " " + t.d->objectID().uri();
     }},
    {"MoveOverExistingFileMarker",
     [](CommandKinds& t) {
         auto move = std::make_shared<VCFileMove>(t.kTenant, *t.report, t.f->objectID(), t.d->objectID(), "", "");
         // The move is the same as in MoveOfDocumentFile, which is sent. With this flag it is a
         // marker and must leave the queue without a call.
         move->setMoveOverExistingFile(true);
         return move;
     },
     [](CommandKinds&) { return std::string(); }},
    {"RenameSendsLastComponent",
     [](CommandKinds& t) { return std::make_shared<VCFileRename>(t.kTenant, *t.report, "/Acme/C/F/report.pdf", "final.pdf"); },
     [](CommandKinds& t) { return "renameFile " + t.report->objectID().uri() + " report.pdf final.pdf"; }},
    {"RenameToSafeSaveName",
     [](CommandKinds& t) {
         // The new name has the form of a safe save's temporary name, so the rename is not passed
         // on, although the file has a document.
         return std::make_shared<VCFileRename>(t.kTenant, *t.report, "report.pdf", "report.pdf.sb-1a2b3c4d-e5f6a7");
     },
     [](CommandKinds&) { return std::string(); }},
    {"RenameOfFileWithoutDocument",
     [](CommandKinds& t) { return std::make_shared<VCFileRename>(t.kTenant, *t.draft, "draft.txt", "notes.txt"); },
     [](CommandKinds&) { return std::string(); }},
    {"DeleteSendsCurrentDocument",
     [](CommandKinds& t) { return std::make_shared<VCFileDelete>(t.kTenant, t.report, "/Acme/C/F/report.pdf"); },
     [](CommandKinds&) { return std::string("deleteFile file-1 d-1"); }},
    {"DeleteOfNeverUploadedFileIsLocal",
     [](CommandKinds& t) { return std::make_shared<VCFileDelete>(t.kTenant, t.draft, "/Acme/C/F/draft.txt"); },
     [](CommandKinds&) { return std::string(); }},
    {"Unshare", [](CommandKinds& t) { return std::make_shared<VCDocumentUnshare>(t.kTenant, *t.report, "col-1"); },
     [](CommandKinds&) { return std::string("unshareDocument d-1 col-1"); }},
    {"CollectionCreate", [](CommandKinds& t) { return std::make_shared<VCCollectionCreate>(t.kTenant, "Plans", t.c->objectID()); },
     [](CommandKinds& t) { return "createCollection Plans " + t.c->objectID().uri(); }},
    {"CollectionCreateOfIgnoredName",
     [](CommandKinds& t) {
         return std::make_shared<VCCollectionCreate>(t.kTenant, "(A Document Being Saved By AUHelperService)", t.c->objectID());
     },
     [](CommandKinds&) { return std::string(); }},
    {"FolderCreateBelowCollection",
     [](CommandKinds& t) { return std::make_shared<VCFolderCreate>(t.kTenant, t.n->objectID(), "N", false, "col-1", ""); },
     [](CommandKinds& t) { return "createFolder " + t.n->objectID().uri() + " N false col-1"; }},
    {"FolderCreateWithSafeSaveName",
     [](CommandKinds& t) {
         // The folder N is one that could be created, as the row above shows; here the name with
         // the ".sb-" suffix is what stops the create.
         return std::make_shared<VCFolderCreate>(t.kTenant, t.n->objectID(), "N.sb-1a2b3c4d-e5f6a7", false, "col-1", "");
     },
     [](CommandKinds&) { return std::string(); }},
    {"FolderRename", [](CommandKinds& t) { return std::make_shared<VCFolderRename>(t.kTenant, t.f->objectID(), "F", "G"); },
     [](CommandKinds& t) { return "renameFolder " + t.f->objectID().uri() + " F G"; }},
    {"FolderMoveToCollection",
     [](CommandKinds& t) {
         return std::make_shared<VCFolderMove>(t.kTenant, *t.f, t.c->objectID(), std::nullopt, t.d->objectID(), "", "");
     },
     [](CommandKinds& t) { return "moveFolder " + t.f->objectID().uri() + " " + t.c->objectID().uri() + " - " + t.d->objectID().uri(); }},
    {"LeftoverFolderMoveMarker",
     [](CommandKinds& t) {
         auto move = std::make_shared<VCFolderMove>(t.kTenant, *t.f, t.c->objectID(), t.n->objectID(), t.c->objectID(), "", "");
         // As with the file move, the flag turns the command into a marker for which no call is
         // made.
         move->setMoveOverExistingFolder(true);
         return move;
     },
     [](CommandKinds&) { return std::string(); }},
    {"EraseOfServerFolderAsksOnlyOwned",
     [](CommandKinds& t) { return std::make_shared<VCFolderErase>(t.kTenant, *t.f, false); },
     [](CommandKinds&) { return std::string("eraseFolder fol-1 true"); }},
    {"EraseOfNewFolderIsLocal", [](CommandKinds& t) { return std::make_shared<VCFolderErase>(t.kTenant, *t.n, true); },
     [](CommandKinds&) { return std::string(); }},
    {"CollectionErase", [](CommandKinds& t) { return std::make_shared<VCCollectionErase>(t.kTenant, *t.c, true); },
     [](CommandKinds&) { return std::string("eraseCollection col-1 true"); }},
};

class RunTable : public CommandKinds, public ::testing::WithParamInterface<RunRow> {};

// Each command runs from the running set: it either keeps the operation's identifier and waits,
// or leaves the queue at once with nothing sent.
TEST_P(RunTable, SendsOneOperationOrLeavesAtOnce)
{
    const auto& row = GetParam();
    auto command = row.make(*this);
    const std::string expected = row.expected(*this);
    queue->setAnalyzers({});  // each kind's own run, not what the analysers make of it
    queue->addCommand(command);
    // One second is longer than the quiet period, so the raw command is analysed and started
    // within this step.
    advance(1.0);
    if (expected.empty()) {
        // The streamed text is evaluated only when the check fails, and then there is a first call
        // to show.
        EXPECT_TRUE(provider->calls.empty()) << provider->calls.front();
        // Both lists must be empty: a command that sends nothing may neither wait for an operation
        // that will never end nor stay behind to be tried again.
        EXPECT_TRUE(queue->executingCommands().empty());
        EXPECT_TRUE(queue->getExeCommands().empty());
        return;
    }
    ASSERT_EQ(provider->calls.size(), 1u);
    EXPECT_EQ(provider->calls[0], expected);
    ASSERT_EQ(queue->executingCommands().size(), 1u);
    // The identifier returned by the provider has to be on the command in the running set, since
    // that is how the end of the operation finds it later.
    EXPECT_EQ(queue->executingCommands()[0]->dataProviderIdentifier(), "op-1");
}

INSTANTIATE_TEST_SUITE_P(EveryKind, RunTable, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// A file without a document is unknown to the server, so its delete ends on this side: the record
// goes, the data file goes and the status returns to idle, all without a call.
TEST_F(CommandKinds, LocalDeleteRemovesRecordAndData)
{
    // Read before the delete, because the record that knows the path is gone afterwards.
    auto data = draft->dataFileURL();
    ASSERT_TRUE(data);
    std::filesystem::create_directories(data->parent_path());
    // The stream is a temporary and closes at the end of this statement, so the content is on the
    // disk before the delete is queued.
    std::ofstream(*data) << "draft";
    queue->addCommand(std::make_shared<VCFileDelete>(kTenant, draft, "/Acme/C/F/draft.txt"));
    advance(1.0);
    EXPECT_TRUE(provider->calls.empty());
    EXPECT_FALSE(dao->file().findByID("file-2"));
    EXPECT_FALSE(std::filesystem::exists(*data));
    EXPECT_TRUE(statusIdle());
}

// The folder still has its drive-made identifier, so the erase removes the record itself and asks
// nothing of the server.
TEST_F(CommandKinds, ErasingNewFolderDeletesRecord)
{
    queue->addCommand(std::make_shared<VCFolderErase>(kTenant, *n, true));
    advance(1.0);
    EXPECT_TRUE(provider->calls.empty());
    EXPECT_FALSE(dao->folder().findByID("new_5f0c"));
}

// "Specs?" and "Specs*" both become "Specs_" once the special character is replaced. The sibling
// marked for deletion still counts as holding that name, so the new folder gets a suffix.
TEST_F(CommandKinds, FolderNameIsMadeUniqueAgainstSiblingsMarkedForDeletion)
{
    auto gone = folder("fol-9", "Specs?", c);
    gone->setMarkedForDeletion(true);
    auto fresh = folder("new_aaaa", "Specs*", c);
    dao->save();
    VCFolderCreate create(kTenant, fresh->objectID(), "Specs*", false, "col-1", "");
    // "Specs_ " has 7 characters and the random part 10, which makes 17. The name is ready as soon
    // as the command is constructed; it is never run here.
    ASSERT_EQ(create.name().size(), std::string("Specs_ ").size() + 10);
    EXPECT_TRUE(create.name().starts_with("Specs_ "));
    EXPECT_TRUE(StringUtil::matches(create.name().substr(7), "^[a-z0-9]{10}$"));

    // No sibling becomes "What_", so the replaced name is used without a suffix.
    VCFolderCreate alone(kTenant, n->objectID(), "What?", false, "col-1", "");
    EXPECT_EQ(alone.name(), "What_");
}

// The flag lets the provider act as if an earlier upload of the file had been cancelled. The last
// word of the call is then true, where the run table expects false.
TEST_F(CommandKinds, SecondUploadCancelsFirstAndWaits)
{
    provider->cancelledUpload = true;
    queue->addCommand(std::make_shared<VCFileUpload>(kTenant, report));
    advance(1.0);
    ASSERT_EQ(provider->calls.size(), 1u);
    EXPECT_EQ(provider->calls[0], "upload " + report->objectID().uri() + " true");
}

// A provider that cancels returns no operation. The command stays in the running set without an
// identifier, so it is neither dropped nor started a second time within this step.
TEST_F(CommandKinds, CancelledProviderLeavesCommandRunningWithoutIdentifier)
{
    provider->cancelled = true;
    queue->addCommand(std::make_shared<VCFileUpload>(kTenant, report));
    advance(1.0);
    ASSERT_EQ(queue->executingCommands().size(), 1u);
    EXPECT_FALSE(queue->executingCommands()[0]->dataProviderIdentifier());
}

}  // namespace
}  // namespace quorvia::test
