/*
 * Drives the command queue through its stages with a scripted provider, network switch and clock.
 * A command enters the raw list, waits for a quiet period, is analysed into the execution list, is
 * archived, starts when network and timeline allow it, and leaves when its operation is reported
 * finished. The tests check the lists, the provider's calls, the archive on the disk and the
 * per-node status counts at these points. Later tests replace the queue as after a kill and check
 * what the archive, the journal of renames and the marks on unsent content bring back.
 */
#include "PipelineFixture.h"

#include "CoreLib/App/ScriptedServices.h"

#include "CoreLib/Persistence/UnsentContentMark.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWRAnalyzer.h"
#include "CoreLib/VFS/Commands/VCCollectionCreate.h"
#include "CoreLib/VFS/Commands/VCCollectionRename.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileMove.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderErase.h"
#include "CoreLib/VFS/Commands/VCFolderMove.h"
#include "CoreLib/VFS/Commands/VCFolderRename.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/VFSNameChanges.h"
#include "CoreLib/VFS/VFSRenameJournal.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace quorvia::test {
namespace {

// Collection C holds report.pdf and summary.pdf (documents on the server) and folder F.
class CommandQueue : public PipelineFixture {
public:
    // The records are saved before the queue starts, and the one folder has a server identifier,
    // so the start has nothing to send and tests can count calls from zero.
    void SetUp() override
    {
        PipelineFixture::SetUp();
        c = collection("col-1", "C");
        f = folder("fol-1", "F", c);
        report = file("file-1", "report.pdf", c, "d-1");
        summary = file("file-2", "summary.pdf", c, "d-2");
        dao->save();
        queue->start();
    }
    // The queue goes before the base fixture. One test has already torn it down in its body, so a
    // second tearDown must do no harm.
    void TearDown() override
    {
        queue->tearDown();
        PipelineFixture::TearDown();
    }

    // Makes a new object on each call. Two calls for the same file give commands that are equal
    // but not identical, which the tests for duplicates need.
    VFSCommandPtr upload(const std::shared_ptr<DBFile>& file) { return std::make_shared<VCFileUpload>(kTenant, file); }
    // The default size is above zero on purpose: a marker with size 0 holds back the analysis for
    // seconds, as EmptyReleaseHoldsBackAnalysisUnlessAnUploadWaits shows.
    std::shared_ptr<VCReleaseFile> release(const std::shared_ptr<DBFile>& file, std::int64_t size = 10)
    {
        auto marker = std::make_shared<VCReleaseFile>(kTenant, *file, "/Acme/C/" + file->filename());
        marker->setSize(size);
        return marker;
    }
    // As at the next launch after a kill: a new queue over what the disk holds, started unless asked.
    void relaunch(bool start = true)
    {
        // Writes to the archive may still be under way; waiting for them gives the new queue a
        // settled file to read.
        queue->store().waitForWrites();
        // The dispatch service was built with a reference to the old queue, so it must go before
        // that queue does.
        dispatch.reset();
        queue->tearDown();
        queue = std::make_unique<VFSCommandQueue>();
        // The new queue knows nothing of the old one's settings, so provider lookup and dispatch
        // service are set again. A test that changed the analysers or the timeline lookup would
        // have to repeat that as well.
        queue->setDataProviderLookup([this](const std::string& tenantID) -> std::shared_ptr<CommandDataProvider> {
            return tenantID == kTenant ? provider : nullptr;
        });
        dispatch = std::make_unique<VFSDeleteDispatchService>(*queue);
        queue->setDispatchService(dispatch.get());
        if (start)
            queue->start();
    }
    static VFSCommandPtr folderRenamed(const ObjectID& folder, const std::string& from, const std::string& to)
    {
        return std::make_shared<VCFolderRename>(kTenant, folder, from, to);
    }
    // The destination goes into the fourth argument whatever kind of node it is, and the fifth
    // stays empty. Calls made from these commands therefore end in "-".
    static VFSCommandPtr folderMoved(const DBFolder& folder, const DBIFolder& from, const DBIFolder& to,
                                     std::string sourcePath = "", std::string destPath = "")
    {
        return std::make_shared<VCFolderMove>(kTenant, folder, from.objectID(), to.objectID(), std::nullopt,
                                              std::move(sourcePath), std::move(destPath));
    }
    // Stands in for a timeline that has worked through a batch for this tenant, the event that can
    // open the gate for waiting commands.
    void postTimelineFinished(const std::string& tenantID)
    {
        registry->notificationCenter().post(kTimelineProcessingFinishedNotification, {{kUserInfoTenantID, tenantID}});
    }

    std::shared_ptr<DBCollection> c;
    std::shared_ptr<DBFolder> f;
    std::shared_ptr<DBFile> report, summary;
};

TEST_F(CommandQueue, RawListIsAnalysedOnlyAfterQuietPeriod)
{
    advance(0.1);  // t = 0.1
    queue->addCommand(upload(report));
    advance(0.55);  // tick at 0.5: 0.4 s quiet
    EXPECT_EQ(queue->vfsCommands().size(), 1u);
    queue->touch();  // t = 0.65: the drive is busy again
    advance(0.6);  // ticks at 0.75, 1.0, 1.25: at most 0.6 s quiet
    EXPECT_EQ(queue->vfsCommands().size(), 1u);
    EXPECT_TRUE(provider->calls.empty());
    advance(0.25);  // tick at 1.5: 0.85 s quiet
    EXPECT_TRUE(queue->vfsCommands().empty());
    EXPECT_EQ(provider->calls.size(), 1u);
}

// A file changed without pause (a program writing a log) holds back no other file: after the
// longest quiet wait what has settled is analysed and sent, the busy file waits for its own
// quiet, and after the longest hold it goes all the same.
TEST_F(CommandQueue, AFileChangedWithoutPauseHoldsBackNoOther)
{
    const auto reportUpload = "upload " + report->objectID().uri() + " false";
    const auto summaryUpload = "upload " + summary->objectID().uri() + " false";
    // Counts exact call texts, so an upload sent twice shows as 2 and a different last word as 0.
    auto calledFor = [&](const std::string& call) {
        return std::count(provider->calls.begin(), provider->calls.end(), call);
    };
    const double start = now();
    queue->addCommand(upload(report));
    advance(0.5);
    queue->addCommand(upload(summary));
    // The log is written every 0.1 s, each write and close a command again.
    while (calledFor(summaryUpload) == 0 && now() - start < 10) {
        queue->addCommand(upload(report));
        // Names the written path, unlike the plain touch, so the queue can tell which file is busy
        // and which has settled.
        queue->touchWrite("/Acme/C/report.pdf");
        advance(0.1);
    }
    EXPECT_EQ(calledFor(summaryUpload), 1) << "the settled save went while the other file was busy";
    // The loop alone would allow 10 s. This check ties the result to the queue's own constant,
    // with one second to spare for ticks and steps.
    EXPECT_LT(now() - start, kVFSCommandQueueLongestQuietWait + 1);
    EXPECT_EQ(calledFor(reportUpload), 0) << "the busy file waits for its own quiet";
    while (calledFor(reportUpload) == 0 && now() - start < kVFSCommandQueueLongestHold + 5) {
        // Keeps the file busy by adding equal commands; they restart its quiet time even though
        // the list does not grow. The extra 5 s in the loop condition just stop the test from
        // running forever.
        queue->addCommand(upload(report));
        advance(0.1);
    }
    EXPECT_EQ(calledFor(reportUpload), 1) << "a file written without pause goes after the longest hold";
    // The lower bound matters as much as the call itself: a file that went earlier would have been
    // sent while it was still being written.
    EXPECT_GE(now() - start, kVFSCommandQueueLongestHold);
}

// The duplicate arrives at 0.5. At 1.0 the first command is a full second old, but only 0.5 s are
// quiet, so the list stays. At 1.5 one second is quiet and the analysis runs. The count remains 1
// throughout, because the duplicate never enters the list.
TEST_F(CommandQueue, DuplicateIsNotCountedButDelaysAnalysis)
{
    queue->addCommand(upload(report));
    advance(0.5);
    queue->addCommand(upload(report));
    EXPECT_EQ(queue->vfsCommands().size(), 1u);
    EXPECT_EQ(statusCount(report), 1);
    advance(0.5);
    EXPECT_EQ(queue->vfsCommands().size(), 1u) << "the duplicate restarted the quiet period";
    advance(0.5);
    EXPECT_TRUE(queue->vfsCommands().empty());
}

// Built from no file, the command has no entityMID. The queue refuses it on entry, so the later
// stages need not deal with a command that names no record.
TEST_F(CommandQueue, CommandWithoutRecordIdentifierIsRefused)
{
    queue->addCommand(std::make_shared<VCFileUpload>(kTenant, nullptr));
    EXPECT_TRUE(queue->vfsCommands().empty());
}

TEST_F(CommandQueue, EmptyReleaseHoldsBackAnalysisUnlessAnUploadWaits)
{
    queue->addCommand(release(summary, 0));
    advance(4.5);
    EXPECT_EQ(queue->vfsCommands().size(), 1u) << "an empty file may still be written";
    advance(0.75);
    EXPECT_TRUE(queue->vfsCommands().empty());

    queue->addCommand(release(summary, 0));
    // An upload in the same list lifts the long wait, so 1 s is enough here. Otherwise one empty
    // file would delay the sending of another that is ready.
    queue->addCommand(upload(report));
    advance(1.0);
    EXPECT_TRUE(queue->vfsCommands().empty());
}

// A folder with this temporary name means that content is still being unpacked into it. The list
// waits beyond the normal quiet period until a move takes the content out.
TEST_F(CommandQueue, UnarchivingFolderHoldsBackUntilMovedOut)
{
    auto temporary = folder("new_7777", "(A Document Being Saved By AUHelperService)", c);
    auto unpacked = folder("new_8888", "Unpacked", temporary);
    dao->save();
    queue->addCommand(std::make_shared<VCFolderCreate>(kTenant, temporary->objectID(),
                                                       "(A Document Being Saved By AUHelperService)", false, "col-1", ""));
    // Twice the time that is enough elsewhere, so what holds the list back is the folder and not
    // the quiet period.
    advance(2.0);
    EXPECT_FALSE(queue->vfsCommands().empty());
    // The source path lies in a ".sb-" folder and the destination in the collection, which shows
    // that the unpacking is done. One more second then suffices.
    queue->addCommand(std::make_shared<VCFolderMove>(kTenant, *unpacked, temporary->objectID(), std::nullopt, c->objectID(),
                                                     "/Acme/C/x.sb-1a2b3c4d-e5f6a7/Unpacked", "/Acme/C/Unpacked"));
    advance(1.0);
    EXPECT_TRUE(queue->vfsCommands().empty());
}

// Each marker adds a count when it enters the list and an upload takes its place in the analysis.
// The count must still be 1 afterwards, not 2, and must reach 0 when the operation ends, or the
// status would never return to idle.
TEST_F(CommandQueue, ReleaseMarkerBecomesOneUploadCountedOnce)
{
    queue->addCommand(release(report));
    queue->addCommand(release(summary));
    advance(1.0);
    ASSERT_EQ(provider->calls.size(), 2u);
    EXPECT_EQ(provider->calls[0], "upload " + report->objectID().uri() + " false");
    EXPECT_EQ(statusCount(report), 1);
    EXPECT_EQ(statusCount(summary), 1);
    // A marker cannot be run, so none may be found among the running commands.
    EXPECT_TRUE(ofKind<VCReleaseFile>(queue->executingCommands()).empty());

    queue->didFinishProviderWithIdentifier("op-1");
    queue->didFinishProviderWithIdentifier("op-2");
    EXPECT_TRUE(queue->executingCommands().empty());
    EXPECT_TRUE(statusIdle());
}

// Replacing a marker by an upload of the same record must move the count over and not add to it.
// For a different record, the removed command gives its count back and the new one takes its own.
TEST_F(CommandQueue, ReleaseTurnedIntoAnUploadHandsOverItsCount)
{
    // The upload takes over the marker's count.
    queue->addCommand(release(report));
    VFSCommandList list = queue->vfsCommands();
    // The pair is a position and a length: one command from index 0 is taken out and the upload
    // put in its place.
    AWRAnalyzer::removeCommands(list, {0, 1}, upload(report));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<VCFileUpload>(list[0]));
    EXPECT_EQ(statusCount(report), 1);

    // A replacement of another record still settles the removed one and counts the new one.
    VFSCommandList other;
    other.add(release(summary));
    // This list never went through the queue, so the count that addCommand would have made is
    // added by hand.
    AWRAnalyzer::push(*other[0]);
    AWRAnalyzer::removeCommands(other, {0, 1}, upload(report));
    EXPECT_EQ(statusCount(summary), 0);
    // One count comes from the first half of the test and one from this replacement, since the two
    // lists each hold an upload of the same file.
    EXPECT_EQ(statusCount(report), 2);
}

// Twelve starts of 6 ms each would block the main thread for about 72 ms in one go. The queue cuts
// the burst into slices and lets other work of the main thread run between them, without changing
// the order of the commands.
TEST_F(CommandQueue, BurstStartsInSlicesInItsOrderAndLetsTheMainThreadIn)
{
    std::vector<std::string> events;
    provider->whileCalled = [&] {
        events.push_back("start");
        // A start that costs as much as a real one under load; each lets a caller of the main
        // thread queue up behind it.
        std::this_thread::sleep_for(std::chrono::milliseconds(6));  // the cost of one start
        // Each start leaves work on the main queue. It can run only when the burst gives way, so
        // its place in the events shows where the slices end.
        quorvia::mainQueue().async([&] { events.push_back("caller"); });
    };
    std::vector<std::shared_ptr<DBFile>> files;
    for (int index = 0; index < 12; ++index) {
        files.push_back(file("new-" + std::to_string(index), "n" + std::to_string(index) + ".bin", c));
        queue->addCommand(release(files.back()));
    }
    dao->save();
    advance(1.0);
    ASSERT_EQ(provider->calls.size(), files.size());
    // The slices must join up: the calls come in the order in which the releases were added, with
    // nothing left out or sent twice.
    for (std::size_t index = 0; index < files.size(); ++index)
        EXPECT_EQ(provider->calls[index], "upload " + files[index]->objectID().uri() + " false");
    // Callers were answered before the last start, not only after the whole burst.
    auto firstCaller = std::find(events.begin(), events.end(), "caller");
    // Looks for a start after the first caller. If no caller ran at all, the search begins at the
    // end and finds nothing, so that case fails too.
    EXPECT_NE(std::find(firstCaller, events.end(), "start"), events.end());
}

// The teardown comes from within the second of four starts. The slice planned for later must then
// notice it and start nothing, so the number of calls stays at 2.
TEST_F(CommandQueue, TornDownQueueStartsNoFurtherSlice)
{
    // A logout while a slow burst starts: what was not started yet stays unstarted.
    provider->whileCalled = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow start, so the burst is cut
        // The provider has noted the current call by the time this hook runs, so a size of 2 means
        // that the second start is under way.
        if (provider->calls.size() == 2)
            queue->tearDown();
    };
    for (int index = 0; index < 4; ++index)
        queue->addCommand(release(file("new-" + std::to_string(index), "n" + std::to_string(index) + ".bin", c)));
    dao->save();
    advance(2.0);
    EXPECT_EQ(provider->calls.size(), 2u);
}

// Without the network, analysed commands stay in the execution list. Equal commands that come
// later pass through the raw list and are dropped in the analysis, and the count they brought must
// go with them.
TEST_F(CommandQueue, RawCommandEqualToWaitingOneIsDroppedWithItsCount)
{
    reachability->setReachable(false);
    // Builds a new rename on each call, so the second one is equal to the waiting command and not
    // the same object.
    auto rename = [&] { return std::make_shared<VCFileRename>(kTenant, *summary, "summary.pdf", "final.pdf"); };
    queue->addCommand(upload(report));
    queue->addCommand(rename());
    advance(1.0);
    ASSERT_EQ(queue->getExeCommands().size(), 2u);
    queue->addCommand(upload(report));
    queue->addCommand(rename());
    // A rename adds a count while it is in the raw list, so there are two for a moment: one
    // waiting and one raw. After the analysis a single one is left.
    EXPECT_EQ(statusCount(summary), 2);
    advance(1.0);
    EXPECT_EQ(queue->getExeCommands().size(), 2u);
    EXPECT_EQ(statusCount(report), 1) << "uploads of one file share one count";
    EXPECT_EQ(statusCount(summary), 1);

    reachability->setReachable(true);
    // A slow start hands the rest of the burst to a later turn of the main loop.
    mainQueue->runPending();
    ASSERT_EQ(provider->calls.size(), 2u);
    queue->didFinishProviderWithIdentifier("op-1");
    queue->didFinishProviderWithIdentifier("op-2");
    // Proves that the counts add up: had a dropped duplicate kept its count, the status would
    // still be busy after both operations ended.
    EXPECT_TRUE(statusIdle());
}

// Follows a command through two conditions. It is archived as soon as it is analysed, whether or
// not it can be sent, and it starts when the network is there and the observed timeline has
// finished a batch since the network came back.
TEST_F(CommandQueue, OfflineCommandsAreArchivedAndRunAfterFreshTimelineBatch)
{
    std::set<std::string> observed = {kTenant};
    // The lambda refers to the local set, so a test can change which tenants are observed without
    // setting the lookup again.
    queue->setTimelineObserved([&](const std::string& tenantID) { return observed.contains(tenantID); });
    reachability->setReachable(false);
    queue->addCommand(upload(report));
    advance(1.0);
    EXPECT_TRUE(provider->calls.empty());
    EXPECT_EQ(archived().size(), 1u) << "the analysis is archived at once";

    reachability->setReachable(true);
    advance(1.0);
    EXPECT_TRUE(provider->calls.empty()) << "the observed timeline has not caught up";
    postTimelineFinished(kTenant);
    // A single tick is enough now, because the command was analysed long ago and just the gate was
    // holding it.
    advance(0.25);
    EXPECT_EQ(provider->calls.size(), 1u);

    // A loss of the network forgets the batches seen.
    reachability->setReachable(false);
    reachability->setReachable(true);
    queue->addCommand(upload(summary));
    advance(1.0);
    EXPECT_EQ(provider->calls.size(), 1u);
    postTimelineFinished(kTenant);
    advance(0.25);
    EXPECT_EQ(provider->calls.size(), 2u);
}

// The gate is one for the whole queue and not one per tenant: the upload belongs to the first
// tenant, whose batch is done, and still waits for the second.
TEST_F(CommandQueue, GateWaitsForEveryObservedTenantAndNeedsATenant)
{
    general->tenant().insertNew()->setEntityID("tenant-2");
    registry->addTenant("tenant-2");
    std::set<std::string> observed = {kTenant, "tenant-2"};
    queue->setTimelineObserved([&](const std::string& tenantID) { return observed.contains(tenantID); });
    queue->addCommand(upload(report));
    postTimelineFinished(kTenant);
    advance(1.0);
    EXPECT_TRUE(provider->calls.empty()) << "one observed tenant has not finished a batch";

    // The second tenant has never finished a batch; it stops counting because its timeline is no
    // longer observed. The next tick then sends the upload.
    observed.erase("tenant-2");
    advance(0.25);
    EXPECT_EQ(provider->calls.size(), 1u) << "a tenant whose timeline is not observed does not hold back";

    // With both tenants gone there is no timeline left to wait for. An empty set must still not
    // pass as "everyone is ready", so the second upload stays unsent.
    registry->removeTenant(kTenant);
    registry->removeTenant("tenant-2");
    queue->addCommand(upload(summary));
    advance(1.0);
    EXPECT_EQ(provider->calls.size(), 1u) << "no tenant at all keeps the gate closed";
}

// No lookup is set here, so the queue has to ask the timeline of the tenant's manager. The other
// gate tests replace that lookup and would not notice if the default were broken.
TEST_F(CommandQueue, GateAsksTheTenantsOwnTimelineByDefault)
{
    auto timeline = std::dynamic_pointer_cast<ScriptedTimeline>(manager->timeline());
    ASSERT_TRUE(timeline);
    timeline->setObserved(true);
    queue->addCommand(upload(report));
    advance(1.0);
    EXPECT_TRUE(provider->calls.empty()) << "the observed timeline has not caught up";
    postTimelineFinished(kTenant);
    advance(0.25);
    EXPECT_EQ(provider->calls.size(), 1u);
}

// The three commands do not depend on each other, so they start in the order in which they were
// added, all within the same second and without waiting for one another to end.
TEST_F(CommandQueue, WaitingCommandsStartInOnePassInOrder)
{
    queue->addCommand(upload(report));
    queue->addCommand(upload(summary));
    queue->addCommand(std::make_shared<VCFolderErase>(kTenant, *f, true));
    advance(1.0);
    ASSERT_EQ(provider->calls.size(), 3u);
    EXPECT_TRUE(provider->calls[0].starts_with("upload " + report->objectID().uri()));
    EXPECT_TRUE(provider->calls[1].starts_with("upload " + summary->objectID().uri()));
    EXPECT_EQ(provider->calls[2], "eraseFolder fol-1 true");
}

TEST_F(CommandQueue, NothingStartsBeforeTheCreateOfTheFolderItNeeds)
{
    // New folder A in C holds new folder B; x.txt is new in B and F was moved into B. The
    // execution list has them children first, as analysers can leave it.
    auto a = folder("new_a", "A", c);
    auto b = folder("new_b", "B", a);
    auto x = file("file-x", "x.txt", b);
    f->setParent(b);
    dao->save();
    // Recognisers and analysers could sort or merge the list on their own. With both turned off,
    // the order below reaches the start unchanged and the start itself has to put it right.
    queue->setRecognizers({});
    queue->setAnalyzers({});
    auto create = [](const std::shared_ptr<DBFolder>& made, const std::shared_ptr<DBIFolder>& parent) {
        return std::make_shared<VCFolderCreate>(kTenant, made->objectID(), made->filename(), parent != nullptr,
                                                parent->entityID(), "");
    };
    // Added as upload into B, move into B, create B, create A; expected as create A, create B,
    // upload, move. The two commands that need B keep their order between themselves.
    queue->addCommand(upload(x));
    queue->addCommand(folderMoved(*f, *c, *b));
    queue->addCommand(create(b, a));
    queue->addCommand(create(a, c));
    advance(1.0);

    ASSERT_EQ(provider->calls.size(), 4u) << "everything starts in the same pass";
    EXPECT_TRUE(provider->calls[0].starts_with("createFolder " + a->objectID().uri()));
    EXPECT_TRUE(provider->calls[1].starts_with("createFolder " + b->objectID().uri()));
    EXPECT_TRUE(provider->calls[2].starts_with("upload " + x->objectID().uri()));
    EXPECT_TRUE(provider->calls[3].starts_with("moveFolder " + f->objectID().uri()));
}

// The execution list is empty while the upload runs, but the archive has to cover running commands
// as well. It may go only when the operation has been reported finished.
TEST_F(CommandQueue, ArchiveHoldsRunningCommandsUntilTheyEnd)
{
    queue->addCommand(upload(report));
    advance(1.0);
    ASSERT_EQ(queue->executingCommands().size(), 1u);
    advance(2.0);  // idle ticks with an empty execution list
    ASSERT_TRUE(archiveExists()) << "a crash now must not lose the upload";
    EXPECT_EQ(archived().size(), 1u);

    // An unknown operation must not end a command that happens to be running.
    queue->didFinishProviderWithIdentifier("no-such-operation");
    EXPECT_EQ(queue->executingCommands().size(), 1u);
    queue->didFinishProviderWithIdentifier("op-1");
    EXPECT_TRUE(queue->executingCommands().empty());
    // The command leaves the running set at once, the archive file at the next tick.
    advance(0.25);
    EXPECT_FALSE(archiveExists());
    EXPECT_TRUE(statusIdle());
}

// Finished uploads whose file holds its document leave the archive together at the next tick;
// whatever is still running stays, in order. An analysis in between writes its commands, and
// the gathered removals with them, before any of them starts; the last one finished removes
// the file.
TEST_F(CommandQueue, ArchiveFollowsFinishedCommandsWrittenTogether)
{
    // There are 41 files, but 40 uploads at first; the last file is kept for the analysis in the
    // middle of the test.
    std::vector<std::shared_ptr<DBFile>> files;
    for (int i = 0; i < 41; ++i)
        files.push_back(file("file-n" + std::to_string(i), "n" + std::to_string(i) + ".txt", c, "d-n" + std::to_string(i)));
    dao->save();
    for (int i = 0; i < 40; ++i)
        queue->addCommand(upload(files[i]));
    advance(1.0);
    ASSERT_EQ(queue->executingCommands().size(), 40u);
    ASSERT_EQ(archived().size(), 40u) << "the analysis is on the disk before anything runs";

    // Operations are numbered from 1 in the order of the calls, so file i belongs to "op-" with i
    // + 1. The loops below count on the uploads starting in the order added.
    for (int i = 0; i < 20; ++i)
        queue->didFinishProviderWithIdentifier("op-" + std::to_string(i + 1));
    EXPECT_EQ(archived().size(), 40u) << "finished uploads wait for the tick";
    advance(0.25);
    auto saved = archived();
    ASSERT_EQ(saved.size(), 20u);
    // The first 20 are done, so the entry at i must be file 20 + i: entry 0 is file 20 and entry
    // 19 is file 39.
    for (std::size_t i = 0; i < saved.size(); ++i)
        EXPECT_EQ(saved[i]->entityMID(), files[20 + i]->objectID()) << i;

    for (int i = 20; i < 30; ++i)
        queue->didFinishProviderWithIdentifier("op-" + std::to_string(i + 1));
    queue->addCommand(upload(files[40]));
    const auto calls = provider->calls.size();
    // Moves on in single ticks and stops with the one that starts the new upload, at most 2 s
    // later. The archive is then read as it was at that start.
    for (int step = 0; step < 8 && provider->calls.size() == calls; ++step)
        advance(0.25);
    ASSERT_EQ(provider->calls.size(), calls + 1) << "the new upload started";
    saved = archived();
    // Of the 40 uploads 30 have ended, which leaves 10, and the new one makes 11. The ten removals
    // gathered since the last tick are in the same write.
    ASSERT_EQ(saved.size(), 11u) << "its analysis was written with the removals gathered before it";
    EXPECT_TRUE(std::any_of(saved.begin(), saved.end(),
                            [&](const VFSCommandPtr& command) { return command->entityMID() == files[40]->objectID(); }));

    // Covers "op-31" to "op-41"; the last of these is the upload that joined later.
    for (int i = 30; i < 41; ++i)
        queue->didFinishProviderWithIdentifier("op-" + std::to_string(i + 1));
    advance(0.25);
    EXPECT_FALSE(archiveExists());
}

// Only a finished upload that a replay would find done waits for the tick; any other finished
// command leaves the archive in a write asked for at once.
TEST_F(CommandQueue, FinishedCommandsThatAReplayWouldSendAgainLeaveTheArchiveAtOnce)
{
    // Each file is set up for one reason why a finished upload may not stay in the archive. If the
    // program were killed before the next tick, the next start would send such an upload again.
    auto fresh = file("file-new", "new.txt", c);
    auto conflicted = file("file-3", "conflicted.txt", c, "d-3");
    auto refused = file("file-4", "refused.txt", c, "d-4");
    dao->save();
    struct Row {
        const char* what;
        VFSCommandPtr command;
        // Runs while the operation is still under way, since a conflict or a refusal comes about
        // between the start of an upload and its end.
        std::function<void()> beforeItEnds;
        bool waitsForTheTick;
    };
    // Just the first row may wait, as its file holds its document and nothing speaks against it.
    // The others have no document, a conflict, a failed transfer, or are not uploads at all.
    const std::vector<Row> rows = {
        {"upload whose file holds its document", upload(report), [] {}, true},
        {"upload of a file without a document", upload(fresh), [] {}, false},
        {"upload whose document came into conflict", upload(conflicted),
         [&] { conflicted->document()->setRemoteConflictVersion(4); }, false},
        {"upload the service refused", upload(refused), [&] { refused->setTransferFailed(true); }, false},
        {"rename", std::make_shared<VCFileRename>(kTenant, *summary, "summary.pdf", "final.pdf"), [] {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        queue->addCommand(row.command);
        advance(1.0);
        ASSERT_EQ(queue->executingCommands().size(), 1u);
        ASSERT_EQ(archived().size(), 1u);
        row.beforeItEnds();
        // The identifier is read from the command itself, so the test need not know how many
        // operations the rows before it have used.
        queue->didFinishProviderWithIdentifier(row.command->dataProviderIdentifier().value_or(""));
        EXPECT_TRUE(queue->executingCommands().empty());
        // Looked at before time moves on: the file is still there if the removal waits for the
        // tick, and gone if it was asked for at once.
        EXPECT_EQ(archiveExists(), row.waitsForTheTick);
        advance(0.25);
        // After a tick the archive is gone for every row, so the next one starts from an empty
        // disk.
        EXPECT_FALSE(archiveExists());
    }
}

// The tick rests only when nothing is pending or running and the archive is gone from the
// disk; each thing it could act on wakes it, and a command added while it rests still runs.
TEST_F(CommandQueue, TickRestsOnlyWhereNobodyCanTell)
{
    // The archive is written apart from the tick, so one round may not be enough: a tick can ask
    // for a write whose end only a later tick sees. Two rounds of waiting and moving on cover
    // that.
    auto settle = [&] {
        queue->store().waitForWrites();
        advance(0.5);
        queue->store().waitForWrites();
        advance(0.5);
    };
    settle();
    ASSERT_TRUE(queue->tickSuspended()) << "an empty queue with no archive rests";

    struct Waker {
        const char* what;
        std::function<void()> wake;
    };
    const std::vector<Waker> wakers = {
        {"network lost", [&] { reachability->setReachable(false); }},
        {"network back", [&] { reachability->setReachable(true); }},
        {"drive stamp from the drive's thread", [&] {
             // The stamp comes from another thread, as the drive's would. It is joined first, and
             // advance(0) then lets the main thread take up what it left, without any time
             // passing.
             std::thread([&] { queue->touch(); }).join();
             advance(0);
         }},
    };
    for (const auto& waker : wakers) {
        waker.wake();
        EXPECT_FALSE(queue->tickSuspended()) << waker.what;
        // The waker has left nothing to do, so the tick must find its rest again. A waker that
        // kept it going would pass the check above and fail here.
        settle();
        EXPECT_TRUE(queue->tickSuspended()) << waker.what << ": rests again";
    }

    // A timeline batch finds nothing to let run: the tick rests on, and the batch still opens
    // the gate for the command that comes next.
    std::set<std::string> observed = {kTenant};
    queue->setTimelineObserved([&](const std::string& tenantID) { return observed.contains(tenantID); });
    reachability->setReachable(false);
    // Back on the network, the observed timeline counts as not caught up, which gives the batch
    // below something to open.
    reachability->setReachable(true);  // forgets the batches seen
    settle();
    ASSERT_TRUE(queue->tickSuspended());
    postTimelineFinished(kTenant);
    // The batch is noted without waking the tick. That it was noted shows further down, when the
    // new upload starts without another batch.
    EXPECT_TRUE(queue->tickSuspended()) << "a timeline batch with nothing queued";

    queue->addCommand(upload(report));
    EXPECT_FALSE(queue->tickSuspended());
    advance(1.0);
    ASSERT_EQ(provider->calls.size(), 1u) << "analysed and run as if the tick had never rested";
    settle();
    // A running command still needs the tick, for instance to bring the archive up to date once it
    // ends.
    EXPECT_FALSE(queue->tickSuspended()) << "a running command keeps it going";
    queue->didFinishProviderWithIdentifier("op-1");
    EXPECT_FALSE(queue->tickSuspended()) << "until the archive is removed";
    settle();
    EXPECT_TRUE(queue->tickSuspended());
    EXPECT_FALSE(archiveExists());
}

// The provider answers both starts with the same operation. When that ends, both commands must
// leave, or the second would stay in the running set with no event to come that could release it.
TEST_F(CommandQueue, EveryCommandSharingAnOperationLeavesWhenItEnds)
{
    provider->sharedOperation = "op-queued";
    queue->addCommand(upload(report));
    queue->addCommand(std::make_shared<VCFileRename>(kTenant, *summary, "summary.pdf", "final.pdf"));
    advance(1.0);
    ASSERT_EQ(queue->executingCommands().size(), 2u);
    queue->didFinishProviderWithIdentifier("op-queued");
    EXPECT_TRUE(queue->executingCommands().empty());
    EXPECT_TRUE(statusIdle());
}

// The last chance to save before the program stops. No time passes after the upload is added, so
// finalPass has to analyse without the quiet period. A delete that still waits in the dispatch
// service must reach the archive too.
TEST_F(CommandQueue, FinalPassAnalysesWithoutQuietAndArchivesPendingDeletes)
{
    reachability->setReachable(false);
    queue->addCommand(upload(report));
    auto request = std::make_shared<VFSDeleteFileRequest>();
    // Names the file by tenant, server identifier and path; the pass turns the request into a
    // VCFileDelete, which follows the upload in the archive.
    request->tenantID = kTenant;
    request->entityID = "file-2";
    request->path = "/Acme/C/summary.pdf";
    dispatch->addDeleteRequest(request);
    queue->finalPass();
    auto saved = archived();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_TRUE(std::dynamic_pointer_cast<VCFileUpload>(saved[0]));
    EXPECT_TRUE(std::dynamic_pointer_cast<VCFileDelete>(saved[1]));
}

// A marker means something just for the analysis under way, so a later launch must not find it in
// the archive.
TEST_F(CommandQueue, FolderMoveMarkerIsNeverArchived)
{
    reachability->setReachable(false);
    auto marker = std::make_shared<VCFolderMove>(kTenant, *f, c->objectID(), f->objectID(), c->objectID(), "", "");
    marker->setMoveOverExistingFolder(true);
    // Put straight into the execution list, past the analysis, so that it is there when the upload
    // below causes a write.
    queue->mutableExeCommands().add(marker);
    queue->addCommand(upload(report));
    advance(1.0);
    auto saved = archived();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<VCFileUpload>(saved[0]));
}

// The list holds an upload and a release of the same file. The pair {1, 1} takes out the release
// and offers an equal upload, which is already there, so nothing is inserted and no count is
// added.
TEST_F(CommandQueue, RecogniserInsertingAnExistingCommandCountsNothing)
{
    VFSCommandList list;
    list.add(upload(report));
    list.add(release(report));
    AWRAnalyzer::push(*list[0]);
    AWRAnalyzer::push(*list[1]);
    AWRAnalyzer::removeCommands(list, {1, 1}, upload(report));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(statusCount(report), 1);
}

// A delete is pure for a node when nothing later in the list brings its name back. The answer is
// looked up per node: the file and the folder with a delete have one, the other file, the
// collection and a null node do not.
TEST_F(CommandQueue, LookUps)
{
    auto erase = std::make_shared<VCFolderErase>(kTenant, *f, true);
    queue->addCommand(std::make_shared<VCFileDelete>(kTenant, report, "/Acme/C/report.pdf"));
    queue->addCommand(erase);
    EXPECT_TRUE(queue->containsPureDeleteCommandForNode(*report));
    EXPECT_TRUE(queue->containsPureDeleteCommandForNode(*f));
    EXPECT_FALSE(queue->containsPureDeleteCommandForNode(*summary));
    EXPECT_FALSE(queue->containsPureDeleteCommandForNode(*c));
    EXPECT_FALSE(queue->containsPureDeleteCommandForNode(nullptr));

    // A rename onto the deleted path after the delete: the name lives on.
    queue->addCommand(std::make_shared<VCFileRename>(kTenant, *summary, "/Acme/C/summary.pdf", "report.pdf"));
    EXPECT_FALSE(queue->containsPureDeleteCommandForNode(*report));
    EXPECT_TRUE(queue->renameCommandFor("/Acme/C/summary.pdf"));
    EXPECT_TRUE(queue->deleteEligibleForPath("/Acme/C/x"));

    // Works by server identifier: "file-2" is the renamed file, so its rename is gone from the
    // look-up by path.
    queue->deleteCommandsForEntity("file-2");
    EXPECT_FALSE(queue->renameCommandFor("/Acme/C/summary.pdf"));
}

// Three raw commands become two: the delete of the report goes, the upload and the erase of the
// other tenant stay. The delete that is already in the execution list is not touched.
TEST_F(CommandQueue, RemovingTenantDeletesTouchesOnlyThatTenantsRawDeletes)
{
    reachability->setReachable(false);
    queue->addCommand(std::make_shared<VCFileDelete>(kTenant, summary, "/Acme/C/summary.pdf"));
    advance(1.0);  // now waiting in the execution list
    queue->addCommand(std::make_shared<VCFileDelete>(kTenant, report, "/Acme/C/report.pdf"));
    queue->addCommand(upload(report));
    auto foreign = std::make_shared<VCFolderErase>(kTenant, *f, true);
    foreign->setTenantID("tenant-2");
    // Added to the list directly, because it carries a tenant of its own although its folder
    // belongs to the first one.
    queue->mutableVfsCommands().add(foreign);
    queue->removeAllDeleteCommandsFor(kTenant);
    EXPECT_EQ(queue->vfsCommands().size(), 2u);
    EXPECT_TRUE(ofKind<VCFileDelete>(queue->vfsCommands()).empty());
    EXPECT_EQ(queue->getExeCommands().size(), 1u);
}

// The upload waits in the execution list without the network, and the look-up goes from the
// document to the file's command. A document without a waiting upload gives nothing.
TEST_F(CommandQueue, UploadCommandForDocument)
{
    reachability->setReachable(false);
    queue->addCommand(upload(report));
    advance(1.0);
    EXPECT_TRUE(queue->uploadCommandFor(*report->document()));
    EXPECT_FALSE(queue->uploadCommandFor(*summary->document()));
}

// At a start, each document whose content holds bytes marked unsent goes up once more (also
// one whose earlier upload the service refused: that refusal removed its mark, this one is a
// later save's), unless an archived upload sends it already, a conflict waits for the user, or
// its content is gone.
TEST_F(CommandQueue, AStartSendsContentMarkedUnsentOnceMore)
{
    // Writes content where the file's record expects it and, if asked, the mark beside it. The
    // assertion ends only this lambda when it fails, not the test.
    auto withContent = [](const std::shared_ptr<DBFile>& file, bool mark) {
        const auto data = *file->dataFileURL();
        std::filesystem::create_directories(data.parent_path());
        std::ofstream(data) << "bytes saved on the drive";
        if (mark) {
            ASSERT_TRUE(UnsentContentMark::write(*file->dataDirectoryURL()));
        }
    };
    auto conflicted = file("file-3", "conflict.pdf", c, "d-3");
    conflicted->document()->setRemoteConflictVersion(2);
    auto refused = file("file-4", "refused.pdf", c, "d-4");
    // A failed transfer alone must not stop the new upload, because the mark says that there is
    // content saved after it.
    refused->setTransferFailed(true);  // then saved again
    auto emptied = file("file-5", "gone.pdf", c, "d-5");
    auto sent = file("file-6", "sent.pdf", c, "d-6");
    dao->save();
    for (const auto& marked : {report, summary, conflicted, refused})
        withContent(marked, true);
    withContent(sent, false);
    // Makes the directory and the mark but no content, so there is a mark with nothing to send.
    std::filesystem::create_directories(*emptied->dataDirectoryURL());
    ASSERT_TRUE(UnsentContentMark::write(*emptied->dataDirectoryURL()));
    reachability->setReachable(false);
    // This upload is in the archive before the second start, while its file also has a mark. It
    // checks that the two sources do not add up to two uploads.
    queue->addCommand(upload(summary));
    advance(1.0);
    ASSERT_EQ(archived().size(), 1u);

    queue->start();  // as at the next launch
    const auto uploads = ofKind<VCFileUpload>(queue->getExeCommands());
    // One comes from the archive and two from marks, the report and the refused file. The
    // conflicted, the emptied and the unmarked file add none.
    ASSERT_EQ(uploads.size(), 3u) << queue->getExeCommands().description();
    EXPECT_EQ(uploads[0]->entityMID(), summary->objectID()) << "the archived upload, not a second one";
    // The archived upload must be first, but the order of the two others is left open, so they are
    // compared as a set.
    std::set<ObjectID> resent = {*uploads[1]->entityMID(), *uploads[2]->entityMID()};
    EXPECT_EQ(resent, (std::set<ObjectID>{report->objectID(), refused->objectID()}));
    EXPECT_EQ(statusCount(report), 1);
}

// A start after a kill puts back the renames and moves the journal holds and the archive does
// not: a file's as before, a folder's or collection's only while it still says where the folder
// is (one that a later rename or move superseded would take the folder back) and while the
// service has the folder or an archived create makes it. What the start leaves out leaves the journal, and what
// goes to the service ends with the names and places the drive shows.
// Renamed or moved back and forth quickly: the service ends where the person left the node, from
// where it has it, whether the first changes wait offline or went out already, and whether a kill
// cuts the queue off before the archive holds the rest.
TEST_F(CommandQueue, ChangesBackAndForthEndWhereThePersonLeftTheNode)
{
    // Five kinds of change share the same steps and expectations. What differs per kind is the
    // command, the field of the record and the wording of the call.
    enum class Kind { FolderRename, FileRename, FolderMove, FileMove, CollectionRename };
    enum class First { InTheBurst, Waiting, Sent };  // the first `early` changes
    struct Row {
        const char* what;
        Kind kind;
        std::vector<std::string> steps;  // names, or for moves the folder: "C" or "D"
        // With 0 the changes come as one burst. With 1 the first change is analysed alone, and the
        // second is added after a pause of one second.
        std::size_t early;               // changes analysed before the others come
        First first;
        // The commands added after the pause are then still raw, so the new queue can learn of
        // them from the journal and not from the archive.
        bool kill;                       // a kill before the others are analysed
    };
    const std::vector<std::string> fgfg = {"F", "G", "F", "G"}, abab = {"a.pdf", "b.pdf", "a.pdf", "b.pdf"},
                                   cdcd = {"C", "D", "C", "D"}, pqpq = {"P", "Q", "P", "Q"};
    const std::vector<Row> rows = {
        {"folder renamed F G F G", Kind::FolderRename, fgfg, 0, First::InTheBurst, false},
        {"folder renamed F G H F G", Kind::FolderRename, {"F", "G", "H", "F", "G"}, 0, First::InTheBurst, false},
        {"folder renamed F G F", Kind::FolderRename, {"F", "G", "F"}, 0, First::InTheBurst, false},
        {"folder renamed F G F G, the first waiting", Kind::FolderRename, fgfg, 1, First::Waiting, false},
        {"folder renamed F G F G, two waiting", Kind::FolderRename, fgfg, 2, First::Waiting, false},
        {"folder renamed F G F G, the first sent", Kind::FolderRename, fgfg, 1, First::Sent, false},
        {"folder renamed F G F G, killed", Kind::FolderRename, fgfg, 0, First::InTheBurst, true},
        {"folder renamed F G F G, the first waiting, killed", Kind::FolderRename, fgfg, 1, First::Waiting, true},
        {"file renamed a b a b", Kind::FileRename, abab, 0, First::InTheBurst, false},
        {"file renamed a b a", Kind::FileRename, {"a.pdf", "b.pdf", "a.pdf"}, 0, First::InTheBurst, false},
        {"file renamed a b a b, the first waiting", Kind::FileRename, abab, 1, First::Waiting, false},
        {"file renamed a b a b, the first sent", Kind::FileRename, abab, 1, First::Sent, false},
        {"file renamed a b a b, killed", Kind::FileRename, abab, 0, First::InTheBurst, true},
        {"file renamed a b a b, the first waiting, killed", Kind::FileRename, abab, 1, First::Waiting, true},
        {"file moved C D C D", Kind::FileMove, cdcd, 0, First::InTheBurst, false},
        {"file moved C D C", Kind::FileMove, {"C", "D", "C"}, 0, First::InTheBurst, false},
        {"file moved C D C D, the first waiting", Kind::FileMove, cdcd, 1, First::Waiting, false},
        {"file moved C D C D, the first sent", Kind::FileMove, cdcd, 1, First::Sent, false},
        {"file moved C D C D, the first waiting, killed", Kind::FileMove, cdcd, 1, First::Waiting, true},
        {"folder moved C D C D", Kind::FolderMove, cdcd, 0, First::InTheBurst, false},
        {"folder moved C D C D, the first waiting", Kind::FolderMove, cdcd, 1, First::Waiting, false},
        {"folder moved C D C D, the first sent", Kind::FolderMove, cdcd, 1, First::Sent, false},
        {"collection renamed P Q P", Kind::CollectionRename, {"P", "Q", "P"}, 0, First::InTheBurst, false},
        {"collection renamed P Q P Q, the first sent", Kind::CollectionRename, pqpq, 1, First::Sent, false},
        {"collection renamed P Q P Q, killed", Kind::CollectionRename, pqpq, 0, First::InTheBurst, true},
        {"collection renamed P Q P Q, the first waiting, killed", Kind::CollectionRename, pqpq, 1, First::Waiting, true},
    };
    auto d = folder("fol-d", "D", c);
    dao->save();
    auto place = [&](const std::string& name) -> std::shared_ptr<DBIFolder> {
        if (name == "C")
            return c;
        return d;
    };
    // All rows run against the same database and queue, so the number keeps identifiers and fixed
    // names from meeting those of an earlier row.
    int made = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ++made;
        // The first step is what the service has, the last is what the person left. The expected
        // call depends on these two and not on the steps between.
        const std::string first = row.steps.front(), last = row.steps.back();
        const bool isFolder = row.kind == Kind::FolderRename || row.kind == Kind::FolderMove;
        const bool isMove = row.kind == Kind::FolderMove || row.kind == Kind::FileMove;
        std::shared_ptr<DBFolder> movedFolder;
        std::shared_ptr<DBFile> movedFile;
        std::shared_ptr<DBCollection> renamedCollection;
        const std::string id = std::to_string(made);
        if (row.kind == Kind::CollectionRename)
            renamedCollection = collection("col-r" + id, first);
        else if (isFolder)
            movedFolder = folder("fol-r" + id, isMove ? "R" + id : first, c);
        else
            movedFile = file("file-r" + id, isMove ? "r" + id + ".pdf" : first, c, "d-r" + id);
        dao->save();
        const std::shared_ptr<DBNode> changed = renamedCollection ? std::static_pointer_cast<DBNode>(renamedCollection)
                                                : isFolder        ? std::static_pointer_cast<DBNode>(movedFolder)
                                                                  : movedFile;
        const ObjectID node = changed->objectID();
        // Builds the command for a single step, as the drive would report it. The from and to
        // values are names for a rename and stand for C or D in a move.
        auto change = [&](const std::string& from, const std::string& to) -> VFSCommandPtr {
            switch (row.kind) {
            case Kind::FolderRename:
                return folderRenamed(node, from, to);
            case Kind::FileRename:
                return std::make_shared<VCFileRename>(kTenant, *movedFile, "/Acme/C/" + from, to);
            case Kind::FolderMove:
                return folderMoved(*movedFolder, *place(from), *place(to), "/Acme/C/" + from, "/Acme/C/" + to);
            case Kind::FileMove:
                return std::make_shared<VCFileMove>(kTenant, *movedFile, place(from)->objectID(), place(to)->objectID(),
                                                    "/Acme/" + from, "/Acme/" + to);
            case Kind::CollectionRename:
                // The new name comes before the old one here, unlike in the folder rename, and the
                // old name is given twice: as the name and as the name on the drive.
                return std::make_shared<VCCollectionRename>(kTenant, node, to, from, from);
            }
            return nullptr;
        };
        // The drive's record takes each change at once.
        auto apply = [&](const std::string& to) {
            if (renamedCollection) {
                // A collection has a name and a file name on the drive; both change, because a
                // start compares what the journal says with the record.
                renamedCollection->setName(to);
                renamedCollection->setFilename(to);
            } else if (isMove)
                (isFolder ? static_cast<DBNode&>(*movedFolder) : *movedFile).setParent(place(to));
            else if (isFolder)
                movedFolder->setFilename(to);
            else
                movedFile->setFilename(to);
            dao->save();
        };
        // Starts the numbering of the calls again, so the operations of this row can be finished
        // as "op-1" and on.
        provider->calls.clear();
        reachability->setReachable(false);
        for (std::size_t step = 1; step < row.steps.size(); ++step) {
            // True once, just before the first change that is not early. The pause analyses the
            // early ones, which then wait without the network, or go out in the case Sent, as the
            // network comes back before the next change.
            if (step == row.early + 1 && row.early > 0) {
                advance(1.0);
                if (row.first == First::Sent)
                    reachability->setReachable(true);
            }
            // The command is queued before the record changes, with the names of the step before
            // and of this one. For F G F G these are F to G, G to F and F to G.
            queue->addCommand(change(row.steps[step - 1], row.steps[step]));
            apply(row.steps[step]);
        }
        if (row.kill)
            relaunch();
        else
            advance(1.0);
        // For rows that are not Sent nothing has gone out so far, so the calls made from here show
        // how the waiting changes were folded together.
        reachability->setReachable(true);
        advance(1.0);

        const std::string mid = node.uri();
        std::vector<std::string> expected;
        // When the person ends where the service already is, as in F G F, the list stays empty and
        // not a single call may be made.
        if (first != last) {
            switch (row.kind) {
            case Kind::FolderRename:
                expected = {"renameFolder " + mid + " " + first + " " + last};
                break;
            case Kind::FileRename:
                expected = {"renameFile " + mid + " " + first + " " + last};
                break;
            case Kind::FolderMove:
                // The source is the place the service knows, not the one before the last step. The
                // closing "-" is the empty collection argument.
                expected = {"moveFolder " + mid + " " + place(first)->objectID().uri() + " " + place(last)->objectID().uri() + " -"};
                break;
            case Kind::FileMove:
                expected = {"moveFile " + mid + " " + place(first)->objectID().uri() + " " + place(last)->objectID().uri()};
                break;
            case Kind::CollectionRename:
                expected = {"renameCollection " + mid + " " + last + " " + first + " " + first};
                break;
            }
        }
        // The whole list is compared, so a change sent twice or a detour through a middle name
        // fails as well as a wrong end.
        EXPECT_EQ(provider->calls, expected);
        for (std::size_t op = 1; op <= provider->calls.size(); ++op)
            queue->didFinishProviderWithIdentifier("op-" + std::to_string(op));
        advance(1.0);
        // Nothing may be left running or waiting, or the next row would begin with commands of
        // this one.
        EXPECT_TRUE(queue->allExeCommands().empty());
        // A kill leaves the counts of the queue it cut off behind.
        if (!row.kill) {
            EXPECT_EQ(statusCount(changed), 0);
        }
    }
}

// The reads ask off the main thread which nodes keep the name and place the person gave them:
// from a launch on, before the queue has taken back the changes a kill cut off, until each has run.
// Who waits for a node's rename to end is told once it has, never before.
TEST_F(CommandQueue, WaitingRenamesAndMovesAreKnownFromTheLaunchUntilTheyRun)
{
    // The records already show the new names and places, as after a kill that came between the
    // change on the drive and the archive.
    auto d = folder("fol-d", "D", c);
    auto e = collection("col-e", "E2");
    report->setFilename("final.pdf");
    f->setParent(d);
    dao->save();
    reachability->setReachable(false);
    {
        // Writes the journal file directly, next to the archive, in place of a queue that was cut
        // off. The block ends its life before the new queue opens the same file.
        VFSRenameJournal cutOff(archivePath().parent_path() / "driveRenames");
        ASSERT_TRUE(cutOff.note(std::make_shared<VCFileRename>(kTenant, *report, "/Acme/C/report.pdf", "final.pdf")));
        ASSERT_TRUE(cutOff.note(std::make_shared<VCFolderMove>(kTenant, *f, c->objectID(), d->objectID(), std::nullopt, "", "")));
        ASSERT_TRUE(cutOff.note(std::make_shared<VCCollectionRename>(kTenant, e->objectID(), "E2", "E", "E")));
    }
    // Leaves the queue unstarted, so the answers of the first check can come from the journal
    // alone.
    relaunch(false);
    auto changes = queue->nameChanges();

    struct Row {
        const char* what;
        std::shared_ptr<DBNode> node;
        // A moved folder is waiting in general but not when only renames are asked for, which is
        // why the same folder has two rows.
        bool renamesOnly;
        bool waiting;
    };
    const std::vector<Row> rows = {
        {"renamed file", report, false, true},
        {"renamed file, as a rename", report, true, true},
        {"moved folder", f, false, true},
        {"moved folder is no rename", f, true, false},
        {"renamed collection", e, true, true},
        {"untouched file", summary, false, false},
    };
    auto check = [&](const char* stage) {
        SCOPED_TRACE(stage);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            bool waiting = false;
            // Asked from another thread, as the reads do, and joined at once, so the result can be
            // read here without a race.
            std::thread([&] { waiting = changes->waiting(kTenant, row.node->objectID(), row.renamesOnly); }).join();
            EXPECT_EQ(waiting, row.waiting);
        }
    };
    std::vector<std::string> woken;
    auto waitForRename = [&](const std::string& who, const std::shared_ptr<DBNode>& node) {
        // The callback keeps its own copy of the name, since it may run long after this call has
        // returned.
        changes->whenRenameEnds(kTenant, node->objectID(), [&woken, who] { woken.push_back(who); });
    };
    check("before the start");
    waitForRename("renamed file, asked before the start", report);
    waitForRename("moved folder", f);  // no rename of it waits
    waitForRename("untouched file", summary);
    // Just long enough for callbacks that are due to run, and far too short for a command to be
    // analysed.
    advance(0.01);
    // Nodes without a waiting rename are answered at once, also the folder whose move still waits.
    // The renamed file is absent from the list, because its rename has not run.
    EXPECT_EQ(woken, (std::vector<std::string>{"moved folder", "untouched file"}));
    woken.clear();
    queue->start();
    advance(0.01);
    // The same answers as before the start: there may be no gap while the changes pass from the
    // journal into the queue.
    check("taken back by the start");

    reachability->setReachable(true);
    advance(1.0);
    ASSERT_EQ(queue->executingCommands().size(), 3u);
    check("running");
    waitForRename("renamed file, asked while it runs", report);
    advance(0.01);
    // Starting a rename is not its end. Neither the request made before the start nor the one made
    // while it runs may be answered yet.
    EXPECT_TRUE(woken.empty()) << woken.front();
    for (const char* operation : {"op-1", "op-2", "op-3"})
        queue->didFinishProviderWithIdentifier(operation);
    advance(0.25);
    for (const auto& row : rows)
        EXPECT_FALSE(changes->waiting(kTenant, row.node->objectID(), false)) << row.what << " has run";
    // The order in which the two are told is not part of the rule, so the names are sorted before
    // they are compared.
    std::sort(woken.begin(), woken.end());
    EXPECT_EQ(woken, (std::vector<std::string>{"renamed file, asked before the start", "renamed file, asked while it runs"}));
}

TEST_F(CommandQueue, AStartSendsAgainTheRenamesAKillCutOffThatStillHold)
{
    auto d = folder("fol-d", "D", c);
    auto e = folder("fol-e", "E", c);
    auto made = folder("new_made", "Made2", c);  // its create archived under its first name
    auto lost = folder("new_lost", "Lost2", c);  // its create lost with the kill
    auto p = collection("col-p", "P2");
    // The folder has been renamed and moved, so a change in the journal still holds if it ends in
    // the name "F3" or in the folder D.
    f->setFilename("F3");
    f->setParent(d);
    report->setFilename("final.pdf");
    dao->save();
    reachability->setReachable(false);
    auto renamed = [](const std::shared_ptr<DBFolder>& folder, const std::string& from, const std::string& to) {
        return folderRenamed(folder->objectID(), from, to);
    };
    auto moved = [](const std::shared_ptr<DBFolder>& folder, const std::shared_ptr<DBIFolder>& from,
                    const std::shared_ptr<DBIFolder>& to) { return folderMoved(*folder, *from, *to); };
    // Archived under the name "Made" while the record already says "Made2", so the start has to
    // bring the create and the rename together.
    queue->addCommand(std::make_shared<VCFolderCreate>(kTenant, made->objectID(), "Made", false, "col-1", ""));
    // Kept in a variable, because the journal is searched for this very command after the start.
    const auto archivedRename = renamed(f, "F2", "F3");
    queue->addCommand(archivedRename);
    advance(1.0);
    ASSERT_EQ(archived().size(), 2u);

    struct Row {
        const char* what;
        VFSCommandPtr command;
        bool putBack;
    };
    // A change holds when its target is still what the record says. The move to D does, the move
    // to E does not; the rename to "F2" gave way to the one to "F3". A folder the service never
    // got needs no rename, as it will be created under its present name.
    const std::vector<Row> rows = {
        {"folder rename superseded by the archived one", renamed(f, "F", "F2"), false},
        {"folder move that holds", moved(f, c, d), true},
        {"folder move superseded by a later one", moved(f, c, e), false},
        {"rename of a folder whose create is archived", renamed(made, "Made", "Made2"), true},
        {"rename of a folder the service never got", renamed(lost, "Lost", "Lost2"), false},
        {"collection rename superseded by a later one", std::make_shared<VCCollectionRename>(kTenant, p->objectID(), "P1", "P", "P"), false},
        {"collection rename that holds", std::make_shared<VCCollectionRename>(kTenant, p->objectID(), "P2", "P1", "P1"), true},
        {"file rename", std::make_shared<VCFileRename>(kTenant, *report, "/Acme/C/report.pdf", "final.pdf"), true},
    };
    const auto journalFile = archivePath().parent_path() / "driveRenames";
    {
        // The rows are noted in table order, which makes the superseded changes lie beside the
        // valid ones as they would after a kill.
        VFSRenameJournal cutOff(journalFile);
        for (const auto& row : rows)
            ASSERT_TRUE(cutOff.note(row.command)) << row.what;
    }
    relaunch();
    // Reads the journal file afresh, so what is checked is what the start left on the disk and not
    // what a queue has in memory.
    VFSRenameJournal left(journalFile);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The two sides go together: a change that is put back stays in the journal until it has
        // run, and one that is left out is removed, so that the next start does not meet it again.
        EXPECT_EQ(queue->vfsCommands().contains(*row.command), row.putBack);
        EXPECT_EQ(left.commands().contains(*row.command), row.putBack);
    }
    EXPECT_TRUE(left.commands().contains(*archivedRename)) << "the archived rename has not ended";

    reachability->setReachable(true);
    advance(1.0);
    // The archived create may start before the rename is folded into it; the rename then follows it.
    std::multiset<std::string> sent;
    // Calls for the folder with the archived create are kept apart, because two outcomes are
    // allowed for it, while the other calls have exactly one.
    std::vector<std::string> sentForMade;
    for (const auto& call : provider->calls)
        (call.find(made->objectID().uri()) != std::string::npos ? sentForMade.push_back(call) : (void)sent.insert(call));
    // The lost folder appears as a create under "Lost2" and not as a rename. The folder F is
    // renamed from "F2", the name the archived command started from. A multiset leaves the order
    // open but still notices a call made twice.
    const std::multiset<std::string> expected = {
        "createFolder " + lost->objectID().uri() + " Lost2 false col-1",
        "renameFolder " + f->objectID().uri() + " F2 F3",
        "moveFolder " + f->objectID().uri() + " " + c->objectID().uri() + " " + d->objectID().uri() + " -",
        "renameFile " + report->objectID().uri() + " report.pdf final.pdf",
        "renameCollection " + p->objectID().uri() + " P2 P1 P1",
    };
    EXPECT_EQ(sent, expected);
    const std::string create = "createFolder " + made->objectID().uri();
    // Either the create already carries the final name, or it goes out under the first name and
    // the rename comes right after it. Both leave the folder as "Made2".
    const std::vector<std::string> folded = {create + " Made2 false col-1"};
    const std::vector<std::string> inTurn = {create + " Made false col-1", "renameFolder " + made->objectID().uri() + " Made Made2"};
    EXPECT_TRUE(sentForMade == folded || sentForMade == inTurn) << ::testing::PrintToString(sentForMade);
}

// A store goes the moment its last write is done (the drive stopping right after a change): the
// archive's thread touches nothing of it once it says the run is over. Under the race checker a
// signal sent after that, to a condition already destroyed, fails this.
TEST_F(CommandQueue, AStoreGoesAtOnceAfterItsLastWrite)
{
    // Whether the writer is still busy when the store goes is a matter of timing, so the test
    // repeats it to give the threads different chances to meet.
    for (int round = 0; round < 20; ++round) {
        auto store = std::make_unique<VFSCommandStore>(*queue);
        // Hands over an empty list, for which the archive is removed and not written; the last
        // check relies on that.
        store->persistExeCommands({});
        // No wait between the write and the end of the store: the destructor itself has to wait
        // until the writer has finished.
        store.reset();
    }
    EXPECT_FALSE(std::filesystem::exists(archivePath()));
}

}  // namespace
}  // namespace quorvia::test
