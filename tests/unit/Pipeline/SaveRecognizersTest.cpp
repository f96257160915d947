/*
 * Replays the file operations with which applications save documents and checks that the
 * recognisers fold each run into the right upload without losing content. Helpers change the
 * records and the files on disk first and then add the matching command, so a recogniser sees both
 * the list and the state the drive would have left. Tests call analyze for the whole rule set or a
 * single check when other rules must not interfere. They then look at the list, at which record
 * holds the document, and at the bytes on disk. Runs that do not fit, or whose content cannot be
 * moved, must leave all of this as it was.
 */
#include "PipelineFixture.h"

#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_MSOffice2011.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_iWork.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderErase.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"

#include <fstream>
#include <sstream>

namespace quorvia::test {
namespace {

// Saves of document applications replayed as the drive records them, each run given straight
// to its recogniser. Collection C holds folder F; Book.xlsx in F is document d-1.
class SaveRecognizers : public PipelineFixture {
public:
    void SetUp() override
    {
        PipelineFixture::SetUp();
        c = collection("col-1", "C");
        f = folder("fol-1", "F", c);
        // The fourth argument ties the file to a document. Whether a file has one decides in many
        // tests if a run may be folded.
        original = file("file-1", "Book.xlsx", f, "d-1");
        dao->save();
        write(original, "old");
    }

    static void write(const std::shared_ptr<DBFile>& file, const std::string& text)
    {
        // Needs a record that already has a place for its data; the folder is created on demand.
        auto path = *file->dataFileURL();
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary, so the file is closed at the end of this statement and the
        // text can be read back at once. Earlier content is replaced.
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string contents(const std::optional<std::filesystem::path>& path)
    {
        // A missing path or an unreadable file gives an empty string, so a comparison with "old"
        // or "new" also proves that the file is there.
        std::ifstream in(path.value_or(""), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string at(const std::string& name) { return "/Acme/C/F/" + name; }

    // The drive's side of each operation: the mirror changes, then the command is added.
    std::shared_ptr<DBFile> written(const std::string& id, const std::string& name, const std::string& text)
    {
        // Made without a document, as a file the server does not know yet. The content is on disk
        // before the marker is added.
        auto made = file(id, name, f);
        dao->save();
        write(made, text);
        add(std::make_shared<VCReleaseFile>(kTenant, *made, at(name)));
        return made;
    }
    void renamed(const std::shared_ptr<DBFile>& file, const std::string& to)
    {
        // Taken before the record changes, or the old path would be lost. Renaming Book.tmp to
        // Book.xlsx passes "/Acme/C/F/Book.tmp" as the source and the bare name "Book.xlsx" as the
        // target.
        const std::string from = at(file->filename());
        file->setFilename(to);
        dao->save();
        add(std::make_shared<VCFileRename>(kTenant, *file, from, to));
    }
    void unlinked(const std::shared_ptr<DBFile>& file)
    {
        // Only marks the record. Record and content stay, which is what lets a recogniser bring
        // the file back.
        file->setMarkedForDeletion(true);
        dao->save();
        add(std::make_shared<VCFileDelete>(kTenant, file, at(file->filename())));
    }
    void add(VFSCommandPtr command)
    {
        command->willAddToQueue();
        list.add(std::move(command));
    }
    std::shared_ptr<VCFileUpload> onlyUpload()
    {
        auto uploads = ofKind<VCFileUpload>(list);
        // Null unless the list holds exactly one command and that one is an upload, so leftovers
        // of a run fail the test as well.
        return list.size() == 1 && uploads.size() == 1 ? uploads.front() : nullptr;
    }
    // The test's own pointer keeps the object alive after its record is deleted, so its identifier
    // can still be asked for.
    bool gone(const std::shared_ptr<DBFile>& file) { return !dao->file().findByID(file->entityID()); }

    AWR_MSOffice2011 office;
    AWR_iWork folderSaves;
    VFSCommandList list;
    std::shared_ptr<DBCollection> c;
    std::shared_ptr<DBFolder> f;
    std::shared_ptr<DBFile> original;
};

TEST_F(SaveRecognizers, ExcelSaveKeepsTheDocumentsFileWithTheNewContent)
{
    // An unrelated marker ahead of the run, which shows that the run is found when it does not
    // start the list. It must survive at index 0 with the upload behind it.
    auto first = file("first", "Other.txt", f);
    dao->save();
    add(std::make_shared<VCReleaseFile>(kTenant, *first, at("Other.txt")));
    auto temp = written("temp-1", "Book.tmp", "new");
    // Noted before the analysis, which deletes the record this path comes from.
    const auto tempFolder = *temp->dataDirectoryURL();
    unlinked(original);
    renamed(temp, "Book.xlsx");

    ASSERT_TRUE(office.analyze(list));
    ASSERT_EQ(list.size(), 2u);
    auto upload = std::dynamic_pointer_cast<VCFileUpload>(list[1]);
    ASSERT_TRUE(upload);
    // The original record survives and takes the new content, so document d-1 stays with the same
    // file. The temporary record goes.
    EXPECT_EQ(upload->entityMID(), original->objectID());
    EXPECT_EQ(original->document()->entityID(), "d-1");
    EXPECT_EQ(original->document()->name(), "Book.xlsx");
    EXPECT_EQ(original->filename(), "Book.xlsx");
    EXPECT_FALSE(original->markedForDeletion());
    EXPECT_EQ(contents(original->dataFileURL()), "new");
    EXPECT_TRUE(gone(temp));
    EXPECT_FALSE(std::filesystem::exists(tempFolder));
    // The upload is the one command left for this file; the delete must have given its count back.
    EXPECT_EQ(statusCount(original), 1);
    // A second pass finds nothing more to fold, so repeated calls come to an end.
    EXPECT_FALSE(office.analyze(list));
}

TEST_F(SaveRecognizers, RunsWhoseNamesDoNotMatchAreLeftAlone)
{
    // Excel run, but the written file takes another name than the deleted one.
    auto temp = written("temp-1", "Book.tmp", "new");
    unlinked(original);
    // Book.xlsx was deleted but Copy.xlsx appears, so this is a new file beside a deletion and no
    // save.
    renamed(temp, "Copy.xlsx");
    // Asks this one check directly, so that no other rule of analyze can act on the list and blur
    // the result.
    EXPECT_FALSE(office.checkExcelExistingDocumentSave(list));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_FALSE(gone(temp));
    EXPECT_EQ(contents(original->dataFileURL()), "old");
}

TEST_F(SaveRecognizers, WrittenFileWithADocumentIsNoTemporary)
{
    // Has the name of a temporary but belongs to d-2. Folding the run would remove a record that a
    // document depends on.
    auto other = file("file-2", "Book.tmp", f, "d-2");
    dao->save();
    write(other, "new");
    add(std::make_shared<VCReleaseFile>(kTenant, *other, at("Book.tmp")));
    unlinked(original);
    renamed(other, "Book.xlsx");
    EXPECT_FALSE(office.checkExcelExistingDocumentSave(list));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(contents(original->dataFileURL()), "old");
    EXPECT_EQ(other->document()->entityID(), "d-2");
}

TEST_F(SaveRecognizers, Word97SaveKeepsThePreviousContentAsALocalBackup)
{
    // File and document are renamed together, because the helper for renaming changes only the
    // file's own name.
    original->setFilename("Letter.doc");
    original->document()->setName("Letter.doc");
    dao->save();
    auto temp = written("temp-1", "Word Work File D_1.tmp", "new");
    // From here the record of d-1 carries the backup's name and the new content sits in temp. The
    // check has to turn this round: original becomes Letter.doc again with the new content, and
    // the old content moves to a separate record.
    renamed(original, "Backup of Letter.wbk");
    renamed(temp, "Letter.doc");

    ASSERT_TRUE(office.analyze(list));
    auto upload = onlyUpload();
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->entityMID(), original->objectID());
    EXPECT_EQ(original->filename(), "Letter.doc");
    EXPECT_EQ(original->document()->name(), "Letter.doc");
    EXPECT_EQ(contents(original->dataFileURL()), "new");
    EXPECT_TRUE(gone(temp));
    std::shared_ptr<DBFile> backup;
    // Searched by name, since original has its old name back and temp is gone, so the test holds
    // no pointer to the backup.
    for (const auto& each : dao->file().findAll())
        if (each->filename() == "Backup of Letter.wbk")
            backup = each;
    ASSERT_TRUE(backup);
    // Without a document the backup stays local, and d-1 has only one file.
    EXPECT_FALSE(backup->document());
    EXPECT_EQ(backup->parent()->objectID(), f->objectID());
    EXPECT_EQ(contents(backup->dataFileURL()), "old");
}

TEST_F(SaveRecognizers, DocxSaveInBothFormsBecomesOneUploadOfTheDocumentsFile)
{
    // Both orders end with renaming temp in and deleting the original. They differ in whether the
    // new file is written before or after the original is renamed away.
    for (bool writtenFirst : {false, true}) {
        SCOPED_TRACE(writtenFirst ? "written first" : "renamed away first");
        // The fixture is shared by both rounds, so list, name and content are put back to the
        // start.
        list = VFSCommandList();
        original->setFilename("Book.xlsx");
        dao->save();
        write(original, "old");
        std::shared_ptr<DBFile> temp;
        if (writtenFirst)
            temp = written(writtenFirst ? "temp-b" : "temp-a", "~WRD0001.tmp", "new");
        renamed(original, "~WRL0001.tmp");
        if (!writtenFirst)
            temp = written("temp-a", "~WRD0001.tmp", "new");
        renamed(temp, "Book.xlsx");
        // The record is called "~WRL0001.tmp" by now, so the delete carries that path and not the
        // path of Book.xlsx.
        unlinked(original);

        ASSERT_TRUE(office.checkDocXExistingDocumentSave(list));
        auto upload = onlyUpload();
        ASSERT_TRUE(upload);
        EXPECT_EQ(upload->entityMID(), original->objectID());
        EXPECT_EQ(original->filename(), "Book.xlsx");
        EXPECT_FALSE(original->markedForDeletion());
        EXPECT_EQ(contents(original->dataFileURL()), "new");
        EXPECT_TRUE(gone(temp));
    }
}

// The new content takes the old one's place in one rename. When that rename fails the check
// changes nothing: the old content, the written one, the records and the run stay for the later
// rules.
TEST_F(SaveRecognizers, AFailedMoveOfTheNewContentLosesNeitherContent)
{
    struct Row {
        const char* name;
        // Picks the way in which the move of the new content is made to fail.
        bool writtenContentGone;  // else a folder stands where the new content goes
    };
    for (const Row row : {Row{"the written file's content is gone", true}, Row{"a folder holds the content's place", false}}) {
        SCOPED_TRACE(row.name);
        list = VFSCommandList();
        original->setFilename("Book.xlsx");
        // The round before ends with the original still marked, as the check must not touch it.
        original->setMarkedForDeletion(false);
        dao->save();
        // The place of the original's content, kept because the test itself removes or blocks it
        // below.
        const auto place = *original->dataFileURL();
        std::filesystem::remove_all(place);
        write(original, "old");
        auto temp = written(row.writtenContentGone ? "temp-gone" : "temp-blocked", "Book.tmp", "new");
        if (row.writtenContentGone) {
            std::filesystem::remove(*temp->dataFileURL());
        } else {
            std::filesystem::remove(place);
            // A file cannot be renamed onto a folder, and the inner folder keeps this one from
            // being removed as an empty one.
            std::filesystem::create_directories(place / "inside");
        }
        unlinked(original);
        renamed(temp, "Book.xlsx");

        EXPECT_FALSE(office.checkExcelExistingDocumentSave(list));
        // Marker, delete and rename are all still there.
        EXPECT_EQ(list.size(), 3u);
        EXPECT_FALSE(gone(temp));
        EXPECT_EQ(original->document()->name(), "Book.xlsx");
        EXPECT_TRUE(original->markedForDeletion());
        // Each round can check only the content its setup left alone: the old one where the
        // written file was removed, the new one where the old file made way for a folder.
        if (row.writtenContentGone)
            EXPECT_EQ(contents(place), "old");
        else
            EXPECT_EQ(contents(temp->dataFileURL()), "new");
        // The temporary record now bears the name Book.xlsx and would stand beside the original in
        // the next round.
        dao->file().deleteObject(temp, true);
    }
}

// No earlier file is replaced here, so the written record itself is kept and uploaded under its
// new name.
TEST_F(SaveRecognizers, NewDocumentWrittenAndRenamedIsOneUpload)
{
    auto temp = written("temp-1", "Untitled.tmp", "new");
    renamed(temp, "Memo.docx");
    ASSERT_TRUE(office.analyze(list));
    auto upload = onlyUpload();
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->entityMID(), temp->objectID());
}

// A document's file saved and then renamed is no new document: the upload sends the content
// under the service's name, so the rename must stay in the list to reach the service.
TEST_F(SaveRecognizers, ADocumentsFileSavedAndRenamedKeepsItsRename)
{
    write(original, "new");
    // The same two kinds of command as for a new document; only the document on the file tells the
    // cases apart.
    add(std::make_shared<VCReleaseFile>(kTenant, *original, at(original->filename())));
    renamed(original, "Budget.xlsx");
    EXPECT_FALSE(office.analyze(list));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(ofKind<VCFileRename>(list).size(), 1u);
}

// Adds saves that go through a temporary folder: content is written inside it, moved out to F, and
// the folder is erased. The helpers build whole runs so that tests can vary a single detail.
class FolderSaves : public SaveRecognizers {
public:
    std::shared_ptr<DBFolder> temporaryFolder(const std::string& id, const std::string& name)
    {
        auto made = folder(id, name, f);
        dao->save();
        // The flag says that the parent is a folder, so F is named by its identifier.
        add(std::make_shared<VCFolderCreate>(kTenant, made->objectID(), name, true, f->entityID(), at(name)));
        return made;
    }
    // A new document written inside the folder and moved out of it, then the folder erased.
    std::shared_ptr<DBFile> newDocumentThrough(const std::string& folderName, const std::string& erasedName,
                                               const std::string& id)
    {
        auto holding = temporaryFolder("tmp-" + id, folderName);
        auto made = file(id, "Doc.pages", holding);
        dao->save();
        write(made, "new");
        add(std::make_shared<VCReleaseFile>(kTenant, *made, at(folderName + "/Doc.pages")));
        // The record moves first, and the command then names both parents explicitly.
        made->setParent(f);
        dao->save();
        add(std::make_shared<VCFileMove>(kTenant, *made, holding->objectID(), f->objectID(), at(folderName + "/Doc.pages"),
                                         at("Doc.pages")));
        // The erase command is built while the record bears erasedName, after which the real name
        // returns. With "tmp1" and "other" the create and the erase disagree about the name,
        // although they concern the same folder.
        holding->setFilename(erasedName);
        add(std::make_shared<VCFolderErase>(kTenant, *holding, true));
        holding->setFilename(folderName);
        dao->save();
        return made;
    }
    // The office suite's save over "Book.xlsx": the new content written in a temporary folder,
    // the original renamed aside, the new file moved in, the folder erased, the original removed.
    std::shared_ptr<DBFile> existingReplacedThroughTemporaryFolder(std::optional<std::int64_t> releasedSize = {})
    {
        // Produces six commands in this order: create, marker, rename aside, move, erase, delete.
        auto holding = temporaryFolder("tmp-x", "tmp");
        auto made = file("new-1", "Book.xlsx", holding);
        dao->save();
        write(made, "new");
        auto release = std::make_shared<VCReleaseFile>(kTenant, *made, at("tmp/Book.xlsx"));
        // Without a size given, the marker keeps whatever it was built with.
        if (releasedSize)
            release->setSize(*releasedSize);
        add(release);
        // Must come before the move, as both files are called Book.xlsx and the name in F has to
        // be free.
        renamed(original, "Book (old).xlsx");
        made->setParent(f);
        dao->save();
        add(std::make_shared<VCFileMove>(kTenant, *made, holding->objectID(), f->objectID(), at("tmp/Book.xlsx"), at("Book.xlsx")));
        add(std::make_shared<VCFolderErase>(kTenant, *holding, true));
        unlinked(original);
        return made;
    }
};

TEST_F(FolderSaves, NewDocumentsThroughTemporaryFoldersAllBecomeUploadsInOneCall)
{
    auto first = newDocumentThrough("tmp1", "tmp1", "new-1");
    auto second = newDocumentThrough("tmp2", "tmp2", "new-2");
    // Two runs of create, marker, move and erase, eight commands in all, must shrink to two
    // uploads in a single call and in their original order.
    ASSERT_TRUE(folderSaves.analyze(list));
    auto uploads = ofKind<VCFileUpload>(list);
    ASSERT_EQ(list.size(), 2u);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0]->entityMID(), first->objectID());
    EXPECT_EQ(uploads[1]->entityMID(), second->objectID());
    // The folders existed only for the save, so their records must go along with their commands.
    EXPECT_FALSE(dao->folder().findByID("tmp-new-1"));
    EXPECT_FALSE(dao->folder().findByID("tmp-new-2"));
    EXPECT_FALSE(folderSaves.analyze(list));
}

TEST_F(FolderSaves, FolderCreatedAndErasedUnderOtherNamesIsLeftAlone)
{
    // Everything fits except the name on the erase, and that alone must keep all four commands and
    // the folder record.
    newDocumentThrough("tmp1", "other", "new-1");
    EXPECT_FALSE(folderSaves.analyze(list));
    EXPECT_EQ(list.size(), 4u);
    EXPECT_TRUE(dao->folder().findByID("tmp-new-1"));
}

TEST_F(FolderSaves, MoveOverAnExistingFileUploadsThatFile)
{
    auto holding = temporaryFolder("tmp-x", "tmp");
    auto made = file("new-1", "Book.xlsx", holding);
    dao->save();
    add(std::make_shared<VCReleaseFile>(kTenant, *made, at("tmp/Book.xlsx")));
    // The drive put the new content into the existing file and removed the moved record.
    auto move = std::make_shared<VCFileMove>(kTenant, *made, holding->objectID(), f->objectID(), at("tmp/Book.xlsx"),
                                             at("Book.xlsx"));
    move->setMoveOverExistingFile(true);
    // The moved record is deleted below, so this identifier is what leads from the command to the
    // file that must be uploaded.
    move->setOverwrittenFileID(original->entityID());
    add(move);
    add(std::make_shared<VCFolderErase>(kTenant, *holding, true));
    // Deleted only after the commands were built from it.
    dao->file().deleteObject(made, true);

    ASSERT_TRUE(folderSaves.analyze(list));
    auto upload = onlyUpload();
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->entityMID(), original->objectID());
    EXPECT_FALSE(dao->folder().findByID("tmp-x"));
}

TEST_F(FolderSaves, ExistingDocumentReplacedFromATemporaryFolder)
{
    // The size equals the length of "new" and is expected on the document afterwards.
    auto made = existingReplacedThroughTemporaryFolder(3);
    // Fetched before the analysis, which takes the document away from original and deletes that
    // record.
    auto document = original->document();

    ASSERT_TRUE(folderSaves.analyze(list));
    auto upload = onlyUpload();
    ASSERT_TRUE(upload);
    // Other than in the Excel save, the new record survives here: it takes over the document, and
    // the original goes.
    EXPECT_EQ(upload->entityMID(), made->objectID());
    EXPECT_EQ(made->document(), document);
    EXPECT_EQ(document->name(), "Book.xlsx");
    EXPECT_EQ(document->size(), 3);
    EXPECT_EQ(contents(document->dataFileURL()), "new");
    EXPECT_TRUE(gone(original));
    EXPECT_FALSE(dao->folder().findByID("tmp-x"));
}

TEST_F(FolderSaves, AFailedMoveOfTheNewContentKeepsTheLastVersionAndTheRun)
{
    auto made = existingReplacedThroughTemporaryFolder();
    // The written content went before the analysis saw it.
    std::filesystem::remove(*made->dataFileURL());

    EXPECT_FALSE(folderSaves.checkExistingDocumentSave(list));
    EXPECT_EQ(list.size(), 6u);
    EXPECT_EQ(contents(original->dataFileURL()), "old");
    // The document must stay with the original. Handing it over before the content had moved would
    // leave it pointing at a file without content.
    EXPECT_TRUE(original->document());
    EXPECT_FALSE(made->document());
    EXPECT_TRUE(dao->folder().findByID("tmp-x"));
}

}  // namespace
}  // namespace quorvia::test
