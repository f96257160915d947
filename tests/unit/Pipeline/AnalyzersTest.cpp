/*
 * Checks how the queue's analysers shrink and rewrite a list of pending file, folder and
 * collection commands before anything is sent. A test changes the local records, queues the
 * matching commands while the network is down, lets time pass and compares the execution list with
 * the expected one. Going online then hands what is left to a recording provider, whose calls show
 * what would reach the server. The helpers change records and build commands in a set order,
 * because a command takes its paths and ids from the record at the moment it is built.
 */
#include "PipelineFixture.h"

#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VACAnalyzer.h"
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_FileDelete.h"
#include "CoreLib/VFS/Commands/VCCollectionCreate.h"
#include "CoreLib/VFS/Commands/VCCollectionRename.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderMove.h"
#include "CoreLib/VFS/Commands/VCFolderRename.h"
#include "CoreLib/VFS/Commands/VCFolderErase.h"

#include <fstream>
#include <functional>
#include <sstream>

namespace quorvia::test {
namespace {

// Collection C (col-1) with folders A (fol-a) and B (fol-b); report.pdf in A is document d-1,
// notes.txt in B document d-2. The queue runs its analysers on the commands queued, offline
// first, so that the execution list can be read before anything runs.
class Analyzers : public PipelineFixture {
public:
    void SetUp() override
    {
        // The records are saved before the queue starts, and the network is off by then, so a
        // queued command cannot leave before a test has looked at it.
        PipelineFixture::SetUp();
        c = collection("col-1", "C");
        a = folder("fol-a", "A", c);
        b = folder("fol-b", "B", c);
        report = file("file-1", "report.pdf", a, "d-1");
        notes = file("file-2", "notes.txt", b, "d-2");
        dao->save();
        reachability->setReachable(false);
        queue->start();
    }
    void TearDown() override
    {
        queue->tearDown();
        PipelineFixture::TearDown();
    }

    void add(VFSCommandPtr command) { queue->addCommand(std::move(command)); }
    // Lets the drive fall quiet: the recognisers and the analysers run.
    const VFSCommandList& analysed()
    {
        // The step in time moves the queued commands on to the execution list; the check after it
        // proves that none is still waiting to be analysed.
        advance(1.0);
        EXPECT_TRUE(queue->vfsCommands().empty());
        return queue->getExeCommands();
    }
    // The network comes back, everything runs and every operation reports its end: no node
    // stays counted.
    void runToTheEnd()
    {
        reachability->setReachable(true);
        queue->tryRunningExeCommands();
        // Operations are known by numbered ids, op-1 for the first. More ids are reported than a
        // test has operations, so the queue also has to accept an end for an id it does not know.
        for (int i = 1; i <= 20; ++i)
            queue->didFinishProviderWithIdentifier("op-" + std::to_string(i));
        EXPECT_TRUE(queue->getExeCommands().empty());
        EXPECT_TRUE(queue->executingCommands().empty());
        EXPECT_TRUE(statusIdle());
        // Offline again, so that a test which queues more commands finds them held back as before.
        reachability->setReachable(false);
    }
    std::vector<std::string> names(const VFSCommandList& list)
    {
        std::vector<std::string> out;
        for (const auto& command : list) {
            // The name comes from the record, not from the command: a rename to r2.pdf is still
            // listed as report.pdf while the record keeps its old name. A command without a record
            // shows a dash.
            auto record = command->node();
            out.push_back(std::string(command->className()) + " " + (record ? record->filename() : std::string("-")));
        }
        return out;
    }

    std::shared_ptr<VCFolderCreate> createFolder(const std::shared_ptr<DBFolder>& made)
    {
        // The cast tells a folder parent from a collection parent: a folder made in A passes true
        // and fol-a, one made directly in C passes false and col-1.
        auto parent = made->parent();
        return std::make_shared<VCFolderCreate>(kTenant, made->objectID(), made->filename(),
                                                std::dynamic_pointer_cast<DBFolder>(parent) != nullptr,
                                                parent->entityID(), made->relativePath());
    }
    std::shared_ptr<VCFolderErase> erase(const std::shared_ptr<DBFolder>& gone)
    {
        // The record is marked and saved first, so the command is built from a folder that already
        // counts as deleted.
        gone->setMarkedForDeletion(true);
        dao->save();
        return std::make_shared<VCFolderErase>(kTenant, *gone, false);
    }
    std::shared_ptr<VCFileMove> move(const std::shared_ptr<DBFile>& moved, const std::shared_ptr<DBIFolder>& to)
    {
        // The old parent and path have to be read before setParent; afterwards relativePath()
        // gives the destination, and the command would name the same place twice.
        auto from = moved->parent();
        const std::string source = moved->relativePath();
        moved->setParent(to);
        dao->save();
        return std::make_shared<VCFileMove>(kTenant, *moved, from->objectID(), to->objectID(), source, moved->relativePath());
    }
    // The drive's move of `moved` onto `existing`: the existing record takes the content, the
    // moved record leaves the tree.
    std::shared_ptr<VCFileMove> moveOver(const std::shared_ptr<DBFile>& moved, const std::shared_ptr<DBFile>& existing)
    {
        // Unlike move(), this leaves the parent alone: both paths are read while the two records
        // still stand in their own places, and only then is the moved one marked.
        auto marker = std::make_shared<VCFileMove>(kTenant, *moved, moved->parent()->objectID(),
                                                   existing->parent()->objectID(), moved->relativePath(),
                                                   existing->relativePath());
        marker->setMoveOverExistingFile(true);
        marker->setOverwrittenFileID(existing->entityID());
        marker->setOverwrittenFileMID(existing->objectID());
        moved->setMarkedForDeletion(true);
        dao->save();
        return marker;
    }
    VFSCommandPtr upload(const std::shared_ptr<DBFile>& file) { return std::make_shared<VCFileUpload>(kTenant, file); }
    VFSCommandPtr remove(const std::shared_ptr<DBFile>& file)
    {
        // The command is built before the record is marked, the reverse of erase().
        auto command = std::make_shared<VCFileDelete>(kTenant, file, file->relativePath());
        file->setMarkedForDeletion(true);
        dao->save();
        return command;
    }

    std::shared_ptr<DBCollection> c;
    std::shared_ptr<DBFolder> a, b;
    std::shared_ptr<DBFile> report, notes;
};

using Names = std::vector<std::string>;

// Command sequences as the drive queues them → what is left to run.
struct Row {
    const char* name;
    // Gets the fixture itself, so a row can build records and commands with the same helpers as a
    // full test.
    std::function<void(Analyzers&)> queued;
    // Compared as a vector, so the order of the commands counts as well as their number.
    Names expected;
};

TEST_F(Analyzers, ExecutionListIsCleaned)
{
    const Row rows[] = {
        {"upload, rename and delete of one file: only the delete",
         [](Analyzers& t) {
             t.add(t.upload(t.report));
             t.add(std::make_shared<VCFileRename>(kTenant, *t.report, "/Acme/C/A/report.pdf", "r2.pdf"));
             t.add(t.remove(t.report));
         },
         {"VCFileDelete report.pdf"}},
        {"two deletes of one record under two paths: one delete stays",
         [](Analyzers& t) {
             // The paths differ, old.pdf and report.pdf, so the two deletes can only be matched by
             // their record.
             t.add(std::make_shared<VCFileDelete>(kTenant, t.report, "/Acme/C/A/old.pdf"));
             t.add(t.remove(t.report));
         },
         {"VCFileDelete report.pdf"}},
        {"erase of a folder: commands below it go, a move into it stays",
         [](Analyzers& t) {
             // The tree is A, S, inner.txt, and only A is marked: the upload has to be recognised
             // as lying two levels below the erased folder. notes.txt comes from B, outside that
             // tree, and its move stays.
             auto sub = t.folder("fol-s", "S", t.a);
             auto inner = t.file("file-3", "inner.txt", sub, "d-3");
             t.dao->save();
             t.add(t.erase(t.a));
             t.add(t.upload(inner));
             t.add(t.move(t.notes, sub));
         },
         {"VCFolderErase A", "VCFileMove notes.txt"}},
        {"two renames of one file: the newer stays",
         [](Analyzers& t) {
             t.add(std::make_shared<VCFileRename>(kTenant, *t.report, "/Acme/C/A/report.pdf", "r1.pdf"));
             t.add(std::make_shared<VCFileRename>(kTenant, *t.report, "/Acme/C/A/r1.pdf", "r2.pdf"));
         },
         {"VCFileRename report.pdf"}},
        {"upload of the overwritten file already queued: the move over it goes without a delete",
         [](Analyzers& t) {
             // The queued upload already sends the content of notes.txt, so the move over it adds
             // no second upload.
             t.add(t.upload(t.notes));
             t.add(t.moveOver(t.report, t.notes));
         },
         {"VCFileUpload notes.txt"}},
        {"two moves over existing files: each a delete of the moved file, then an upload of the overwritten one",
         [](Analyzers& t) {
             // Two commands become four. Each pair takes the place of its move, so the delete of a
             // moved file stands directly before the upload of the file it replaced.
             auto other = t.file("file-4", "other.txt", t.a, "d-4");
             auto target = t.file("file-5", "target.txt", t.b, "d-5");
             t.dao->save();
             t.add(t.moveOver(t.report, t.notes));
             t.add(t.moveOver(other, target));
         },
         {"VCFileDelete report.pdf", "VCFileUpload notes.txt", "VCFileDelete other.txt", "VCFileUpload target.txt"}},
        {"an upload whose record is gone goes when it is not alone",
         [](Analyzers& t) {
             // The record is deleted after its upload was queued, so the command outlives what it
             // refers to. The upload of report.pdf is there so that the list holds more than the
             // orphan.
             auto gone = t.file("file-6", "gone.txt", t.a);
             t.dao->save();
             t.add(t.upload(gone));
             t.add(t.upload(t.report));
             t.dao->file().deleteObject(gone, true);
         },
         {"VCFileUpload report.pdf"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.queued(*this);
        EXPECT_EQ(names(analysed()), row.expected);
        runToTheEnd();
        // The rows share one fixture, so marks left by a delete, an erase or a move over a file
        // are taken off again. Parents are not restored: nothing here moves notes.txt back out of
        // S.
        for (const auto& node : std::vector<std::shared_ptr<DBNode>>{report, notes, a})
            node->setMarkedForDeletion(false);
        dao->save();
        provider->calls.clear();
    }
}

TEST_F(Analyzers, FileMovedTwiceIsSentFromWhereTheServerHasIt)
{
    auto other = collection("col-2", "D");
    auto third = collection("col-3", "E");
    dao->save();
    add(move(report, other));
    add(move(report, third));
    // The listed name does not show where a move starts or ends, so the call sent to the provider
    // is checked below.
    ASSERT_EQ(names(analysed()), Names{"VCFileMove report.pdf"});
    reachability->setReachable(true);
    queue->tryRunningExeCommands();
    ASSERT_EQ(provider->calls.size(), 1u);
    // The moves A to D and D to E become one from A to E. The server has not heard of D as the
    // file's place, so a move sent from there would not match what it holds.
    EXPECT_EQ(provider->calls[0], fmt::format("moveFile {} {} {}", RecordingDataProvider::mid(report->objectID()),
                                              RecordingDataProvider::mid(a->objectID()),
                                              RecordingDataProvider::mid(third->objectID())));
}

// A second save of a file whose upload is under way does not replace that upload (the service
// may hold its bytes already): it waits, and goes up once that upload has ended.
TEST_F(Analyzers, ASecondSaveWaitsForTheUploadUnderWay)
{
    // This test needs an upload in progress, so it goes online before it queues anything, unlike
    // most tests here.
    reachability->setReachable(true);
    const std::string sent = "upload " + RecordingDataProvider::mid(notes->objectID()) + " false";
    add(upload(notes));
    advance(1.0);
    ASSERT_EQ(provider->calls, Names{sent});
    add(upload(notes));
    advance(3.0);
    EXPECT_EQ(provider->calls, Names{sent});
    // The same name in both lists means two commands: one waits in the execution list while the
    // other is executing.
    EXPECT_EQ(names(queue->getExeCommands()), Names{"VCFileUpload notes.txt"});
    EXPECT_EQ(names(queue->executingCommands()), Names{"VCFileUpload notes.txt"});
    // A third save joins the waiting one.
    add(upload(notes));
    advance(3.0);
    EXPECT_EQ(names(queue->getExeCommands()), Names{"VCFileUpload notes.txt"});

    // The end of the first upload releases the waiting one. Three saves therefore make two
    // uploads, and the last carries whatever the third save left on disk.
    queue->didFinishProviderWithIdentifier("op-1");
    advance(1.0);
    EXPECT_EQ(provider->calls, (Names{sent, sent}));
    EXPECT_TRUE(queue->getExeCommands().empty());
    queue->didFinishProviderWithIdentifier("op-2");
    EXPECT_TRUE(queue->executingCommands().empty());
    EXPECT_TRUE(statusIdle());
}

TEST_F(Analyzers, NewFolderTreeCreatedAndErasedSendsNothing)
{
    auto top = folder("new_top", "Top", a);
    auto sub = folder("new_sub", "Sub", top);
    auto draft = file("8d2f", "draft.txt", sub);
    dao->save();
    // The id is taken now because the record itself is expected to be gone after the analysis.
    const ObjectID topMID = top->objectID();
    add(createFolder(top));
    add(createFolder(sub));
    add(upload(draft));
    add(std::make_shared<VCFolderRename>(kTenant, sub->objectID(), "Sub", "Sub2"));
    // Erasing the top folder has to cancel all five commands, itself included: two creates, an
    // upload, a rename and the erase. Sending the erase alone would name a folder the server was
    // not told about.
    add(erase(top));
    EXPECT_TRUE(analysed().empty());
    EXPECT_FALSE(dao->iFolder().objectWithID(topMID, true)) << "the local record goes";
    runToTheEnd();
    EXPECT_TRUE(provider->calls.empty());
}

TEST_F(Analyzers, FolderCreatesTakeTheirMovesAndRenames)
{
    auto made = folder("new_m", "M", c);
    dao->save();
    add(createFolder(made));
    // The command is built while the folder still stands in C; the record follows to B afterwards,
    // as a move on the drive would leave it.
    auto moveInto = std::make_shared<VCFolderMove>(kTenant, *made, c->objectID(), b->objectID(), std::nullopt, "", "");
    add(moveInto);
    made->setParent(b);
    dao->save();
    add(std::make_shared<VCFolderRename>(kTenant, made->objectID(), "M", "Minutes"));
    auto list = analysed();
    // Three commands become one create. Its parent changes from C to fol-b, so the folder flag
    // turns true, and its name from M to Minutes. The list still says M because the record was not
    // renamed.
    ASSERT_EQ(names(list), Names{"VCFolderCreate M"});
    auto create = std::static_pointer_cast<VCFolderCreate>(list[0]);
    EXPECT_EQ(create->parentID(), "fol-b");
    EXPECT_TRUE(create->parentIsFolder());
    EXPECT_EQ(create->name(), "Minutes");
    runToTheEnd();

    // Into a folder that is being deleted: the create goes too.
    auto lost = folder("new_l", "L", c);
    dao->save();
    add(createFolder(lost));
    // B is marked before the move into it is queued. The record of L keeps C as its parent, so
    // only the move command tells that the folder was headed for B.
    b->setMarkedForDeletion(true);
    dao->save();
    add(std::make_shared<VCFolderMove>(kTenant, *lost, c->objectID(), b->objectID(), std::nullopt, "", ""));
    EXPECT_TRUE(analysed().empty());
    EXPECT_TRUE(statusIdle());
}

TEST_F(Analyzers, CollectionCreateTakesItsRename)
{
    auto made = collection("new_c", "Drafts");
    dao->save();
    add(std::make_shared<VCCollectionCreate>(kTenant, "Drafts", made->objectID()));
    add(std::make_shared<VCCollectionRename>(kTenant, made->objectID(), "Papers", "Drafts", "Drafts"));
    auto list = analysed();
    // One command is left of two, and the size is asserted first because list[0] is read next. The
    // create then carries the new name, Papers.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::static_pointer_cast<VCCollectionCreate>(list[0])->collectionName(), "Papers");
    runToTheEnd();
}

// Adds real file content to the fixture, so that the tests can tell whose bytes survive when a
// delete and an upload meet.
class DeleteThenUpload : public Analyzers {
public:
    static void write(const std::optional<std::filesystem::path>& path, const std::string& text)
    {
        // The path has to hold a value. Its folders are made first because an output stream does
        // not create missing directories.
        std::filesystem::create_directories(path->parent_path());
        std::ofstream(*path, std::ios::binary) << text;
    }
    static std::string read(const std::optional<std::filesystem::path>& path)
    {
        std::ifstream in(*path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(DeleteThenUpload, NewFileAtTheSamePathBecomesANewVersion)
{
    write(report->dataFileURL(), "old");
    add(remove(report));
    // The new record has no document of its own and is created after the delete was queued, which
    // is the order that allows the two to be paired.
    auto again = file("5e1a", "report.pdf", a);
    dao->save();
    write(again->dataFileURL(), "new");
    add(upload(again));
    // The delete disappears and the upload takes over its document: the new record now belongs to
    // d-1, and its file still reads "new", not the content of the deleted one.
    EXPECT_EQ(names(analysed()), Names{"VCFileUpload report.pdf"});
    ASSERT_TRUE(again->document());
    EXPECT_EQ(again->document()->entityID(), "d-1");
    EXPECT_EQ(read(again->dataFileURL()), "new");
    runToTheEnd();
}

// Covers the two situations in which a delete and an upload at one path stay separate: the wrong
// order, and a file that already belongs to another document.
TEST_F(DeleteThenUpload, OnlyANewFileAfterTheDeleteIsPaired)
{
    struct Case {
        const char* name;
        bool uploadFirst;
        bool carriesDocument;
    };
    for (const Case& item : {Case{"upload before the delete", true, false},
                             Case{"a file with a document of its own keeps it", false, true}}) {
        SCOPED_TRACE(item.name);
        auto again = file("5e1a", "report.pdf", a, item.carriesDocument ? "d-7" : "");
        dao->save();
        write(report->dataFileURL(), "old");
        write(again->dataFileURL(), "new");
        if (item.uploadFirst)
            add(upload(again));
        add(remove(report));
        if (!item.uploadFirst)
            add(upload(again));
        // Both commands remain. The new record keeps what it had, no document in the first case
        // and d-7 in the second, and the old file's bytes are untouched.
        EXPECT_EQ(analysed().size(), 2u);
        EXPECT_EQ(again->document() ? again->document()->entityID() : "", item.carriesDocument ? "d-7" : "");
        EXPECT_EQ(read(report->dataFileURL()), "old");
        runToTheEnd();
        // The next case creates a record with the same id and path, so this one has to go, and
        // report.pdf must be unmarked before it can be deleted again.
        dao->file().deleteObject(again, true);
        report->setMarkedForDeletion(false);
        dao->save();
    }
}

TEST_F(Analyzers, BaseIsAbstract)
{
    // The base class can be constructed, so its lack of an analysis shows only when analyze() is
    // called; it throws even for an empty list.
    VFSCommandList list;
    EXPECT_THROW(VACAnalyzer().analyze(list, *queue), QVException);
}

}  // namespace
}  // namespace quorvia::test
