/*
 * Checks how the two generic atomic-write recognisers fold a run of drive commands into one upload
 * that keeps the server's document. The fixture plays the drive: its helpers change the records
 * and add the matching counted commands to a plain list, which goes straight to a recogniser
 * without a running queue. With AWR_Generic the document's old file record survives and takes the
 * new content; with AWR_Generic2 the new file's record takes over the document. Tests of accepted
 * runs look at the remaining command kinds, the record the upload names and the bytes on disk,
 * while refused runs must leave the list as it was.
 */
#include "PipelineFixture.h"

#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_Generic.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_Generic2.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderErase.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <typeindex>

namespace quorvia::test {
namespace {

// Collection C with folders F and G; report.txt in F is document d-1 on the server, with its
// content downloaded.
class GenericRecognizers : public PipelineFixture {
public:
    void SetUp() override
    {
        PipelineFixture::SetUp();
        c = collection("col-1", "C");
        f = folder("fol-1", "F", c);
        g = folder("fol-2", "G", c);
        original = file("file-1", "report.txt", f, "d-1");
        dao->save();
        write(original, "old");
    }

    static void write(const std::shared_ptr<DBFile>& file, const std::string& text)
    {
        // The location is dereferenced unchecked, so the record must already have one. Opening the
        // stream truncates, so a second write replaces the old bytes.
        auto path = *file->dataFileURL();
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // The two failure texts keep an absent location and an absent file apart from an empty file,
    // and they show up readably in a failed comparison.
    static std::string read(const std::optional<std::filesystem::path>& path)
    {
        if (!path)
            return "<no location>";
        std::ifstream in(*path, std::ios::binary);
        if (!in)
            return "<missing>";
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A file written on the drive and never uploaded.
    std::shared_ptr<DBFile> written(const std::string& id, const std::string& name, const std::shared_ptr<DBIFolder>& parent,
                                    const std::string& text)
    {
        auto made = file(id, name, parent);
        dao->save();
        write(made, text);
        return made;
    }
    std::string drivePath(const std::shared_ptr<DBIFolder>& parent, const std::string& name)
    {
        // The path holds a single folder level under C, for example /Acme/C/F/report.txt.
        return "/Acme/C/" + parent->filename() + "/" + name;
    }

    // Queued as the drive queues them: each counted on entry.
    void add(VFSCommandPtr command)
    {
        // This count is balanced by didFinish(). A recogniser that takes a command out of the list
        // must settle its count too, or statusIdle() stays false at the end of the test.
        command->willAddToQueue();
        list.add(std::move(command));
    }
    void released(const std::shared_ptr<DBFile>& file)
    {
        add(std::make_shared<VCReleaseFile>(kTenant, *file, drivePath(file->parent(), file->filename())));
    }
    void renamed(const std::shared_ptr<DBFile>& file, const std::string& from, const std::string& to)
    {
        // The command is built while the record still bears its old name, and the mirror follows
        // afterwards.
        add(std::make_shared<VCFileRename>(kTenant, *file, drivePath(file->parent(), from), to));
        file->setFilename(to);
        dao->save();
    }
    void deleted(const std::shared_ptr<DBFile>& file)
    {
        add(std::make_shared<VCFileDelete>(kTenant, file, drivePath(file->parent(), file->filename())));
        file->setMarkedForDeletion(true);
        dao->save();
    }
    std::shared_ptr<VCFileMove> moved(const std::shared_ptr<DBFile>& file, const std::shared_ptr<DBIFolder>& to,
                                      const std::string& name)
    {
        // Source folder and source path are read from the record, so the command must be built
        // before the parent and the name change; otherwise the move would name its destination as
        // its source.
        auto move = std::make_shared<VCFileMove>(kTenant, *file, file->parent()->objectID(), to->objectID(),
                                                 drivePath(file->parent(), file->filename()), drivePath(to, name));
        file->setParent(to);
        file->setFilename(name);
        dao->save();
        add(move);
        return move;
    }

    // Every recogniser called until it answers no, as the queue does.
    void recognise(AWRAnalyzer& recognizer)
    {
        // A recogniser that kept answering yes would loop forever, hence the limit. The ASSERT
        // leaves just this helper, so the test itself goes on to its own checks.
        for (int calls = 0; recognizer.analyze(list); ++calls)
            ASSERT_LT(calls, 10) << "the recogniser never answers no";
    }
    std::vector<std::type_index> kinds() const
    {
        std::vector<std::type_index> out;
        // The typeid of the dereferenced command gives its dynamic type, so the lists compare
        // concrete commands in order.
        for (const auto& command : list)
            out.emplace_back(typeid(*command));
        return out;
    }
    // The commands leave the queue, as after their operations ended: nothing stays counted.
    void finishAll()
    {
        // Ends the commands still in the list. If the recogniser dropped one without settling it,
        // the idle check below fails.
        for (const auto& command : list)
            command->didFinish();
        EXPECT_TRUE(statusIdle());
    }

    std::shared_ptr<DBCollection> c;
    std::shared_ptr<DBFolder> f, g;
    std::shared_ptr<DBFile> original;
    VFSCommandList list;
};

using Kinds = std::vector<std::type_index>;

// Saves in which the document's file record survives and takes the temporary file's content;
// the temporary file "report.txt.tmp1" holds "new".
struct SurvivingSave {
    const char* name;
    bool writtenElsewhere;  // in folder G, else beside the document in F
    std::function<void(GenericRecognizers&, const std::shared_ptr<DBFile>& temp)> drive;
    Kinds expected;
    // Position of the upload within the expected kinds: 0 when it stands alone, 1 when the probe's
    // delete stays ahead of it.
    std::size_t uploadAt;
};

TEST_F(GenericRecognizers, TemporaryFileReplacesTheDocumentsFile)
{
    const SurvivingSave saves[] = {
        {"move over the document's file; the drive already moved the content and dropped the temporary record", true,
         [](GenericRecognizers& t, const std::shared_ptr<DBFile>& temp) {
             t.released(temp);
             // Both paths are empty, so the recogniser has to find the document's file through the
             // overwritten identifiers set below.
             auto move = std::make_shared<VCFileMove>(kTenant, *temp, t.g->objectID(), t.f->objectID(), "", "");
             move->setMoveOverExistingFile(true);
             move->setOverwrittenFileID(t.original->entityID());
             move->setOverwrittenFileMID(t.original->objectID());
             t.add(move);
             t.write(t.original, "new");
             // The record goes after the commands were built from it, so the recogniser meets
             // commands whose file record no longer exists.
             t.dao->file().deleteObject(temp, true);
         },
         {typeid(VCFileUpload)}, 0},
        {"rename away to a backup, rename the temporary file onto the name, delete the backup", false,
         [](GenericRecognizers& t, const std::shared_ptr<DBFile>& temp) {
             t.released(temp);
             t.renamed(t.original, "report.txt", "report.txt.bak");
             t.renamed(temp, temp->filename(), "report.txt");
             // Four commands are now in the list: release, two renames and the delete. They must
             // shrink to one upload.
             t.deleted(t.original);
         },
         {typeid(VCFileUpload)}, 0},
        {"an editor's probe file deleted before the rename-away save", false,
         [](GenericRecognizers& t, const std::shared_ptr<DBFile>& temp) {
             auto probe = t.written("probe", "4913", t.f, "");
             // This delete concerns another file, so it is no part of the save and must stay in
             // front of the upload.
             t.deleted(probe);
             t.renamed(t.original, "report.txt", "report.txt~");
             t.renamed(temp, temp->filename(), "report.txt");
             // Here the release follows the rename, so it carries the final name report.txt and
             // not the temporary one.
             t.released(temp);
             t.deleted(t.original);
         },
         {typeid(VCFileDelete), typeid(VCFileUpload)}, 1},
        {"delete of the document's file before the temporary file moves into its folder", true,
         [](GenericRecognizers& t, const std::shared_ptr<DBFile>& temp) {
             t.released(temp);
             // The original is marked for deletion before the new file arrives, so the recogniser
             // also has to clear that mark.
             t.deleted(t.original);
             t.moved(temp, t.f, "report.txt");
         },
         {typeid(VCFileUpload)}, 0},
    };
    for (const auto& save : saves) {
        SCOPED_TRACE(save.name);
        auto temp = written("temp-1", "report.txt.tmp1", save.writtenElsewhere ? g : f, "new");
        save.drive(*this, temp);
        // The identifier is kept for the lookup below, and the pointer is dropped so that the test
        // holds no reference to a record the recogniser is to delete.
        const ObjectID tempMID = temp->objectID();
        temp.reset();
        recognise(*std::make_shared<AWR_Generic>());
        ASSERT_EQ(kinds(), save.expected);
        EXPECT_EQ(list[save.uploadAt]->entityMID(), original->objectID());
        EXPECT_EQ(original->document()->entityID(), "d-1");
        EXPECT_EQ(original->filename(), "report.txt");
        EXPECT_EQ(original->parent(), f);
        EXPECT_FALSE(original->markedForDeletion());
        EXPECT_EQ(read(original->dataFileURL()), "new");
        EXPECT_FALSE(dao->file().objectWithID(tempMID, true)) << "the temporary record is gone";
        finishAll();

        // The next save starts from a clean list and the original's first state.
        list.clear();
        // The next case creates temp-1 and possibly the probe again, so records other than the
        // original must be gone first.
        for (const auto& other : dao->file().findAll())
            if (other != original)
                dao->file().deleteObject(other, true);
        original->setFilename("report.txt");
        original->setParent(f);
        dao->save();
        // The last case left "new" in the original; without the old bytes the next content check
        // would pass whatever the recogniser did.
        write(original, "old");
    }
}

// A document's file moved over the original: the drive moved its bytes into the original's
// content on the move and keeps the moved record (marked for deletion) for its document. The
// save is in place: nothing of it is removed.
TEST_F(GenericRecognizers, BytesTheDriveMovedInStay)
{
    auto draft = file("file-2", "draft.txt", g, "d-2");
    dao->save();
    write(draft, "new");
    released(draft);
    auto move = std::make_shared<VCFileMove>(kTenant, *draft, g->objectID(), f->objectID(), "", "");
    move->setMoveOverExistingFile(true);
    move->setOverwrittenFileID(original->entityID());
    move->setOverwrittenFileMID(original->objectID());
    add(move);
    // From here the original's place holds "new" and the draft has no content file, so a
    // recogniser that fetched content from the draft or cleared the original's would lose the
    // save.
    std::filesystem::rename(*draft->dataFileURL(), *original->dataFileURL());
    draft->setMarkedForDeletion(true);
    dao->save();

    recognise(*std::make_shared<AWR_Generic>());
    ASSERT_EQ(kinds(), Kinds{typeid(VCFileUpload)});
    EXPECT_EQ(list[0]->entityMID(), original->objectID());
    EXPECT_EQ(read(original->dataFileURL()), "new") << "the save the upload sends";
}

TEST_F(GenericRecognizers, TemporaryFileLeavesItsDataBehindNowhere)
{
    auto temp = written("temp-1", "report.txt.tmp1", f, "new");
    // The directory is noted now, because the record that knows it is gone after the recogniser
    // has run.
    const auto tempFolder = temp->dataDirectoryURL();
    released(temp);
    renamed(original, "report.txt", "report.txt.bak");
    renamed(temp, "report.txt.tmp1", "report.txt");
    deleted(original);
    recognise(*std::make_shared<AWR_Generic>());
    ASSERT_EQ(kinds(), Kinds{typeid(VCFileUpload)});
    EXPECT_FALSE(std::filesystem::exists(*tempFolder));
    EXPECT_EQ(original->document()->name(), "report.txt");
    // Three is the byte length of "new"; the document must describe the content that the upload
    // will send.
    EXPECT_EQ(original->document()->size(), 3);
    EXPECT_TRUE(recorder->contains("vfs.resetPathIndex")) << "cached paths name the temporary record";
}

// The new content cannot go over the old (here its place holds a folder, so the rename is
// refused): the run is not taken as a save, and the written content, its record, the old
// content and every command stay.
TEST_F(GenericRecognizers, AFailedMoveOfTheNewContentKeepsTheWrittenContentAndTheRun)
{
    auto temp = written("temp-1", "report.txt.tmp1", f, "new");
    const auto tempData = *temp->dataFileURL();
    std::filesystem::remove(tempData);
    // The content path now names a folder, and a folder cannot be renamed onto a regular file. The
    // bytes inside show later that the written content was not thrown away.
    std::filesystem::create_directories(tempData / "held");
    std::ofstream(tempData / "held" / "bytes", std::ios::binary) << "new";
    released(temp);
    renamed(original, "report.txt", "report.txt.bak");
    renamed(temp, "report.txt.tmp1", "report.txt");
    deleted(original);
    const auto before = kinds();

    // Called once and directly, since the answer itself is under test. A refusal must come before
    // anything has changed.
    EXPECT_FALSE(AWR_Generic().analyze(list));
    EXPECT_EQ(kinds(), before);
    EXPECT_EQ(read(original->dataFileURL()), "old");
    EXPECT_EQ(read(tempData / "held" / "bytes"), "new");
    EXPECT_FALSE(temp->isDeleted());
    // The backup name came from the run and not from the recogniser, so after a refusal it stays.
    EXPECT_EQ(original->filename(), "report.txt.bak");
}

// Each case lies one step away from an accepted save. The recogniser must answer no and leave the
// commands untouched, because folding them would send one file's content to another's document or
// lose a real delete.
TEST_F(GenericRecognizers, GenericLeavesWhatIsNoSafeSave)
{
    struct Case {
        const char* name;
        std::function<void(GenericRecognizers&, const std::shared_ptr<DBFile>& temp)> drive;
    };
    const Case cases[] = {
        {"backup name of a safe-save folder pattern",
         [](GenericRecognizers& t, const std::shared_ptr<DBFile>& temp) {
             t.released(temp);
             // Apart from this backup name the run equals the accepted rename-away save, so the
             // name alone causes the refusal.
             t.renamed(t.original, "report.txt", "report.txt.sb-12345678-abcdef");
             t.renamed(temp, temp->filename(), "report.txt");
             t.deleted(t.original);
         }},
        {"the released file does not bear the deleted file's former name",
         [](GenericRecognizers& t, const std::shared_ptr<DBFile>& temp) {
             t.released(temp);
             // The second rename is left out: the temporary file is still report.txt.tmp1, and
             // nothing has taken the name report.txt.
             t.renamed(t.original, "report.txt", "report.txt.bak");
             t.deleted(t.original);
         }},
        {"a marker and an unrelated delete", [](GenericRecognizers& t, const std::shared_ptr<DBFile>& temp) {
             t.released(temp);
             t.deleted(t.original);
         }},
        {"a delete, then a new file moved into its folder under another name",
         [](GenericRecognizers& t, const std::shared_ptr<DBFile>& temp) {
             t.released(temp);
             t.deleted(t.original);
             // The accepted twin moves the file in as report.txt. Under other.txt it does not
             // replace the deleted file.
             t.moved(temp, t.f, "other.txt");
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto temp = written("temp-1", "report.txt.tmp1", f, "new");
        item.drive(*this, temp);
        const auto before = kinds();
        EXPECT_FALSE(AWR_Generic().analyze(list));
        EXPECT_EQ(kinds(), before);
        // The commands are still in the list after a refusal, so their counts are settled here
        // before the list is emptied.
        for (const auto& command : list)
            command->didFinish();
        list.clear();
        // The record is removed because the next case creates temp-1 again.
        dao->file().deleteObject(temp, true);
        original->setFilename("report.txt");
        // The cases end with the original deleted, so its mark has to be cleared as well as its
        // name.
        original->setMarkedForDeletion(false);
        dao->save();
    }
}

TEST_F(GenericRecognizers, AppleDoubleMarkerIsNeverTheTemporaryFile)
{
    auto companion = written("ad-1", "._report.txt", f, "meta");
    companion->setAppleDouble(true);
    dao->save();
    auto temp = written("temp-1", "report.txt.tmp1", g, "new");
    // The companion's release comes first, so a recogniser that simply took the first release
    // would use the metadata as the document's content.
    released(companion);
    released(temp);
    // Unlike the first save in the table, the temporary record and its bytes are still in place
    // when the recogniser runs.
    auto move = std::make_shared<VCFileMove>(kTenant, *temp, g->objectID(), f->objectID(), "", "");
    move->setMoveOverExistingFile(true);
    move->setOverwrittenFileID(original->entityID());
    move->setOverwrittenFileMID(original->objectID());
    add(move);
    recognise(*std::make_shared<AWR_Generic>());
    ASSERT_EQ(kinds(), (Kinds{typeid(VCReleaseFile), typeid(VCFileUpload)}));
    // The companion's release must survive as a command of its own, ahead of the upload.
    EXPECT_EQ(list[0]->entityMID(), companion->objectID());
    EXPECT_EQ(list[1]->entityMID(), original->objectID());
    finishAll();
}

// Generic2: the document's file renamed away from P, a new file moved onto P.
class RenamedAwaySave : public GenericRecognizers {
public:
    void SetUp() override
    {
        GenericRecognizers::SetUp();
        // The new file already bears the final name, so its later move into F changes the folder
        // alone.
        fresh = written("new-1", "report.txt", g, "new");
    }
    // Queues three commands in this order: rename, release, move. The rename comes first because
    // it frees the name that the move then takes.
    void renameAwayAndMoveIn()
    {
        renamed(original, "report.txt", "report.txt.old");
        released(fresh);
        moved(fresh, f, "report.txt");
    }
    std::shared_ptr<DBFile> fresh;
};

TEST_F(RenamedAwaySave, NewFileTakesTheDocument)
{
    renameAwayAndMoveIn();
    recognise(*std::make_shared<AWR_Generic2>());
    ASSERT_EQ(kinds(), Kinds{typeid(VCFileUpload)});
    // The upload names the new record here, the reverse of AWR_Generic, where the original record
    // is the one that survives.
    EXPECT_EQ(list[0]->entityMID(), fresh->objectID());
    ASSERT_TRUE(fresh->document());
    EXPECT_EQ(fresh->document()->entityID(), "d-1");
    EXPECT_EQ(fresh->document()->name(), "report.txt");
    EXPECT_EQ(fresh->document()->size(), 3);
    EXPECT_EQ(read(fresh->dataFileURL()), "new");
    // The document was handed over and not copied: the renamed file is left as a plain local file.
    EXPECT_FALSE(original->document());
    EXPECT_EQ(original->filename(), "report.txt.old");
    EXPECT_EQ(read(original->dataFileURL()), "old") << "the renamed file keeps the old content";
    finishAll();
}

// The old content cannot be moved out to the renamed file's own place (a file stands where its
// folder would be): the new bytes do not go over it, and both stay with their records.
TEST_F(RenamedAwaySave, AFailedMoveOfTheOldContentKeepsBothContents)
{
    // Three parent_path() steps lead up from the content file to the directory where a folder
    // named after file-1 would be made. A regular file of that name makes creating the folder
    // fail.
    const auto blocker = original->dataFileURL()->parent_path().parent_path().parent_path() / original->entityID();
    std::ofstream(blocker, std::ios::binary) << "in the way";
    renameAwayAndMoveIn();
    const auto before = kinds();

    EXPECT_FALSE(AWR_Generic2().analyze(list));
    EXPECT_EQ(kinds(), before);
    // The document must not change hands before the contents have been moved, so after the failure
    // d-1 is still with the original.
    ASSERT_TRUE(original->document());
    EXPECT_EQ(original->document()->entityID(), "d-1");
    EXPECT_FALSE(fresh->document());
    EXPECT_EQ(read(original->dataFileURL()), "old");
    EXPECT_EQ(read(fresh->dataFileURL()), "new");
}

TEST_F(RenamedAwaySave, DocumentWithoutServerIdentifierIsLeftAlone)
{
    // This is the sole difference from the accepted run in NewFileTakesTheDocument, and it has to
    // be in place before the commands are queued.
    original->document()->setEntityID(std::string());
    dao->save();
    renameAwayAndMoveIn();
    EXPECT_FALSE(AWR_Generic2().analyze(list));
    EXPECT_EQ(list.size(), 3u);
}

TEST_F(RenamedAwaySave, MoveOverAnExistingFileIsNotThisPattern)
{
    renamed(original, "report.txt", "report.txt.old");
    released(fresh);
    auto move = std::make_shared<VCFileMove>(kTenant, *fresh, g->objectID(), f->objectID(), "", "/Acme/C/F/report.txt");
    // The flag says that a file stood at the destination, whereas this pattern needs a destination
    // that the rename has emptied.
    move->setMoveOverExistingFile(true);
    add(move);
    EXPECT_FALSE(AWR_Generic2().analyze(list));
}

TEST_F(RenamedAwaySave, SaveThroughATemporaryFolder)
{
    auto staging = folder("new_q", "Q", f);
    dao->save();
    fresh->setParent(staging);
    dao->save();
    // Written again after the change of parent, so that the bytes stand wherever the record's data
    // location points now.
    write(fresh, "new");
    add(std::make_shared<VCFolderCreate>(kTenant, staging->objectID(), "Q", true, "fol-1", "/Acme/C/F/Q"));
    released(fresh);
    renamed(original, "report.txt", "report.txt.old");
    moved(fresh, f, "report.txt");
    add(std::make_shared<VCFolderErase>(kTenant, *staging, false));
    // The delete of the renamed-away file arrives after the folder's erase, so the recogniser has
    // to look past the move to find it.
    deleted(original);
    recognise(*std::make_shared<AWR_Generic2>());
    // Six commands become three: release, rename, move and delete merge into the upload, which
    // keeps its place between the folder's creation and its erase.
    ASSERT_EQ(kinds(), (Kinds{typeid(VCFolderCreate), typeid(VCFileUpload), typeid(VCFolderErase)}));
    EXPECT_EQ(list[1]->entityMID(), fresh->objectID());
    finishAll();
}

TEST_F(RenamedAwaySave, DeleteAtTheDestinationAfterTheMoveGoesToo)
{
    auto other = file("file-9", "report.txt", f, "d-9");
    dao->save();
    renameAwayAndMoveIn();
    // The delete names a third record with a document of its own; what ties it to the save is its
    // path, which equals the move's destination.
    add(std::make_shared<VCFileDelete>(kTenant, other, "/Acme/C/F/report.txt"));
    recognise(*std::make_shared<AWR_Generic2>());
    ASSERT_EQ(kinds(), Kinds{typeid(VCFileUpload)});
    EXPECT_EQ(list[0]->entityMID(), fresh->objectID());
    // Four commands were counted on entry. Ending this one must reach idle, which proves that the
    // other three were settled when they were folded.
    list[0]->didFinish();
    EXPECT_TRUE(statusIdle());
}

}  // namespace
}  // namespace quorvia::test
