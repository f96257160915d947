/*
 * Feeds removal requests to the delete dispatcher and checks what it puts on the command queue
 * once its pause has passed. SetUp builds a small tree of records, and the helpers turn those
 * records into requests that name their parent, which is how requests come to nest under one root.
 * A test therefore reads the waiting requests before it moves time with advance() or calls
 * processNow(), and the queue and the flags on the records afterwards. Looking at the queue too
 * early shows just what was there before.
 */
#include "PipelineFixture.h"

#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCCollectionErase.h"
#include "CoreLib/VFS/Commands/VCFolderErase.h"

namespace quorvia::test {
namespace {

// Collection C holds folder F (files a.pdf and b.pdf with documents, folder G with g.pdf) and
// the lone file l.pdf; collection U is marked for unsync.
class DeleteDispatch : public PipelineFixture {
public:
    void SetUp() override
    {
        PipelineFixture::SetUp();
        c = collection("col-1", "C");
        u = collection("col-2", "U");
        // This flag is what sends col-2 down the local unsync path, while col-1 ends in an erase
        // command.
        u->setMarkedForUnsync(true);
        f = folder("fol-1", "F", c);
        g = folder("fol-2", "G", f);
        a = file("file-a", "a.pdf", f, "d-a");
        b = file("file-b", "b.pdf", f, "d-b");
        gfile = file("file-g", "g.pdf", g, "d-g");
        lone = file("file-l", "l.pdf", c, "d-l");
        // The record is not kept in a member, because the unsync test looks it up by identifier to
        // see that it has gone.
        file("file-u", "u.pdf", u, "d-u");
        dao->save();
    }

    std::shared_ptr<VFSDeleteFileRequest> fileRequest(const std::shared_ptr<DBFile>& file, const std::string& parentID)
    {
        auto request = std::make_shared<VFSDeleteFileRequest>();
        request->tenantID = kTenant;
        request->entityID = file->entityID();
        // The parent comes from the caller, since it is the link by which a container's request
        // finds its contents: g.pdf is requested with fol-2, l.pdf with col-1.
        request->parentID = parentID;
        request->name = file->filename();
        // A file without a document still gives a valid request, with an empty document
        // identifier.
        request->documentID = file->document() ? file->document()->entityID() : "";
        request->path = "/Acme/" + file->filename();
        return request;
    }
    // Folder, collection and tenant requests are filled alike, so the template argument alone
    // picks the level. The identifier doubles as the name.
    template <class Kind = VFSDeleteFolderRequest>
    std::shared_ptr<Kind> containerRequest(const std::string& id, const std::string& parentID)
    {
        auto request = std::make_shared<Kind>();
        request->tenantID = kTenant;
        request->entityID = id;
        request->parentID = parentID;
        request->name = id;
        return request;
    }
    // rm -r of F: the deepest items first, each folder after its contents.
    void removeFolderF()
    {
        // Five requests end as one root: g.pdf waits until fol-2 adopts it, then fol-2, a.pdf and
        // b.pdf wait until fol-1 adopts them.
        dispatch->addDeleteRequest(fileRequest(gfile, "fol-2"));
        dispatch->addDeleteRequest(containerRequest("fol-2", "fol-1"));
        dispatch->addDeleteRequest(fileRequest(a, "fol-1"));
        dispatch->addDeleteRequest(fileRequest(b, "fol-1"));
        dispatch->addDeleteRequest(containerRequest("fol-1", "col-1"));
    }

    std::shared_ptr<DBCollection> c, u;
    std::shared_ptr<DBFolder> f, g;
    std::shared_ptr<DBFile> a, b, gfile, lone;
};

TEST_F(DeleteDispatch, FolderWithContentsBecomesOneErase)
{
    removeFolderF();
    ASSERT_EQ(dispatch->rootRequests().size(), 1u);
    EXPECT_TRUE(dispatch->containsRequestWithEntityID("fol-1"));
    EXPECT_TRUE(dispatch->containsRequestWithEntityID("file-g"));
    EXPECT_TRUE(dispatch->containsRequestForDocumentID("d-g")) << "three levels deep";
    EXPECT_FALSE(dispatch->containsRequestForDocumentID("d-l"));
    advance(0.2);
    EXPECT_TRUE(dispatch->rootRequests().empty());
    ASSERT_EQ(queue->vfsCommands().size(), 1u);
    auto erase = std::dynamic_pointer_cast<VCFolderErase>(queue->vfsCommands()[0]);
    ASSERT_TRUE(erase);
    EXPECT_EQ(erase->entityID(), "fol-1");
    EXPECT_TRUE(erase->deleteOnlyOwnedDocuments());
    EXPECT_TRUE(f->markedForDeletion());
}

TEST_F(DeleteDispatch, LoneFileBecomesOneDeleteAfterThePause)
{
    dispatch->addDeleteRequest(fileRequest(lone, "col-1"));
    // A second request for the same node must lead neither to a second root nor to a second
    // command.
    dispatch->addDeleteRequest(fileRequest(lone, "col-1"));
    EXPECT_EQ(dispatch->rootRequests().size(), 1u) << "one request per node";
    // At 0.05 the pause still runs; the next step brings the total to 0.15, which is past it.
    advance(0.05);
    EXPECT_TRUE(queue->vfsCommands().empty());
    advance(0.1);
    ASSERT_EQ(queue->vfsCommands().size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<VCFileDelete>(queue->vfsCommands()[0]));
    EXPECT_TRUE(lone->markedForDeletion());
    EXPECT_TRUE(recorder->contains("fileTransfer.cancelTransfersFor l.pdf")) << "a deleted file stops its transfers";
}

TEST_F(DeleteDispatch, ABurstOfRemovalsBecomesCommandsInItsOrderAcrossSlices)
{
    // Enough removals that they take more than one slice of a turn; a removal made between
    // slices joins what is left, and the quit's final pass takes all that waits.
    std::vector<std::shared_ptr<DBFile>> removed;
    for (int index = 0; index < 400; ++index)
        removed.push_back(file("file-n" + std::to_string(index), "n" + std::to_string(index) + ".pdf", c, "d-n" + std::to_string(index)));
    dao->save();
    for (const auto& each : removed)
        dispatch->addDeleteRequest(fileRequest(each, "col-1"));
    // How many of the 400 requests are commands by now is not asserted; the checks below hold for
    // whatever split the slices make.
    advance(0.1);
    dispatch->addDeleteRequest(fileRequest(lone, "col-1"));
    // The lone file was requested last, so it stands last in the expected order, as entry 401.
    removed.push_back(lone);
    // No time passes after this call, so the empty roots below show that it drains everything at
    // once instead of waiting for another turn.
    dispatch->processNow();
    EXPECT_TRUE(dispatch->rootRequests().empty());
    // This has to be an ASSERT, because the loop below indexes the queue by the length of the
    // expected list.
    ASSERT_EQ(queue->vfsCommands().size(), removed.size());
    for (std::size_t index = 0; index < removed.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(std::dynamic_pointer_cast<VCFileDelete>(queue->vfsCommands()[index]));
        EXPECT_EQ(queue->vfsCommands()[index]->entityID(), removed[index]->entityID());
    }
}

TEST_F(DeleteDispatch, EachAdditionAndWithdrawalRearmsThePause)
{
    dispatch->addDeleteRequest(fileRequest(lone, "col-1"));
    advance(0.05);
    dispatch->addDeleteRequest(fileRequest(a, "fol-1"));
    advance(0.08);  // 0.13: 0.1 after the first, 0.08 after the second
    EXPECT_EQ(dispatch->rootRequests().size(), 2u);
    EXPECT_TRUE(dispatch->removeDeleteRequestWithEntityID("file-a"));
    // The wait after a withdrawal is the longer one: 0.4 leaves l.pdf pending, and 0.4 + 0.15 =
    // 0.55 is past the 0.5 s.
    advance(0.4);
    EXPECT_EQ(dispatch->rootRequests().size(), 1u) << "a withdrawal waits 0.5 s";
    advance(0.15);
    EXPECT_TRUE(dispatch->rootRequests().empty());
    EXPECT_EQ(queue->vfsCommands().size(), 1u);
    // Nothing waits for file-a any more, so a repeated withdrawal answers false.
    EXPECT_FALSE(dispatch->removeDeleteRequestWithEntityID("file-a"));
}

TEST_F(DeleteDispatch, WithdrawingRootFolderLeavesItsChildrenPending)
{
    removeFolderF();
    // A child folder takes its subtree with it.
    EXPECT_TRUE(dispatch->removeDeleteRequestWithEntityID("fol-2"));
    EXPECT_FALSE(dispatch->containsRequestWithEntityID("file-g"));
    EXPECT_TRUE(dispatch->removeDeleteRequestWithEntityID("fol-1"));
    // Of the five requests, fol-2 took g.pdf with it and fol-1 went alone, which leaves a.pdf and
    // b.pdf as roots of their own.
    EXPECT_EQ(dispatch->rootRequests().size(), 2u);
    for (const auto& root : dispatch->rootRequests()) {
        // Both the weak link and the parent identifier must be cleared, or a released child would
        // still look nested.
        EXPECT_FALSE(root->parent.lock());
        EXPECT_TRUE(root->parentID.empty());
    }
    advance(0.6);
    EXPECT_EQ(ofKind<VCFileDelete>(queue->vfsCommands()).size(), 2u);
    EXPECT_TRUE(ofKind<VCFolderErase>(queue->vfsCommands()).empty());
}

TEST_F(DeleteDispatch, CollectionMarkedForUnsyncIsUnsyncedLocally)
{
    dispatch->addDeleteRequest(containerRequest<VFSDeleteCollectionRequest>("col-2", kTenant));
    advance(0.2);
    // Unsyncing is purely local: the flag is used up, the wanted status changes and the file
    // records go, while no command is queued.
    EXPECT_TRUE(queue->vfsCommands().empty());
    EXPECT_FALSE(u->markedForUnsync());
    EXPECT_EQ(u->desiredSyncStatus(), DesiredSyncStatusUnsynced);
    EXPECT_FALSE(dao->file().findByID("file-u"));

    dispatch->addDeleteRequest(containerRequest<VFSDeleteCollectionRequest>("col-1", kTenant));
    advance(0.2);
    ASSERT_EQ(queue->vfsCommands().size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<VCCollectionErase>(queue->vfsCommands()[0]));
}

TEST_F(DeleteDispatch, FolderDeletedOnServerIsRemovedLocallyOnly)
{
    // The server has already dropped this folder, so there is nothing to send and just the local
    // record is removed.
    g->setTimelineDeleted(true);
    dispatch->addDeleteRequest(containerRequest("fol-2", "fol-1"));
    advance(0.2);
    EXPECT_TRUE(queue->vfsCommands().empty());
    EXPECT_FALSE(dao->folder().findByID("fol-2"));
}

TEST_F(DeleteDispatch, TenantRemovalUndoesItsDeletes)
{
    queue->addCommand(std::make_shared<VCFileDelete>(kTenant, lone, "/Acme/C/l.pdf"));
    auto foreign = std::make_shared<VCFileDelete>(kTenant, a, "/Other/a.pdf");
    // A delete of another tenant shares the queue, to show that the tenant's removal takes out
    // commands by tenant and does not empty the list.
    foreign->setTenantID("tenant-2");
    queue->mutableVfsCommands().add(foreign);
    // The mark stands for a delete already under way; removing the tenant has to take it back.
    c->setMarkedForDeletion(true);
    dispatch->addDeleteRequest(containerRequest<VFSDeleteCollectionRequest>("col-1", kTenant));
    // The collection request named kTenant as its parent, so this later request adopts it and one
    // root remains.
    dispatch->addDeleteRequest(containerRequest<VFSDeleteTenantRequest>(kTenant, ""));
    ASSERT_EQ(dispatch->rootRequests().size(), 1u) << "the tenant adopts the collection";
    advance(0.2);
    EXPECT_FALSE(c->markedForDeletion());
    ASSERT_EQ(queue->vfsCommands().size(), 1u);
    EXPECT_EQ(queue->vfsCommands()[0]->tenantID(), "tenant-2");
    // Comparing the whole list also proves that the provider received no other call.
    EXPECT_EQ(provider->calls, std::vector<std::string>{"cancelAllDeleteProviders"});
}

}  // namespace
}  // namespace quorvia::test
