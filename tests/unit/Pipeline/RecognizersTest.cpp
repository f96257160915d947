/*
 * Hands short hand-built command lists to single recognisers and checks which commands are left,
 * in which order, and how the status counts change. A test makes records, adds commands to a list,
 * applies to the records what the drive would have done, and then calls analyze, whose result says
 * whether the list was changed. The commands go straight into a local list, so the fixture's queue
 * and server client take no part. Counting on entry matters, because several tests check that
 * dropped commands give their count back.
 */
#include "PipelineFixture.h"

#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_Default.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_MoveFolderOverExistingFolder.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_WordPdfExport.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderMove.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"

#include <typeindex>

namespace quorvia::test {
namespace {

class Recognizers : public PipelineFixture {
public:
    void SetUp() override
    {
        PipelineFixture::SetUp();
        c = collection("col-1", "C");
        f = folder("fol-1", "F", c);
        dao->save();
    }

    // Adds as the queue does: counted on entry.
    void add(VFSCommandList& list, VFSCommandPtr command)
    {
        // Has to come before the move below, which leaves command empty.
        command->willAddToQueue();
        list.add(std::move(command));
    }
    std::shared_ptr<VCReleaseFile> release(const std::shared_ptr<DBFile>& file)
    {
        // The path names folder F whatever the file's parent is, and takes the file's name as it
        // stands at this moment.
        return std::make_shared<VCReleaseFile>(kTenant, *file, "/Acme/C/F/" + file->filename());
    }
    // Repeats analyze until it reports no change and counts that last call too: 1 means nothing
    // matched, 2 means one call did all the work. A recogniser that kept reporting a change would
    // loop here forever.
    int calls(AWRAnalyzer& recognizer, VFSCommandList& list)
    {
        int count = 1;
        while (recognizer.analyze(list))
            ++count;
        return count;
    }
    static std::vector<std::type_index> kinds(const VFSCommandList& list)
    {
        std::vector<std::type_index> out;
        for (const auto& command : list)
            out.emplace_back(typeid(*command));
        return out;
    }

    std::shared_ptr<DBCollection> c;
    std::shared_ptr<DBFolder> f;
};

TEST_F(Recognizers, DefaultTurnsEachMarkerIntoAnUploadInPlace)
{
    auto x = file("x", "x.txt", f), y = file("y", "y.txt", f), z = file("z", "z.txt", f);
    dao->save();
    VFSCommandList list;
    add(list, release(x));
    add(list, release(y));
    add(list, release(z));
    AWR_Default recognizer;
    EXPECT_EQ(calls(recognizer, list), 2) << "every marker in one call";
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(kinds(list), std::vector<std::type_index>(3, typeid(VCFileUpload)));
    EXPECT_EQ(list[1]->entityMID(), y->objectID());
    // The upload takes over the marker's place in the count: one command came in for x and one
    // remains.
    EXPECT_EQ(statusCount(x), 1);
}

// Markers between other commands: a name never uploaded leaves, a file with an upload already
// waiting keeps that one where it stands.
TEST_F(Recognizers, DefaultKeepsTheOrderAroundDroppedMarkers)
{
    auto x = file("x", "x.txt", f), y = file("y", "y.txt", f), z = file("z", "z.txt", f);
    auto litter = file("l", ".DS_Store", f);
    dao->save();
    VFSCommandList list;
    add(list, release(x));
    add(list, release(litter));
    // This upload of z stands ahead of z's own marker. The five commands x, litter, upload of z,
    // y, z must end as uploads of x, z, y: the litter and the last marker go, and z keeps its
    // earlier position.
    add(list, std::make_shared<VCFileUpload>(kTenant, z));
    add(list, release(y));
    add(list, release(z));
    AWR_Default recognizer;
    calls(recognizer, list);
    ASSERT_EQ(kinds(list), std::vector<std::type_index>(3, typeid(VCFileUpload)));
    EXPECT_EQ(list[0]->entityMID(), x->objectID());
    EXPECT_EQ(list[1]->entityMID(), z->objectID());
    EXPECT_EQ(list[2]->entityMID(), y->objectID());
    EXPECT_EQ(statusCount(litter), 0);
    // Two commands for z came in, and the dropped marker must give back its share.
    EXPECT_EQ(statusCount(z), 1);
}

TEST_F(Recognizers, DefaultDropsMarkersOfNamesNeverUploaded)
{
    // Each name gets its own record identifier and a fresh list, so one round cannot affect the
    // next.
    for (const char* name : {".DS_Store", "~$Report.docx", "Notes.tmp"}) {
        auto litter = file(std::string("id-") + name, name, f);
        dao->save();
        VFSCommandList list;
        add(list, release(litter));
        // Shows that the marker was counted, without which the zero checked below would prove
        // nothing.
        EXPECT_EQ(statusCount(litter), 1);
        AWR_Default recognizer;
        EXPECT_EQ(calls(recognizer, list), 2) << name;
        EXPECT_TRUE(list.empty()) << name;
        EXPECT_EQ(statusCount(litter), 0) << name;
    }
}

// The file has no document, so its move and rename need not be sent on their own: marker, move and
// rename shrink to the marker alone. The marker stays a VCReleaseFile here, and turning it into an
// upload is the work of AWR_Default.
TEST_F(Recognizers, ExportOfNewFileBecomesOneUpload)
{
    auto exported = file("e", "export.pdf", f);
    auto other = file("o", "other.pdf", f);
    dao->save();
    VFSCommandList list;
    add(list, release(exported));
    add(list, std::make_shared<VCFileMove>(kTenant, *exported, f->objectID(), c->objectID(), "", ""));
    add(list, std::make_shared<VCFileRename>(kTenant, *exported, "tmp.pdf", "export.pdf"));
    AWR_WordPdfExport recognizer;
    EXPECT_EQ(calls(recognizer, list), 2);
    EXPECT_EQ(kinds(list), std::vector<std::type_index>{typeid(VCReleaseFile)});
    EXPECT_EQ(statusCount(exported), 1);

    // Another file's rename breaks the pattern.
    VFSCommandList mixed;
    add(mixed, release(exported));
    add(mixed, std::make_shared<VCFileMove>(kTenant, *exported, f->objectID(), c->objectID(), "", ""));
    // Same three kinds of command in the same order, but the last one names other, so only the
    // check on the file itself can refuse the run.
    add(mixed, std::make_shared<VCFileRename>(kTenant, *other, "tmp.pdf", "other.pdf"));
    EXPECT_FALSE(recognizer.analyze(mixed));
}

TEST_F(Recognizers, ExportOfUploadedFileKeepsMoveAndRename)
{
    // The fourth argument gives the file a document, the one difference from the export that does
    // get folded.
    auto uploaded = file("u", "uploaded.pdf", f, "d-u");
    dao->save();
    VFSCommandList list;
    add(list, release(uploaded));
    add(list, std::make_shared<VCFileMove>(kTenant, *uploaded, f->objectID(), c->objectID(), "", ""));
    add(list, std::make_shared<VCFileRename>(kTenant, *uploaded, "tmp.pdf", "uploaded.pdf"));
    // The export rule must decline, after which the default rule replaces only the marker and
    // leaves move and rename behind it.
    EXPECT_FALSE(AWR_WordPdfExport().analyze(list));
    AWR_Default recognizer;
    calls(recognizer, list);
    EXPECT_EQ(kinds(list), (std::vector<std::type_index>{typeid(VCFileUpload), typeid(VCFileMove), typeid(VCFileRename)}));
}

// The drive gave the moved folder's children to the existing folder and deleted the moved
// folder's record.
struct MoveOverCase {
    std::shared_ptr<DBFolder> existing;
    std::shared_ptr<VCFolderMove> marker;
    ObjectID movedMID;
};

// Four commands go in: create M, marker of k, create E, move of M over E. Both commands of M must
// go, and the create of E must move ahead of the marker of k, because k lies in E.
TEST_F(Recognizers, FolderMovedOverNewFolderKeepsOnlyTheExistingCreateFirst)
{
    auto existing = folder("new_e", "E", c);
    auto moved = folder("new_m", "M", c);
    auto child = file("k", "k.txt", existing);
    dao->save();
    VFSCommandList list;
    add(list, std::make_shared<VCFolderCreate>(kTenant, moved->objectID(), "M", false, "col-1", ""));
    add(list, release(child));
    add(list, std::make_shared<VCFolderCreate>(kTenant, existing->objectID(), "E", false, "col-1", ""));
    auto marker = std::make_shared<VCFolderMove>(kTenant, *moved, c->objectID(), existing->objectID(), c->objectID(), "", "");
    marker->setMoveOverExistingFolder(true);
    add(list, marker);
    // Copied while the record still exists, since the checks after the deletion need it.
    const ObjectID movedMID = moved->objectID();
    // One count for the create and one for the move.
    EXPECT_EQ(manager->statusManager()->registry().at(movedMID), 2);
    // Only with the moved record gone does the list match what the drive leaves behind; the rule
    // refuses the run otherwise.
    dao->folder().deleteObject(moved, true);

    AWR_MoveFolderOverExistingFolder recognizer;
    EXPECT_EQ(calls(recognizer, list), 2);
    EXPECT_EQ(kinds(list), (std::vector<std::type_index>{typeid(VCFolderCreate), typeid(VCReleaseFile)}));
    EXPECT_EQ(list[0]->entityMID(), existing->objectID());
    // The entry itself must be gone, not merely stand at zero.
    EXPECT_FALSE(manager->statusManager()->registry().contains(movedMID));
}

// The target F has no create command in the list, so nothing is left to reorder. The create of M
// and its move cancel out, and the list ends empty.
TEST_F(Recognizers, FolderMovedOverServerFolderLosesOnlyItsOwnCommands)
{
    auto moved = folder("new_m", "M", c);
    dao->save();
    VFSCommandList list;
    add(list, std::make_shared<VCFolderCreate>(kTenant, moved->objectID(), "M", false, "col-1", ""));
    auto marker = std::make_shared<VCFolderMove>(kTenant, *moved, c->objectID(), f->objectID(), c->objectID(), "", "");
    marker->setMoveOverExistingFolder(true);
    add(list, marker);
    dao->folder().deleteObject(moved, true);
    EXPECT_TRUE(AWR_MoveFolderOverExistingFolder().analyze(list));
    EXPECT_TRUE(list.empty());
}

TEST_F(Recognizers, FolderMoveOverExistingInInvalidStateIsLeftAlone)
{
    // Unlike the two tests before, the moved record is not deleted, so the state does not fit a
    // finished move over a folder.
    auto moved = folder("new_m", "M", c);
    dao->save();
    VFSCommandList list;
    auto marker = std::make_shared<VCFolderMove>(kTenant, *moved, c->objectID(), f->objectID(), c->objectID(), "", "");
    marker->setMoveOverExistingFolder(true);
    add(list, marker);
    EXPECT_FALSE(AWR_MoveFolderOverExistingFolder().analyze(list)) << "the moved record still exists";
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(Recognizers, BaseIsAbstract)
{
    VFSCommandList list;
    // The base class offers no rule of its own, and calling it directly must fail loudly instead
    // of reporting no match.
    EXPECT_THROW(AWRAnalyzer().analyze(list), QVException);
}

}  // namespace
}  // namespace quorvia::test
