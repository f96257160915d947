#include "CoreLib/VFS/VFSCommandQueue.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/SyncStatusManager.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWRAnalyzer.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_Default.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_Generic.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_Generic2.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_MSOffice2011.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_MoveFolderOverExistingFolder.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_RenameOntoRenamedAwayFile.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_WordPdfExport.h"
#include "CoreLib/VFS/Analyzers/AtomicWriteRecognizers/AWR_iWork.h"
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_CreateRename.h"
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_DeleteUploadSamePath.h"
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_DuplicateCommands.h"
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_FileDelete.h"
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_IFolderCreateThenDelete.h"
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_IFolderCreateThenMove.h"
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_IFolderDelete.h"
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_MoveOverwrite.h"
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_NullCommands.h"
#include "CoreLib/VFS/Analyzers/EXEAnalyzers/VAC_UploadAndOverwriteMoveForSameFile.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
#include "CoreLib/VFS/Commands/DataProviderCommands.h"
#include "CoreLib/VFS/Commands/VCCollectionCreate.h"
#include "CoreLib/VFS/Commands/VCCollectionErase.h"
#include "CoreLib/VFS/Commands/VCCollectionRename.h"
#include "CoreLib/VFS/Commands/VCFileDelete.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCFolderCreate.h"
#include "CoreLib/VFS/Commands/VCFolderErase.h"
#include "CoreLib/VFS/Commands/VCFolderMove.h"
#include "CoreLib/VFS/Commands/VCFolderRename.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"
#include "CoreLib/VFS/DispatchService/VFSDeleteDispatchService.h"
#include "CoreLib/VFS/VFSCommandStore.h"
#include "CoreLib/VFS/VFSDeleteJournal.h"
#include "CoreLib/VFS/VFSContentChanges.h"
#include "CoreLib/VFS/VFSNameChanges.h"
#include "CoreLib/VFS/VFSRenameJournal.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

namespace quorvia {

namespace {

constexpr double kNever = -std::numeric_limits<double>::infinity();
constexpr const char* kArchiveUtilityFolder = "(A Document Being Saved By AUHelperService)";
// How long one turn of the main loop may spend starting commands: the main queue's own slice, so
// that a caller of the main thread waits behind a burst no longer than behind any other work.
constexpr auto kStartSlice = std::chrono::milliseconds(2);

template <class Kind>
const Kind* as(const VFSCommandPtr& command)
{
    return dynamic_cast<const Kind*>(command.get());
}

template <class Kind>
bool isExactly(const VFSCommandPtr& command)
{
    return command && typeid(*command) == typeid(Kind);
}

// Whether a folder's or collection's rename or move cut off by a kill is still to be sent: it still
// says where the folder is (one that a later rename or move superseded would take the folder back
// if it went after that one), and the service has the folder or gets it from a create the archive
// holds (a folder the service never got, with no create archived, is made again at the start under
// its present name and place).
bool folderChangeStillHolds(const VFSCommand& command, const DBNode& folder, const VFSCommandList& archived)
{
    const auto* rename = dynamic_cast<const VCFolderRename*>(&command);
    const auto* move = dynamic_cast<const VCFolderMove*>(&command);
    const auto* collectionRename = dynamic_cast<const VCCollectionRename*>(&command);
    if (!rename && !move && !collectionRename)
        return true;
    if (const std::string id = folder.entityID(); id.empty() || PathUtil::isNewID(id)) {
        const bool created = std::any_of(archived.begin(), archived.end(), [&](const VFSCommandPtr& other) {
            return (as<VCFolderCreate>(other) || as<VCCollectionCreate>(other)) && other->entityMID() == command.entityMID();
        });
        if (!created)
            return false;
    }
    if (collectionRename)
        return folder.filename() == collectionRename->neuName();
    if (rename)
        return folder.filename() == rename->neuName();
    const auto& destination = move->destinationFolder() ? move->destinationFolder() : move->collection();
    auto parent = folder.parent();
    return destination && parent && parent->objectID() == *destination;
}

// The first change of the same kind of the same node as `change` in `list` from `from` on.
std::optional<std::size_t> nextChangeLike(const VFSCommandList& list, std::size_t from, const VFSCommand& change)
{
    for (std::size_t index = from; index < list.size(); ++index)
        if (list[index].get() != &change && sameKindOfChange(*list[index], change))
            return index;
    return std::nullopt;
}

// Whether running the finished command again would send nothing: an upload whose file holds its
// document (not in conflict, not refused) asks the service for its current version first, and
// bytes the service holds already make no new version.
bool replayFindsItDone(const VFSCommand& command)
{
    if (typeid(command) != typeid(VCFileUpload))
        return false;
    auto file = std::dynamic_pointer_cast<DBFile>(command.node());
    auto document = file ? file->document() : nullptr;
    return document && !document->hasConflict() && !file->transferFailed();
}

}  // namespace

VFSCommandQueue::VFSCommandQueue() : lastAddedCommand_(kNever), self_(std::make_shared<VFSCommandQueue*>(this))
{
    setNameChanges(std::make_shared<VFSNameChanges>());
    setContentChanges(std::make_shared<VFSContentChanges>());
}

void VFSCommandQueue::setContentChanges(std::shared_ptr<VFSContentChanges> contentChanges)
{
    contentChanges_ = std::move(contentChanges);
    noteContentChanges();
}

void VFSCommandQueue::noteContentChanges()
{
    contentChanges_->replace({&vfsCommands_, &heldBack_}, {&exeCommands_, &executingCommands_});
}

void VFSCommandQueue::setNameChanges(std::shared_ptr<VFSNameChanges> nameChanges)
{
    nameChanges_ = std::move(nameChanges);
    // Read apart from the queue's own journal, which is the main thread's.
    nameChanges_->setJournalReader([] {
        auto context = ServiceRegistry::shared().context();
        auto archive = context ? context->exeCommandsPath() : std::nullopt;
        if (!archive)
            return VFSCommandList();
        return VFSRenameJournal(archive->parent_path() / "driveRenames").commands();
    });
    noteNameChanges();
}

void VFSCommandQueue::noteNameChanges()
{
    nameChanges_->replace({&vfsCommands_, &exeCommands_, &executingCommands_});
}

VFSCommandQueue::~VFSCommandQueue()
{
    *self_ = nullptr;
    // Not through the registry: the queue may go with it at exit.
    if (center_)
        center_->removeObserver(this);
}

std::shared_ptr<CommandDataProvider> VFSCommandQueue::dataProviderFor(const std::string& tenantID) const
{
    if (dataProviderLookup_)
        return dataProviderLookup_(tenantID);
    auto provider = DataProvider::forTenant(tenantID);
    if (!provider)
        return nullptr;
    // One adapter per provider: a new sign-in makes a new provider for the same tenant.
    auto& adapter = dataProviders_[tenantID];
    if (!adapter || !adapter->wraps(provider))
        adapter = std::make_shared<DataProviderCommands>(provider);
    return adapter;
}

bool VFSCommandQueue::timelineObserved(const std::string& tenantID) const
{
    if (timelineObserved_)
        return timelineObserved_(tenantID);
    auto manager = TenantManager::forTenant(tenantID);
    auto timeline = manager ? manager->timeline() : nullptr;
    return timeline && timeline->isObserved();
}

VFSCommandStore& VFSCommandQueue::store()
{
    if (!store_)
        store_ = std::make_unique<VFSCommandStore>(*this);
    return *store_;
}

std::vector<std::shared_ptr<AWRAnalyzer>>& VFSCommandQueue::vfsAnalyzers()
{
    if (!vfsAnalyzersMade_) {
        vfsAnalyzersMade_ = true;
        if (vfsAnalyzers_.empty())
            vfsAnalyzers_ = {std::make_shared<AWR_MoveFolderOverExistingFolder>(), std::make_shared<AWR_Generic2>(),
                             std::make_shared<AWR_iWork>(), std::make_shared<AWR_Generic>(),
                             std::make_shared<AWR_MSOffice2011>(), std::make_shared<AWR_RenameOntoRenamedAwayFile>(),
                             std::make_shared<AWR_WordPdfExport>(),
                             std::make_shared<AWR_Default>()};
    }
    return vfsAnalyzers_;
}

std::vector<std::shared_ptr<VACAnalyzer>>& VFSCommandQueue::exeAnalyzers()
{
    if (!exeAnalyzersMade_) {
        exeAnalyzersMade_ = true;
        if (exeAnalyzers_.empty())
            exeAnalyzers_ = {std::make_shared<VAC_IFolderCreateThenDelete>(),
                             std::make_shared<VAC_IFolderCreateThenMove>(),
                             std::make_shared<VAC_FileDelete>(),
                             std::make_shared<VAC_IFolderDelete>(),
                             std::make_shared<VAC_NullCommands>(),
                             std::make_shared<VAC_DuplicateCommands>(),
                             std::make_shared<VAC_CreateRename>(),
                             std::make_shared<VAC_UploadAndOverwriteMoveForSameFile>(),
                             std::make_shared<VAC_MoveOverwrite>(),
                             std::make_shared<VAC_CreateRename>(),
                             std::make_shared<VAC_DeleteUploadSamePath>()};
    }
    return exeAnalyzers_;
}

void VFSCommandQueue::start()
{
    assertMain();
    auto& center = ServiceRegistry::shared().notificationCenter();
    if (center_ && center_ != &center)
        center_->removeObserver(this);
    center_ = &center;
    center.removeObserver(this, kTimelineProcessingFinishedNotification);
    center.removeObserver(this, kNetworkReachabilityChangedNotification);
    center.addObserver(this, kTimelineProcessingFinishedNotification,
                       [this](const Notification& notification) { didFinishTimelineProcessing(notification); });
    center.addObserver(this, kNetworkReachabilityChangedNotification,
                       [this](const Notification& notification) { didChangeReachability(notification); });
    if (timer_)
        timer_->stop();
    timer_ = std::make_unique<RepeatingTimer>(kVFSCommandQueueTickInterval, [this] { tick(); });
    tickSuspended_.store(false);
    timer_->start();
    lastCommandAnalysis_ = kNever;
    store().resume(exeCommands_);
    resumeJournaledRenames();
    noteNameChanges();
    noteContentChanges();
    nameChanges_->queueStarted();
    QV_LOG_INFO(kLogContextVFS, "VFSCommandQueue started.");
}

void VFSCommandQueue::tearDown()
{
    if (timer_) {
        timer_->stop();
        timer_.reset();
    }
    tickSuspended_.store(false);
    if (center_)
        center_->removeObserver(this);
    center_ = nullptr;
}

void VFSCommandQueue::finalPass()
{
    assertMain();
    if (dispatchService_)
        dispatchService_->processNow();
    if (!vfsCommands_.empty())
        analyze();
    persistExeCommands();
    store().waitForWrites();
    if (store().latestWriteSucceeded())
        journalPendingDeletesOnly();
}

void VFSCommandQueue::touch()
{
    setLastAddedCommand(mainQueue().now());
}

void VFSCommandQueue::touchWrite(const std::string& path)
{
    const double now = mainQueue().now();
    {
        std::lock_guard lock(writesMutex_);
        recentWrites_[path] = now;
    }
    setLastAddedCommand(now);
}

void VFSCommandQueue::setLastAddedCommand(double date)
{
    lastAddedCommand_.store(date);
    wakeTickFromAnyThread();
}

void VFSCommandQueue::wakeTickFromAnyThread()
{
    if (!tickSuspended_.exchange(false))
        return;
    if (isMainThread()) {
        resumeTick();
        return;
    }
    mainQueue().async([self = self_] {
        if (*self)
            (*self)->resumeTick();
    });
}

void VFSCommandQueue::resumeTick()
{
    tickSuspended_.store(false);
    if (timer_ && !timer_->isRunning())
        timer_->start();
}

void VFSCommandQueue::suspendTickIfIdle()
{
    if (!timer_ || !vfsCommands_.empty() || !exeCommands_.empty() || !executingCommands_.empty())
        return;
    if (!store().archiveGone())
        return;
    timer_->stop();
    tickSuspended_.store(true);
}

void VFSCommandQueue::popStatus(const VFSCommand& command) const
{
    if (auto manager = TenantManager::forTenant(command.tenantID()))
        if (auto status = manager->statusManager())
            status->pop(command.entityMID());
}

void VFSCommandQueue::addCommand(VFSCommandPtr command)
{
    assertMain();
    if (!command)
        return;
    if (auto popover = ServiceRegistry::shared().popoverManager())
        popover->showSyncingState();
    if (!command->entityMID()) {
        QV_LOG_ERROR(kLogContextVFS, "VFSCommandQueue.addCommand: {}; No entity MID.", command->description());
        return;
    }
    touch();
    if (command->entityMID())
        nodeActivity_[*command->entityMID()] = mainQueue().now();
    if (auto index = vfsCommands_.indexOf(*command)) {
        // F to G, G to F, F to G: the last is the person's latest name, not the first again. The
        // first makes way and hands where it started (where the service has the node) on.
        auto next = command->changesNameOrPlace() ? nextChangeLike(vfsCommands_, *index + 1, *command) : std::nullopt;
        if (!next) {
            QV_LOG_INFO(kLogContextVFS, "Not adding duplicate command: {}", command->description());
            return;
        }
        const VFSCommandPtr earlier = vfsCommands_[*index];
        vfsCommands_[*next]->startFrom(*earlier);
        removeVfsCommand(*earlier);
    }
    QV_LOG_INFO(kLogContextVFS, "Adding command: {}", command->description());
    if ((isExactly<VCFileDelete>(command) || isExactly<VCFolderErase>(command)) && command->entityID())
        journalDelete(command->tenantID(), *command->entityID());
    if (VFSRenameJournal::journals(*command))
        if (auto* journal = renameJournal())
            journal->note(command);
    command->willAddToQueue();
    nameChanges_->add(*command);
    contentChanges_->addRaw(command);
    // No member equals it any more (looked for above): appended without a second search.
    vfsCommands_.insertNew(std::move(command), vfsCommands_.size());
    resumeTick();
}

void VFSCommandQueue::removeVfsCommand(const VFSCommand& command)
{
    popStatus(command);
    if (auto index = vfsCommands_.indexOf(command))
        contentChanges_->remove(*vfsCommands_[*index]);
    vfsCommands_.remove(command);
}

void VFSCommandQueue::removeExeCommand(const VFSCommand& command)
{
    // Held: the lists may hold the last reference.
    VFSCommandPtr keep;
    for (const auto* list : {&exeCommands_, &executingCommands_})
        if (auto index = list->indexOf(command))
            keep = (*list)[*index];
    const_cast<VFSCommand&>(command).didFinish();
    exeCommands_.remove(command);
    executingCommands_.remove(command);
    if (keep)
        contentChanges_->remove(*keep);
    if (dynamic_cast<const VCFileDelete*>(&command) || VFSRenameJournal::journals(command))
        deletesLeft_ = true;
    // A burst of finished uploads leaves the archive once a tick, not once each: written for
    // every one, the whole list cost the main thread O(n) per upload. A crash in between runs
    // such an upload again, and it finds its bytes on the service.
    if (replayFindsItDone(command)) {
        removalsGathered_ = true;
        return;
    }
    persistExeCommands();
}

void VFSCommandQueue::didFinishProviderWithIdentifier(const std::string& identifier)
{
    assertMain();
    // An equal operation already queued is handed to every command that asked for it; each of
    // them leaves the queue with it.
    std::vector<VFSCommandPtr> finished;
    for (const auto& command : executingCommands_)
        if (command->dataProviderIdentifier() == identifier)
            finished.push_back(command);
    for (const auto& command : finished)
        removeExeCommand(*command);
}

void VFSCommandQueue::persistExeCommands()
{
    removalsGathered_ = false;
    store().persistExeCommands(allExeCommands());
}

void VFSCommandQueue::didFinishTimelineProcessing(const Notification& notification)
{
    if (auto tenantID = stringValue(notification.userInfo, kUserInfoTenantID))
        finishedTimelineForTenant_.insert(*tenantID);
    // A resting tick has nothing the batch could let run (every list is empty); the batch is
    // remembered for the commands to come, which wake the tick themselves. The timeline finishes
    // a batch every few seconds per tenant, so waking here would keep an idle client ticking.
    if (tickSuspended_.load())
        return;
    resumeTick();
}

void VFSCommandQueue::didChangeReachability(const Notification&)
{
    resumeTick();
    // The waiting saves' rows say why they wait.
    if (unsentSignature_.first > 0 && center_)
        center_->post(kVFSUnsentUploadsChangedNotification, {{"ledger", std::string("upload")}});
    auto reachability = ServiceRegistry::shared().context()->reachability();
    if (reachability && reachability->reachable()) {
        tryRunningExeCommands();
        return;
    }
    finishedTimelineForTenant_.clear();
}

void VFSCommandQueue::tick()
{
    tickOnce();
    noteUnsentUploads();
}

std::vector<UnsentUpload> VFSCommandQueue::uploadsNotStarted() const
{
    if (unsent_.empty())
        return {};
    auto reachability = ServiceRegistry::shared().context()->reachability();
    const std::string reason = reachability && !reachability->reachable() ? "the service could not be reached" : "not sent yet";
    auto found = unsent_;
    for (auto& each : found)
        each.reason = reason;
    return found;
}

void VFSCommandQueue::noteUnsentUploads()
{
    std::pair<std::size_t, std::size_t> signature{0, 0};
    for (const auto* list : {&exeCommands_, &vfsCommands_})
        for (const auto& command : *list)
            if (as<VCFileUpload>(command) && command->entityMID()) {
                ++signature.first;
                signature.second += std::hash<ObjectID>{}(*command->entityMID());
            }
    if (signature == unsentSignature_)
        return;
    unsentSignature_ = signature;
    // Kept for the transfer list, which asks at every progress notice.
    unsent_.clear();
    std::set<ObjectID> seen;
    for (const auto* list : {&exeCommands_, &vfsCommands_})
        for (const auto& command : *list)
            if (as<VCFileUpload>(command) && command->entityMID() && seen.insert(*command->entityMID()).second)
                unsent_.push_back({command->tenantID(), *command->entityMID(), {}});
    if (center_)
        center_->post(kVFSUnsentUploadsChangedNotification, {{"ledger", std::string("upload")}});
}

void VFSCommandQueue::tickOnce()
{
    if (deletesLeft_) {
        deletesLeft_ = false;
        journalPendingDeletesOnly();
    }
    const double now = mainQueue().now();
    const double last = lastAddedCommand_.load();
    const bool quiet = std::isinf(last) || now - last >= kVFSCommandQueueQuietInterval;
    if (!vfsCommands_.empty() && quiet && !shouldDelayExecution()) {
        analyze();
        tryRunningExeCommands();
        return;
    }
    // A drive that never rests (a program writing a log) holds back no other file.
    if (!vfsCommands_.empty() && !quiet && !shouldDelayExecution() && analyzeSettled(now)) {
        tryRunningExeCommands();
        return;
    }
    if (exeCommands_.empty()) {
        // Running commands stay archived until they end: a crash during a long upload must not
        // lose the change.
        if (executingCommands_.empty() || removalsGathered_)
            persistExeCommands();
        if (executingCommands_.empty())
            suspendTickIfIdle();
        return;
    }
    tryRunningExeCommands();
    // Last: asked before, this write would pass for the analysis's own, and an analysis still
    // to be written would not be waited for.
    if (removalsGathered_)
        persistExeCommands();
}

bool VFSCommandQueue::analyzeSettled(double now)
{
    double oldest = now;
    for (const auto& command : vfsCommands_)
        if (command->addedToQueueDate())
            oldest = std::min(oldest, *command->addedToQueueDate());
    if (now - oldest < kVFSCommandQueueLongestQuietWait)
        return false;
    std::map<std::string, double> writes;
    {
        std::lock_guard lock(writesMutex_);
        std::erase_if(recentWrites_, [&](const auto& entry) { return now - entry.second >= kVFSCommandQueueLongestHold; });
        writes = recentWrites_;
    }
    std::erase_if(nodeActivity_, [&](const auto& entry) { return now - entry.second >= kVFSCommandQueueLongestHold; });
    // A node is busy while a command for it or a write to its file came within the quiet
    // interval; all of a node's commands stay together (a safe-save folds only whole), and all
    // go once one of them has waited the longest hold.
    std::set<ObjectID> busy, overdue;
    std::string mount = writes.empty() ? std::string() : ServiceRegistry::shared().context()->mountPath();
    while (!mount.empty() && mount.back() == '/')
        mount.pop_back();
    for (const auto& command : vfsCommands_) {
        const auto& mid = command->entityMID();
        if (!mid)
            continue;
        if (command->addedToQueueDate() && now - *command->addedToQueueDate() >= kVFSCommandQueueLongestHold)
            overdue.insert(*mid);
        if (auto activity = nodeActivity_.find(*mid); activity != nodeActivity_.end() && now - activity->second < kVFSCommandQueueQuietInterval) {
            busy.insert(*mid);
            continue;
        }
        if (writes.empty())
            continue;
        // Writes name the file below the mount.
        auto node = command->node();
        const std::string full = node ? node->fullPath() : std::string();
        if (full.size() <= mount.size() || !full.starts_with(mount))
            continue;
        if (auto written = writes.find(full.substr(mount.size())); written != writes.end() && now - written->second < kVFSCommandQueueQuietInterval)
            busy.insert(*mid);
    }
    VFSCommandList settled, waiting;
    for (const auto& command : vfsCommands_) {
        const auto& mid = command->entityMID();
        if (mid && busy.contains(*mid) && !overdue.contains(*mid))
            waiting.add(command);
        else
            settled.add(command);
    }
    if (settled.empty())
        return false;
    QV_LOG_INFO(kLogContextVFS, "The drive stays busy: {} settled command(s) go, {} wait for their file to be quiet.",
                settled.size(), waiting.size());
    vfsCommands_ = std::move(settled);
    // Still waiting while the rest is analysed: other threads ask the index meanwhile.
    heldBack_ = waiting;
    analyze();
    vfsCommands_ = std::move(waiting);
    heldBack_.clear();
    noteContentChanges();
    return true;
}

void VFSCommandQueue::analyze()
{
    store().forgetEncodings();
    QV_LOG_INFO(kLogContextVFS, "COMMANDS1: {}", vfsCommands_.description());
    for (auto& recognizer : vfsAnalyzers())
        while (recognizer->analyze(vfsCommands_))
            ;
    QV_LOG_INFO(kLogContextVFS, "COMMANDS2: {}", vfsCommands_.description());
    // A rename or move made again after a change back is the latest, not the waiting equal one:
    // that one makes way and hands where it started on to the change after it.
    for (std::size_t index = 0; index < vfsCommands_.size(); ++index) {
        const VFSCommandPtr command = vfsCommands_[index];
        if (!command->changesNameOrPlace())
            continue;
        auto waiting = exeCommands_.indexOf(*command);
        if (!waiting)
            continue;
        VFSCommandPtr next;
        if (auto later = nextChangeLike(exeCommands_, *waiting + 1, *command))
            next = exeCommands_[*later];
        for (std::size_t before = 0; !next && before < index; ++before)
            if (sameKindOfChange(*vfsCommands_[before], *command))
                next = vfsCommands_[before];
        if (!next)
            continue;
        const VFSCommandPtr earlier = exeCommands_[*waiting];
        next->startFrom(*earlier);
        exeCommands_.removeAt(*waiting);
        popStatus(*earlier);
    }
    // As adding them one by one would (an equal command already there, or earlier in the list,
    // keeps its place), without comparing each with every command before it.
    const std::size_t before = exeCommands_.size();
    exeCommands_ = exeCommands_.unionWith(vfsCommands_);
    std::unordered_set<const VFSCommand*> carried;
    for (std::size_t index = before; index < exeCommands_.size(); ++index)
        carried.insert(exeCommands_[index].get());
    for (const auto& command : vfsCommands_) {
        // A command that is not carried over no longer counts its node.
        if (command && !carried.contains(command.get()) && !command->sharesStatusCount())
            popStatus(*command);
    }
    vfsCommands_.clear();
    for (auto& analyzer : exeAnalyzers())
        analyzer->analyze(exeCommands_, *this);
    lastCommandAnalysis_ = mainQueue().now();
    noteNameChanges();
    noteContentChanges();
    const auto uploading = filesUploading();
    for (const auto& command : exeCommands_)
        if (as<VCFileUpload>(command) && command->entityMID() && uploading.contains(*command->entityMID()))
            QV_LOG_INFO(kLogContextVFS, "Upload waits for the one of the same file under way: {}", command->description());
    // The count and the newest few: each command was listed as it came (COMMANDS2), and the whole
    // list at every tick of a burst of a thousand uploads made the log grow with its square.
    constexpr std::size_t kNewestLogged = 3;
    std::string newest;
    for (std::size_t index = exeCommands_.size() > kNewestLogged ? exeCommands_.size() - kNewestLogged : 0;
         index < exeCommands_.size(); ++index)
        newest += (newest.empty() ? "" : ", ") + exeCommands_[index]->description();
    QV_LOG_INFO(kLogContextVFS, "COMMANDS3: {} (newest: {})", exeCommands_.size(), newest);
}

bool VFSCommandQueue::executionGateOpen() const
{
    auto tenants = ServiceRegistry::shared().tenants();
    if (tenants.empty())
        return false;
    for (const auto& [tenantID, manager] : tenants) {
        if (timelineObserved(tenantID) && !finishedTimelineForTenant_.contains(tenantID))
            return false;
    }
    return true;
}

void VFSCommandQueue::tryRunningExeCommands()
{
    assertMain();
    auto lastSave = store().lastSave();
    if (!lastSave || *lastSave <= lastCommandAnalysis_) {
        persistExeCommands();
        // What an analysis produced starts only once the archive holds it: a crash must not
        // lose a command that already reached the service halfway. Finished commands, by far
        // the most writes, do not wait.
        if (!exeCommands_.empty()) {
            store().waitForWrites();
            if (store().latestWriteSucceeded())
                journalPendingDeletesOnly();
        }
    }
    if (exeCommands_.empty())
        return;
    auto reachability = ServiceRegistry::shared().context()->reachability();
    if (!reachability || !reachability->reachable())
        return;
    if (!executionGateOpen()) {
        QV_LOG_DEBUG(kLogContextVFS, "Not executing exe commands because timeline is not retrieved yet");
        return;
    }
    // A server operation finds the folders it waits for only among operations already started,
    // so a command never starts before the create of its own container or of its parent.
    std::set<ObjectID> toCreate;
    for (const auto& command : exeCommands_)
        if ((as<VCFolderCreate>(command) || as<VCCollectionCreate>(command)) && command->entityMID())
            toCreate.insert(*command->entityMID());
    auto waitsForCreate = [&toCreate](const VFSCommandPtr& command) {
        if (toCreate.empty())
            return false;
        const bool isCreate = as<VCFolderCreate>(command) || as<VCCollectionCreate>(command);
        if (!isCreate && command->entityMID() && toCreate.contains(*command->entityMID()))
            return true;
        auto node = command->node();
        auto parent = node ? node->parent() : nullptr;
        return parent && toCreate.contains(parent->objectID());
    };
    // A newer save of a file waits until the upload of that file under way has ended, and goes
    // as one more version: the service may hold that upload's bytes already, and cancelling the
    // request would not take them back but leave a version (or a document) the drive never
    // learns is its own.
    std::set<ObjectID> uploading = filesUploading();
    auto waitsForUpload = [&uploading](const VFSCommandPtr& command) {
        return as<VCFileUpload>(command) && command->entityMID() && uploading.contains(*command->entityMID());
    };
    // A burst starts in slices, the rest a turn of the main loop later: a thousand uploads
    // started at once kept every other caller of the main thread waiting for seconds. The order
    // holds: the next slice starts from what is still waiting, as the next tick would.
    const auto sliceEnd = std::chrono::steady_clock::now() + kStartSlice;
    VFSCommandList waiting = exeCommands_;
    for (bool started = true; started && !waiting.empty();) {
        started = false;
        std::set<ObjectID> heldNodes;  // later commands of a held node keep their order
        const VFSCommandList sweep = waiting;
        for (const auto& command : sweep) {
            const auto& mid = command->entityMID();
            if ((mid && heldNodes.contains(*mid)) || waitsForCreate(command) || waitsForUpload(command)) {
                if (mid)
                    heldNodes.insert(*mid);
                continue;
            }
            QV_LOG_INFO(kLogContextVFS, "Executing command {}", command->description());
            if (!exeCommands_.contains(*command))
                QV_LOG_WARN(kLogContextVFS, "BIG PROBLEM: exeCommands set must contain the object");
            waiting.remove(*command);
            exeCommands_.remove(*command);
            executingCommands_.add(command);
            if (mid) {
                toCreate.erase(*mid);
                if (as<VCFileUpload>(command))
                    uploading.insert(*mid);
            }
            started = true;
            command->run(*this);
            if (std::chrono::steady_clock::now() >= sliceEnd && !exeCommands_.empty()) {
                continueStartingSoon();
                waiting.clear();
                break;
            }
        }
    }
    if (auto popover = ServiceRegistry::shared().popoverManager())
        popover->refreshSyncingState();
}

std::set<ObjectID> VFSCommandQueue::filesUploading() const
{
    std::set<ObjectID> files;
    for (const auto& command : executingCommands_)
        if (as<VCFileUpload>(command) && command->entityMID())
            files.insert(*command->entityMID());
    return files;
}

void VFSCommandQueue::continueStartingSoon()
{
    if (startContinuationPosted_)
        return;
    startContinuationPosted_ = true;
    mainQueue().async([self = self_] {
        if (!*self)
            return;
        (*self)->startContinuationPosted_ = false;
        // Nothing starts once the queue was torn down.
        if ((*self)->started())
            (*self)->tryRunningExeCommands();
    });
}

bool VFSCommandQueue::shouldDelayExecution() const
{
    for (const auto& command : vfsCommands_)
        if (as<VCFileUpload>(command))
            return false;
    return shouldWaitForZeroSizeFile() || shouldWaitForFolderMoveWhenUnarchiving();
}

bool VFSCommandQueue::shouldWaitForZeroSizeFile() const
{
    const double now = mainQueue().now();
    for (const auto& command : vfsCommands_) {
        const auto* release = as<VCReleaseFile>(command);
        if (!release || release->size().value_or(0) != 0 || !release->addedToQueueDate())
            continue;
        if (std::fabs(now - *release->addedToQueueDate()) < kZeroSizeReleaseWaitInterval)
            return true;
    }
    return false;
}

bool VFSCommandQueue::shouldWaitForFolderMoveWhenUnarchiving() const
{
    bool unarchiving = false;
    bool movedOut = false;
    for (const auto& command : vfsCommands_) {
        if (const auto* create = as<VCCollectionCreate>(command); create && create->collectionName() == kArchiveUtilityFolder)
            unarchiving = true;
        if (const auto* create = as<VCFolderCreate>(command); create && create->name() == kArchiveUtilityFolder)
            unarchiving = true;
        if (const auto* move = as<VCFolderMove>(command);
            move && move->sourcePath().find(".sb-") != std::string::npos && move->destPath().find(".sb-") == std::string::npos)
            movedOut = true;
    }
    return unarchiving && !movedOut;
}

bool VFSCommandQueue::deleteEligibleForPath(const std::string&) const
{
    return !vfsCommands_.empty() && (!dispatchService_ || dispatchService_->rootRequests().empty());
}

bool VFSCommandQueue::containsPureDeleteCommandForNode(const DBNode* node) const
{
    if (!node) {
        QV_LOG_WARN(kLogContextVFS, "containsPureDeleteCommandForNode, nil node received");
        return false;
    }
    // Until the queue has taken them back, the deletes a kill cut off hide their files: the
    // person must not meet a file again that is about to be deleted.
    // Identifiers are the tenant's own: the tenant is part of the entry.
    if (!started() && (dynamic_cast<const DBFile*>(node) || dynamic_cast<const DBFolder*>(node)))
        if (auto* journal = deleteJournal(); journal && journal->entries().contains({node->tenantID(), node->entityID()}))
            return true;
    if (vfsCommands_.empty())
        return false;
    if (const auto* file = dynamic_cast<const DBFile*>(node))
        return containsPureDeleteCommandForFile(*file);
    if (const auto* folder = dynamic_cast<const DBFolder*>(node))
        return containsPureDeleteCommandForFolder(*folder);
    return false;
}

bool VFSCommandQueue::containsPureDeleteCommandForFile(const DBFile& file) const
{
    const std::string entityID = file.entityID();
    for (std::size_t i = 0; i < vfsCommands_.size(); ++i) {
        const auto* remove = as<VCFileDelete>(vfsCommands_[i]);
        if (!remove || remove->entityID() != entityID)
            continue;
        for (std::size_t j = 0; j < vfsCommands_.size(); ++j) {
            const auto* rename = as<VCFileRename>(vfsCommands_[j]);
            if (!rename)
                continue;
            const std::string folder = PathUtil::stringByDeletingLastPathComponent(rename->source());
            const std::string target = folder.empty() || folder.ends_with('/') ? folder + rename->neuName()
                                                                                : folder + "/" + rename->neuName();
            if (target == remove->path())
                return j < i;
        }
        return true;
    }
    return false;
}

bool VFSCommandQueue::containsPureDeleteCommandForFolder(const DBFolder& folder) const
{
    const std::string entityID = folder.entityID();
    for (std::size_t i = 0; i < vfsCommands_.size(); ++i) {
        const auto* erase = as<VCFolderErase>(vfsCommands_[i]);
        if (!erase || erase->entityID() != entityID)
            continue;
        for (std::size_t j = 0; j < vfsCommands_.size(); ++j) {
            const auto* rename = as<VCFolderRename>(vfsCommands_[j]);
            if (rename && rename->neuName() == erase->name())
                return j < i;
        }
        return true;
    }
    return false;
}

void VFSCommandQueue::deleteCommandsForEntity(const std::string& entityID)
{
    std::vector<VFSCommandPtr> matching;
    for (const auto& command : vfsCommands_)
        if (command->entityID() == entityID)
            matching.push_back(command);
    for (const auto& command : matching)
        removeVfsCommand(*command);
    if (!matching.empty())
        journalPendingDeletesOnly();
}

VFSCommandPtr VFSCommandQueue::uploadCommandFor(const DBDocument& document) const
{
    for (const auto& command : allExeCommands()) {
        if (!as<VCFileUpload>(command))
            continue;
        auto manager = TenantManager::forTenant(command->tenantID());
        auto dao = manager ? manager->dao() : nullptr;
        auto file = dao ? dao->file().objectWithID(command->entityMID()) : nullptr;
        auto fileDocument = file ? file->document() : nullptr;
        if (fileDocument && fileDocument->entityID() == document.entityID())
            return command;
    }
    return nullptr;
}

VFSCommandPtr VFSCommandQueue::renameCommandFor(const std::string& path) const
{
    for (const auto& command : vfsCommands_)
        if (const auto* rename = as<VCFileRename>(command); rename && rename->source() == path)
            return command;
    return nullptr;
}

void VFSCommandQueue::removeAllDeleteCommandsFor(const std::string& tenantID)
{
    VFSCommandList removed;
    for (const auto& command : vfsCommands_) {
        if (command->tenantID() != tenantID)
            continue;
        if (isExactly<VCCollectionErase>(command) || isExactly<VCFileDelete>(command) || isExactly<VCFolderErase>(command))
            removed.add(command);
    }
    for (const auto& command : removed)
        removeVfsCommand(*command);
    QV_LOG_INFO(kLogContextVFS, "VFSCommandQueue: Removing commands: {}", removed.description());
    journalPendingDeletesOnly();
}

namespace {

// The drive's journals sit beside the command archive.
std::optional<std::filesystem::path> besideTheArchive(const char* name)
{
    auto context = ServiceRegistry::shared().context();
    auto archive = context ? context->exeCommandsPath() : std::nullopt;
    if (!archive)
        return std::nullopt;
    return archive->parent_path() / name;
}

}  // namespace

VFSDeleteJournal* VFSCommandQueue::deleteJournal() const
{
    if (!deleteJournal_) {
        auto path = besideTheArchive("driveDeletes");
        if (!path)
            return nullptr;
        deleteJournal_ = std::make_unique<VFSDeleteJournal>(*path);
    }
    return deleteJournal_.get();
}

void VFSCommandQueue::journalDelete(const std::string& tenantID, const std::string& entityID)
{
    assertMain();
    if (auto* journal = deleteJournal())
        journal->note({tenantID, entityID});
}

VFSRenameJournal* VFSCommandQueue::renameJournal() const
{
    if (!renameJournal_) {
        auto path = besideTheArchive("driveRenames");
        if (!path)
            return nullptr;
        renameJournal_ = std::make_unique<VFSRenameJournal>(*path);
    }
    return renameJournal_.get();
}

void VFSCommandQueue::resumeJournaledRenames()
{
    auto* journal = renameJournal();
    if (!journal)
        return;
    for (const auto& command : journal->commands()) {
        // The archive held it after all, or its file or folder is gone. One equal to an archived
        // change is a change made again after a change back when that change is put back.
        const bool madeAgain = std::any_of(vfsCommands_.begin(), vfsCommands_.end(), [&](const VFSCommandPtr& back) {
            return sameKindOfChange(*back, *command);
        });
        if ((exeCommands_.contains(*command) && !madeAgain) || vfsCommands_.contains(*command))
            continue;
        auto node = command->node();
        if (!node || node->markedForDeletion())
            continue;
        if (!folderChangeStillHolds(*command, *node, exeCommands_))
            continue;
        QV_LOG_INFO(kLogContextVFS, "Renaming again on the service: {} was cut off before it was archived.",
                    command->description());
        command->willAddToQueue();
        vfsCommands_.add(command);
    }
    journalPendingDeletesOnly();
}

void VFSCommandQueue::journalPendingDeletesOnly()
{
    assertMain();
    noteNameChanges();
    if (auto* renames = renameJournal(); renames && !renames->commands().empty()) {
        VFSCommandList pending;
        for (const auto* list : {&vfsCommands_, &exeCommands_, &executingCommands_})
            for (const auto& command : *list)
                if (VFSRenameJournal::journals(*command))
                    pending.add(command);
        renames->keepOnly(pending);
    }
    auto* journal = deleteJournal();
    if (!journal || journal->entries().empty())
        return;
    std::set<VFSDeleteJournal::Entry> pending;
    for (const auto* list : {&vfsCommands_, &exeCommands_, &executingCommands_})
        for (const auto& command : *list)
            if ((isExactly<VCFileDelete>(command) || isExactly<VCFolderErase>(command)) && command->entityID())
                pending.insert({command->tenantID(), *command->entityID()});
    if (dispatchService_)
        for (const auto& root : dispatchService_->rootRequests()) {
            VFSDeleteRequestSet requests{root};
            if (auto* folder = root->asFolderRequest())
                for (const auto& child : folder->childrenRecursive())
                    requests.push_back(child);
            for (const auto& request : requests)
                if (VFSDeleteDispatchService::isJournaled(*request))
                    pending.insert({request->tenantID, request->entityID});
        }
    journal->keepOnly(pending);
}

}  // namespace quorvia
