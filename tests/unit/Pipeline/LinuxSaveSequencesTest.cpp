/*
 * Replays save sequences of Linux programs through the running command queue and checks which
 * calls reach the provider. The helpers first change the records, then queue the command the drive
 * would queue; quietThenRun() lets the pause pass, collects the calls and ends their operations.
 * The table has one row per sequence with its expected calls, and a separate test covers a removal
 * that comes after the save was sent. The labels map turns record identifiers in the calls into
 * short names, so a new record should come from created() to be readable there.
 */
#include "PipelineFixture.h"

#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderErase.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"

#include <fstream>
#include <functional>
#include <map>

namespace quorvia::test {
namespace {

// Saves of common Linux programs as the drive turns their file-system operations into commands
// (renames within a folder onto an existing file the drive folds itself into one upload; these
// are the sequences left to the recognisers and analysers). Collection C holds folders F and G;
// doc.txt in F is document d-1, other.txt in G document d-2.
class LinuxSaveSequences : public PipelineFixture {
public:
    void SetUp() override
    {
        PipelineFixture::SetUp();
        c = collection("col-1", "C");
        f = folder("fol-1", "F", c);
        g = folder("fol-2", "G", c);
        doc = file("file-1", "doc.txt", f, "d-1");
        other = file("file-2", "other.txt", g, "d-2");
        dao->save();
        write(doc, "old");
        write(other, "other");
        // Keys are the identifiers as they stand after the save, the same order created() keeps.
        labels = {{doc->objectID().uri(), "doc"}, {other->objectID().uri(), "other"}};
        // The queue starts last, when the records and their contents are in place.
        queue->start();
    }
    void TearDown() override
    {
        // The queue stops first, because it works with what the base fixture takes down next.
        queue->tearDown();
        PipelineFixture::TearDown();
    }

    static void write(const std::shared_ptr<DBFile>& file, const std::string& text)
    {
        auto path = *file->dataFileURL();
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // The result follows the record's present name and folder, so a helper that needs the old path
    // must ask before it changes the record.
    std::string path(const std::shared_ptr<DBFile>& file) { return file->relativePath(); }

    // The drive's side of each operation: the mirror changes, then the command is queued.
    std::shared_ptr<DBFile> created(const std::string& label, const std::string& name, const std::shared_ptr<DBIFolder>& in)
    {
        // Creation queues no command. The label also forms the identifier, so "temp" gives
        // temp-id.
        auto made = file(label + "-id", name, in);
        dao->save();
        labels[made->objectID().uri()] = label;
        return made;
    }
    void writtenAndClosed(const std::shared_ptr<DBFile>& file, const std::string& text)
    {
        write(file, text);
        queue->addCommand(std::make_shared<VCReleaseFile>(kTenant, *file, path(file)));
    }
    void renamed(const std::shared_ptr<DBFile>& file, const std::string& to)
    {
        // Taken before setFilename(), after which path() would already give the new name.
        const std::string from = path(file);
        file->setFilename(to);
        // Temporary files have no document here; for doc.txt the document's name follows the
        // rename, even to a backup or hidden name.
        if (auto document = file->document())
            document->setName(to);
        dao->save();
        queue->addCommand(std::make_shared<VCFileRename>(kTenant, *file, from, to));
    }
    void unlinked(const std::shared_ptr<DBFile>& file)
    {
        file->setMarkedForDeletion(true);
        dao->save();
        queue->addCommand(std::make_shared<VCFileDelete>(kTenant, file, path(file)));
    }
    // rsync --delay-updates: the file is written in a holding folder and moved out of it at the
    // end, over the document's file or to a new name; then the folder goes.
    void delayedUpdate(bool overDocument)
    {
        auto holding = folder("hold-id", ".~tmp~", f);
        dao->save();
        queue->addCommand(std::make_shared<VCFolderCreate>(kTenant, holding->objectID(), ".~tmp~", true, f->entityID(),
                                                           holding->relativePath()));
        auto held = created("held", overDocument ? "doc.txt" : "new.txt", holding);
        writtenAndClosed(held, "new");
        // Must be read while the record is still in the holding folder.
        const std::string from = path(held);
        // The record has not moved yet, so the destination is spelt out: /Acme/C/F/doc.txt or
        // /Acme/C/F/new.txt.
        auto move = std::make_shared<VCFileMove>(kTenant, *held, holding->objectID(), f->objectID(), from,
                                                 "/Acme/C/F/" + held->filename());
        if (overDocument) {
            // The drive put the content into the document's file and dropped the moved record.
            write(doc, "new");
            move->setMoveOverExistingFile(true);
            move->setOverwrittenFileID(doc->entityID());
            move->setOverwrittenFileMID(doc->objectID());
            // Done after the command was built from the record; the queue then gets a move whose
            // file record is gone.
            dao->file().deleteObject(held, true);
        } else {
            // With nothing to replace, the moved record itself lives on and is the one uploaded.
            held->setParent(f);
            dao->save();
        }
        queue->addCommand(move);
        queue->addCommand(std::make_shared<VCFolderErase>(kTenant, *holding, true));
    }

    // The provider's calls with record identifiers replaced by the files' labels.
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        // Works on a copy, so the provider's record stays as it was. The search restarts after
        // each replacement and ends because a label does not contain its own URI. Calls that carry
        // entity identifiers pass through unchanged, as in "deleteFile file-1 d-1".
        for (std::string call : provider->calls) {
            for (const auto& [uri, label] : labels)
                for (auto at = call.find(uri); at != std::string::npos; at = call.find(uri))
                    call.replace(at, uri.size(), label);
            out.push_back(call);
        }
        return out;
    }
    // The drive falls quiet, the commands run and their operations end.
    std::vector<std::string> quietThenRun()
    {
        // Earlier calls are dropped, so the result covers this run alone.
        provider->calls.clear();
        advance(1.0);
        // Collected before the operations end, so calls set off by their ending are not part of
        // the result.
        auto calls = sent();
        // Ends one operation per recorded call, op-1 and op-2 for two calls. The size is read anew
        // each round, so calls added meanwhile are ended too.
        for (std::size_t i = 1; i <= provider->calls.size(); ++i)
            queue->didFinishProviderWithIdentifier("op-" + std::to_string(i));
        return calls;
    }

    std::shared_ptr<DBCollection> c;
    std::shared_ptr<DBFolder> f, g;
    std::shared_ptr<DBFile> doc, other;
    std::map<std::string, std::string> labels;
};

struct Save {
    const char* name;
    // Serves as trace text in a failure; the drive function is what runs.
    const char* operations;  // as recorded on the drive
    std::function<void(LinuxSaveSequences&)> drive;
    // Compared as a whole, so a surplus call or another order fails the row.
    std::vector<std::string> sent;
    const char* documentOfNewVersion;  // label of the file that carries d-1 afterwards
};

class LinuxSaveTable : public LinuxSaveSequences, public ::testing::WithParamInterface<Save> {};

TEST_P(LinuxSaveTable, EachSaveSendsOneUploadOfTheRightDocument)
{
    const Save& save = GetParam();
    SCOPED_TRACE(save.operations);
    save.drive(*this);
    EXPECT_EQ(quietThenRun(), save.sent);
    for (const auto& file : dao->file().findAll()) {
        // A record marked for deletion does not count as the holder of d-1.
        if (file->document() && file->document()->entityID() == "d-1" && !file->markedForDeletion()) {
            EXPECT_EQ(labels[file->objectID().uri()], save.documentOfNewVersion);
        }
    }
    // With the operations ended, nothing may be left waiting, executing or counted.
    EXPECT_TRUE(queue->getExeCommands().empty());
    EXPECT_TRUE(queue->executingCommands().empty());
    EXPECT_TRUE(statusIdle());
}

// The last argument names each test after its row, so a row's name must be unique and made of
// characters GoogleTest accepts in test names, which rules out spaces and hyphens.
INSTANTIATE_TEST_SUITE_P(
    Programs, LinuxSaveTable,
    ::testing::Values(
        Save{"InPlaceWrite", "cp, rsync --inplace, nano, vim: open doc.txt (truncating), write, release",
             [](LinuxSaveSequences& t) { t.writtenAndClosed(t.doc, "new"); }, {"upload doc false"}, "doc"},
        Save{"NewFileWrittenInPlace", "cp, gio save, nano, vim to a new name: create new.txt, write, release",
             [](LinuxSaveSequences& t) {
                 // The new file has no document and doc.txt is untouched, so d-1 stays with "doc"
                 // although the upload names "made".
                 auto made = t.created("made", "new.txt", t.f);
                 t.writtenAndClosed(made, "new");
             },
             {"upload made false"}, "doc"},
        // The document's file keeps the document; the renamed-away file stays a local backup.
        Save{"RsyncBackupWithoutHardLinks",
             "create .doc.txt.Ab12Cd, write, release; rename doc.txt doc.txt~; rename .doc.txt.Ab12Cd doc.txt",
             [](LinuxSaveSequences& t) {
                 // This record ends up bearing the name doc.txt, yet the upload must name "doc".
                 // Labels follow the record and not the name, so the row proves that the
                 // document's own record took the content.
                 auto temp = t.created("temp", ".doc.txt.Ab12Cd", t.f);
                 t.writtenAndClosed(temp, "new");
                 t.renamed(t.doc, "doc.txt~");
                 t.renamed(temp, "doc.txt");
             },
             {"upload doc false"}, "doc"},
        Save{"ReplaceOfAFileHeldOpen",
             "create sedXy12Ab, write, release; rename doc.txt .fuse_hidden0000001a00000001 (the file system layer "
             "hides the open file); rename sedXy12Ab doc.txt",
             [](LinuxSaveSequences& t) {
                 auto temp = t.created("temp", "sedXy12Ab", t.f);
                 t.writtenAndClosed(temp, "new");
                 // The hidden name arrives as a plain rename with no delete after it, so the save
                 // must be recognised without one.
                 t.renamed(t.doc, ".fuse_hidden0000001a00000001");
                 t.renamed(temp, "doc.txt");
             },
             {"upload doc false"}, "doc"},
        Save{"QtRemoveThenRename",
             "create doc.txt.tmp, write, release; unlink doc.txt; rename doc.txt.tmp doc.txt",
             [](LinuxSaveSequences& t) {
                 auto temp = t.created("temp", "doc.txt.tmp", t.f);
                 t.writtenAndClosed(temp, "new");
                 // The delete comes before the new file takes the name. Sent as it stands it would
                 // remove d-1 from the server, so it has to be folded into the upload.
                 t.unlinked(t.doc);
                 t.renamed(temp, "doc.txt");
             },
             {"upload doc false"}, "doc"},
        Save{"BackupByRenameThenDeleted",
             "create doc.txt.new, write, release; rename doc.txt doc.txt.bak; rename doc.txt.new doc.txt; unlink "
             "doc.txt.bak",
             [](LinuxSaveSequences& t) {
                 auto temp = t.created("temp", "doc.txt.new", t.f);
                 t.writtenAndClosed(temp, "new");
                 t.renamed(t.doc, "doc.txt.bak");
                 t.renamed(temp, "doc.txt");
                 // Release, two renames and a delete are queued, four commands for one expected
                 // call.
                 t.unlinked(t.doc);
             },
             {"upload doc false"}, "doc"},
        Save{"RsyncDelayUpdates",
             "mkdir .~tmp~, create .~tmp~/doc.txt, write, release; rename .~tmp~/doc.txt doc.txt (over the document's "
             "file); rmdir .~tmp~",
             [](LinuxSaveSequences& t) { t.delayedUpdate(true); }, {"upload doc false"}, "doc"},
        Save{"RsyncDelayUpdatesOfANewFile",
             "mkdir .~tmp~, create .~tmp~/new.txt, write, release; rename .~tmp~/new.txt new.txt; rmdir .~tmp~",
             [](LinuxSaveSequences& t) { t.delayedUpdate(false); }, {"upload held false"}, "doc"},
        Save{"ReplaceOfAFileHeldOpenClosedSoon",
             "as above, then the holder closes: unlink .fuse_hidden0000001a00000001",
             [](LinuxSaveSequences& t) {
                 auto temp = t.created("temp", "sedXy12Ab", t.f);
                 t.writtenAndClosed(temp, "new");
                 t.renamed(t.doc, ".fuse_hidden0000001a00000001");
                 t.renamed(temp, "doc.txt");
                 // The holder closes before the quiet period is over, so this delete still belongs
                 // to the same run. HiddenOpenFileRemovedLaterSendsNothing covers the later case.
                 t.unlinked(t.doc);
             },
             {"upload doc false"}, "doc"},
        Save{"EditorWithBackupByRename",
             "create 4913, release, unlink 4913; rename doc.txt doc.txt~; create doc.txt, write, release; unlink doc.txt~",
             [](LinuxSaveSequences& t) {
                 auto probe = t.created("probe", "4913", t.f);
                 // The probe has no document, so its delete must send nothing, nor keep the save
                 // behind it from being recognised.
                 t.unlinked(probe);
                 t.renamed(t.doc, "doc.txt~");
                 // The new file is created directly under the freed name, with no temporary name,
                 // and the upload still has to name "doc".
                 auto fresh = t.created("fresh", "doc.txt", t.f);
                 t.writtenAndClosed(fresh, "new");
                 t.unlinked(t.doc);
             },
             {"upload doc false"}, "doc"},
        Save{"EditorInPlaceWithSwapFile",
             "create .doc.txt.swp, write, release; open doc.txt, truncate, write, release; unlink .doc.txt.swp",
             [](LinuxSaveSequences& t) {
                 auto swap = t.created("swap", ".doc.txt.swp", t.f);
                 // The swap file is released and later unlinked around the real write; neither
                 // step may cause a call.
                 t.writtenAndClosed(swap, "swap");
                 t.writtenAndClosed(t.doc, "new");
                 t.unlinked(swap);
             },
             {"upload doc false"}, "doc"},
        Save{"NewFileThroughTemporaryName",
             "create .new.txt.Ab12Cd, write, release; rename .new.txt.Ab12Cd new.txt",
             [](LinuxSaveSequences& t) {
                 auto temp = t.created("temp", ".new.txt.Ab12Cd", t.f);
                 t.writtenAndClosed(temp, "new");
                 // No earlier file bears the name new.txt, so the temporary record simply stays
                 // and is uploaded under its new name.
                 t.renamed(temp, "new.txt");
             },
             {"upload temp false"}, "doc"},
        Save{"OfficeNewDocument",
             "create lu1234ab.tmp, write, release; create .~lock.new.odt#, write, release; create new.odt, write, "
             "release; unlink lu1234ab.tmp; unlink .~lock.new.odt#",
             [](LinuxSaveSequences& t) {
                 auto temp = t.created("temp", "lu1234ab.tmp", t.f);
                 t.writtenAndClosed(temp, "new");
                 auto lock = t.created("lock", ".~lock.new.odt#", t.f);
                 t.writtenAndClosed(lock, "user");
                 auto made = t.created("made", "new.odt", t.f);
                 t.writtenAndClosed(made, "new");
                 // Two of the three new files are gone before the queue runs, so their releases
                 // must not become uploads.
                 t.unlinked(temp);
                 t.unlinked(lock);
             },
             {"upload made false"}, "doc"},
        Save{"MoveOverAFileInAnotherFolder",
             "rename F/doc.txt G/other.txt (the drive moves the content onto other.txt and marks doc.txt)",
             [](LinuxSaveSequences& t) {
                 // The drive has already put doc.txt's bytes into other.txt, which is what the
                 // upload of "other" sends.
                 t.write(t.other, "old");
                 // The tenant constant needs its class name because this lambda is not a member of
                 // the fixture.
                 auto marker = std::make_shared<VCFileMove>(LinuxSaveSequences::kTenant, *t.doc, t.f->objectID(), t.g->objectID(),
                                                            t.path(t.doc), t.path(t.other));
                 marker->setMoveOverExistingFile(true);
                 marker->setOverwrittenFileID(t.other->entityID());
                 marker->setOverwrittenFileMID(t.other->objectID());
                 // Both files have server documents, so one upload is not enough: d-1 is deleted
                 // first, then the content goes up for "other".
                 t.doc->setMarkedForDeletion(true);
                 t.dao->save();
                 t.queue->addCommand(marker);
             },
             {"deleteFile file-1 d-1", "upload other false"}, "doc"}),
    [](const ::testing::TestParamInfo<Save>& info) { return std::string(info.param.name); });

// The open file hidden by the file system layer is removed once its holder closes it: that
// removal concerns only the local file, whose document went to the new file.
TEST_F(LinuxSaveSequences, HiddenOpenFileRemovedLaterSendsNothing)
{
    auto temp = created("temp", "sedXy12Ab", f);
    writtenAndClosed(temp, "new");
    renamed(doc, ".fuse_hidden0000001a00000001");
    renamed(temp, "doc.txt");
    // The save must be finished before the hidden file is removed, otherwise the removal would
    // join the same run as in the table.
    EXPECT_EQ(quietThenRun(), std::vector<std::string>{"upload doc false"});
    // The hidden name is a local file of its own now, without a document.
    std::shared_ptr<DBFile> hidden;
    // The pointer doc cannot serve here: the upload went out for that record, and the hidden name
    // now belongs to another one, found by its name.
    for (const auto& each : dao->file().findAll())
        if (each->filename() == ".fuse_hidden0000001a00000001")
            hidden = each;
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->document());
    unlinked(hidden);
    // The earlier upload was cleared at the start of this second run, so an empty list means that
    // the removal itself sent nothing.
    EXPECT_TRUE(quietThenRun().empty());
    EXPECT_TRUE(statusIdle());
    for (const auto& document : dao->document().findAll())
        EXPECT_NE(document->name().rfind(".fuse_hidden", 0), 0u) << document->name();
}

}  // namespace
}  // namespace quorvia::test
