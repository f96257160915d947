#pragma once

#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/VFS/Commands/VFSCommand.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quorvia {

class AWRAnalyzer;
class NotificationCenter;
class CommandDataProvider;
class DataProviderCommands;
class DBDocument;
class DBFile;
class DBFolder;
class DBNode;
class VFSDeleteJournal;
class VFSRenameJournal;
class VFSNameChanges;
class RepeatingTimer;
class VACAnalyzer;
class VFSCommandStore;
class VFSContentChanges;
class VFSDeleteDispatchService;
class VFSFileRenameLookup;
struct Notification;

inline constexpr double kVFSCommandQueueTickInterval = 0.25;
inline constexpr double kVFSCommandQueueQuietInterval = 0.75;
inline constexpr double kZeroSizeReleaseWaitInterval = 5.0;
// However busy the drive, what has settled (its file quiet for the quiet interval) is analysed
// this long after it was added; a file changed without pause goes anyway after the longest hold.
inline constexpr double kVFSCommandQueueLongestQuietWait = 3.0;
inline constexpr double kVFSCommandQueueLongestHold = 30.0;

// The single queue of drive changes of the process, in three stages: the raw list as the
// drive produced it (rewritten by the recognisers once the drive has been quiet), the
// execution list (cleaned by the analysers, archived, waiting for the network and the
// timelines), and the running set (waiting for their operation's end). Main thread, except
// `lastAddedCommand`.
class VFSCommandQueue {
public:
    VFSCommandQueue();
    ~VFSCommandQueue();
    VFSCommandQueue(const VFSCommandQueue&) = delete;
    VFSCommandQueue& operator=(const VFSCommandQueue&) = delete;

    // Where commands reach a tenant's server client; by default its manager's `DataProvider`.
    using DataProviderLookup = std::function<std::shared_ptr<CommandDataProvider>(const std::string& tenantID)>;
    void setDataProviderLookup(DataProviderLookup lookup) { dataProviderLookup_ = std::move(lookup); }
    std::shared_ptr<CommandDataProvider> dataProviderFor(const std::string& tenantID) const;
    // Whether a tenant's change timeline is observed (polled); by default its manager's timeline says.
    using TimelineObserved = std::function<bool(const std::string& tenantID)>;
    void setTimelineObserved(TimelineObserved observed) { timelineObserved_ = std::move(observed); }
    // The delete dispatch asked by `deleteEligibleForPath` and flushed at the final pass.
    void setDispatchService(VFSDeleteDispatchService* service) { dispatchService_ = service; }

    // Life cycle.
    void start();
    void tearDown();
    // The pass at quit: pending delete requests become commands, the raw list is analysed
    // without waiting for quiet, and everything not finished is archived.
    void finalPass();
    bool started() const { return timer_ != nullptr; }

    void addCommand(VFSCommandPtr command);
    void removeVfsCommand(const VFSCommand& command);
    void removeExeCommand(const VFSCommand& command);
    void didFinishProviderWithIdentifier(const std::string& identifier);
    void persistExeCommands();
    const VFSCommandList& getExeCommands() const { return exeCommands_; }
    const VFSCommandList& vfsCommands() const { return vfsCommands_; }
    const VFSCommandList& executingCommands() const { return executingCommands_; }
    VFSCommandList allExeCommands() const { return exeCommands_.unionWith(executingCommands_); }

    // Latest drive activity (seconds on the main queue's clock); written from the drive's thread.
    double lastAddedCommand() const { return lastAddedCommand_.load(); }
    void setLastAddedCommand(double date);
    // Marks drive activity now.
    void touch();
    // Marks drive activity now, by a write to the file at `path` (any thread): that file is not
    // quiet yet.
    void touchWrite(const std::string& path);
    // Whether the tick is resting: nothing pending, nothing running, no archive on the disk.
    bool tickSuspended() const { return tickSuspended_.load(); }

    void didFinishTimelineProcessing(const Notification& notification);
    void didChangeReachability(const Notification& notification);
    const std::set<std::string>& finishedTimelineForTenant() const { return finishedTimelineForTenant_; }

    // Look-ups of the drive, the delete dispatch and the timeline.
    bool deleteEligibleForPath(const std::string& path) const;
    bool containsPureDeleteCommandForNode(const DBNode* node) const;
    bool containsPureDeleteCommandForNode(const DBNode& node) const { return containsPureDeleteCommandForNode(&node); }
    bool containsPureDeleteCommandForFile(const DBFile& file) const;
    bool containsPureDeleteCommandForFolder(const DBFolder& folder) const;
    void deleteCommandsForEntity(const std::string& entityID);
    VFSCommandPtr uploadCommandFor(const DBDocument& document) const;
    VFSCommandPtr renameCommandFor(const std::string& path) const;
    void removeAllDeleteCommandsFor(const std::string& tenantID);
    // A file removed on the drive, before the drive answers: journaled until an archived
    // analysis holds its delete, so that a kill in between does not bring it back.
    void journalDelete(const std::string& tenantID, const std::string& entityID);
    // Cuts the journal down to the file deletes the queue and the delete dispatch still hold (a
    // delete withdrawn or ended, or an analysis on the disk), and the journal of renames to the
    // renames the queue still holds.
    void journalPendingDeletesOnly();
    // Hands what the lists hold now to the index of waiting renames and moves.
    void noteNameChanges();
    // The journal of file deletes not yet ended ("driveDeletes" beside the archive); none
    // without a data directory.
    VFSDeleteJournal* deleteJournal() const;
    // The journal of file renames and moves the archive may not hold yet ("driveRenames" beside
    // the archive); none without a data directory.
    VFSRenameJournal* renameJournal() const;
    // The nodes whose rename or move waits or runs, for other threads; the drive hands in the
    // index it answers from.
    const std::shared_ptr<VFSNameChanges>& nameChanges() const { return nameChanges_; }
    void setNameChanges(std::shared_ptr<VFSNameChanges> nameChanges);
    // The files whose content change waits or runs, for other threads; the drive hands in the
    // index it answers from.
    const std::shared_ptr<VFSContentChanges>& contentChanges() const { return contentChanges_; }
    void setContentChanges(std::shared_ptr<VFSContentChanges> contentChanges);

    // Hold-back rules of the tick.
    bool shouldDelayExecution() const;
    bool shouldWaitForZeroSizeFile() const;
    bool shouldWaitForFolderMoveWhenUnarchiving() const;

    // The passes; later kinds of recognisers and analysers are appended here.
    void setRecognizers(std::vector<std::shared_ptr<AWRAnalyzer>> recognizers) { vfsAnalyzers_ = std::move(recognizers); }
    // Replaces the analysers, also by none.
    void setAnalyzers(std::vector<std::shared_ptr<VACAnalyzer>> analyzers)
    {
        exeAnalyzers_ = std::move(analyzers);
        exeAnalyzersMade_ = true;
    }

    VFSCommandStore& store();
    void tick();
    // The saves that wait unsent (upload commands not yet running), one per file, oldest first, as
    // of the last tick.
    std::vector<UnsentUpload> uploadsNotStarted() const;
    void tryRunningExeCommands();

    // The raw list the recognisers rewrite in place.
    VFSCommandList& mutableVfsCommands() { return vfsCommands_; }
    VFSCommandList& mutableExeCommands() { return exeCommands_; }

private:
    void tickOnce();
    // Tells the transfer list when the saves waiting unsent changed.
    void noteUnsentUploads();
    void analyze();
    // Puts the renames a kill cut off before the archive held them back in the raw list.
    void resumeJournaledRenames();
    // Hands what the lists hold now to the index of content changes.
    void noteContentChanges();
    // Analyses what has settled while the drive stays busy; false when nothing has.
    bool analyzeSettled(double now);
    // The tick rests only where nobody can tell: everything it could act on wakes it first.
    void suspendTickIfIdle();
    void resumeTick();
    void wakeTickFromAnyThread();
    bool executionGateOpen() const;
    // Starts what is still waiting a turn of the main loop later.
    void continueStartingSoon();
    // The files whose upload has started and not ended.
    std::set<ObjectID> filesUploading() const;
    bool timelineObserved(const std::string& tenantID) const;
    void popStatus(const VFSCommand& command) const;
    std::vector<std::shared_ptr<AWRAnalyzer>>& vfsAnalyzers();
    std::vector<std::shared_ptr<VACAnalyzer>>& exeAnalyzers();

    std::atomic<double> lastAddedCommand_;
    std::atomic<bool> tickSuspended_{false};
    // Lets a wake-up posted from the drive's thread find out whether the queue is still there.
    std::shared_ptr<VFSCommandQueue*> self_;
    std::unique_ptr<RepeatingTimer> timer_;
    std::unique_ptr<VFSCommandStore> store_;
    VFSCommandList vfsCommands_;
    VFSCommandList exeCommands_;
    VFSCommandList executingCommands_;
    VFSCommandList heldBack_;  // the raw commands an analysis of what has settled leaves waiting
    std::vector<std::shared_ptr<AWRAnalyzer>> vfsAnalyzers_;
    bool vfsAnalyzersMade_ = false;
    std::vector<std::shared_ptr<VACAnalyzer>> exeAnalyzers_;
    bool exeAnalyzersMade_ = false;
    std::set<std::string> finishedTimelineForTenant_;
    double lastCommandAnalysis_ = 0;
    // The latest command added for each node, even one dropped as a duplicate.
    std::map<ObjectID, double> nodeActivity_;
    std::mutex writesMutex_;
    std::map<std::string, double> recentWrites_;  // guarded by writesMutex_: path -> latest write
    bool startContinuationPosted_ = false;
    // Finished commands are gone from the lists but not yet from the archive; the next tick writes.
    bool removalsGathered_ = false;
    bool deletesLeft_ = false;
    // How many saves waited unsent at the last tick, and a sum of their files' hashes.
    std::pair<std::size_t, std::size_t> unsentSignature_{0, 0};
    std::vector<UnsentUpload> unsent_;  // as of the last tick
    mutable std::unique_ptr<VFSRenameJournal> renameJournal_;  // made at first use
    std::shared_ptr<VFSNameChanges> nameChanges_;
    std::shared_ptr<VFSContentChanges> contentChanges_;
    mutable std::unique_ptr<VFSDeleteJournal> deleteJournal_;  // made at first use  // a file delete left the queue since the journal was last cut
    DataProviderLookup dataProviderLookup_;
    mutable std::map<std::string, std::shared_ptr<DataProviderCommands>> dataProviders_;
    TimelineObserved timelineObserved_;
    VFSDeleteDispatchService* dispatchService_ = nullptr;
    NotificationCenter* center_ = nullptr;  // where the observers were added by `start`
};

}  // namespace quorvia
