/*
 * Keeps the queue's execution list on disk as a binary property list and rebuilds it at the next
 * start. A save runs on the main thread only as far as a `Request` holding encoded bytes; `ask`
 * puts that into the `Writer`'s one waiting slot, and a serial thread takes it through `perform`.
 * The resulting `Outcome`s go back to `noteOutcomes`, which maintains the save date and the flags
 * that tell whether the archive is gone. `resume` reads the archive first, then fills the list up
 * from the delete journal and the unsent-content marks, and last asks the data providers for
 * uploads and folder creations still not queued. Each of those steps checks the list for what is
 * already there, so their order matters.
 */
#include "CoreLib/VFS/VFSCommandStore.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/WriteFailureNotice.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/Persistence/UnsentContentMark.h"
#include "CoreLib/VFS/Commands/CommandDataProvider.h"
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
#include "CoreLib/VFS/VFSCommandQueue.h"
#include "CoreLib/VFS/VFSDeleteJournal.h"
#include "Platform/AtomicFile.h"
#include "Platform/Dispatch.h"
#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Platform/PlistAssembly.h"
#include "Platform/PropertyList.h"
#include "Platform/SerialQueue.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace quorvia {

namespace {

constexpr const char* kClassKey = "$class";
constexpr const char* kRootKey = "$commands";
// Written as 1 into the root of each archive; `decode` does not look at it.
constexpr const char* kVersionKey = "$version";

// True for subclasses of Kind too, and false for a null pointer.
template <class Kind>
bool isKind(const VFSCommandPtr& command)
{
    return dynamic_cast<const Kind*>(command.get()) != nullptr;
}

}  // namespace

// Turns an archived class name into an empty command for `decode` to fill. The names must equal
// what `className()` returned when the archive was written: after a renamed key, commands archived
// under the former name are skipped at start. VCReleaseFile has no entry, as it is not archived
// either. An unknown name gives null.
VFSCommandPtr VFSCommandStore::makeCommand(const std::string& className)
{
    static const std::map<std::string, std::function<VFSCommandPtr()>> kinds = {
        {"VCCollectionCreate", [] { return std::make_shared<VCCollectionCreate>(); }},
        {"VCCollectionRename", [] { return std::make_shared<VCCollectionRename>(); }},
        {"VCFolderCreate", [] { return std::make_shared<VCFolderCreate>(); }},
        {"VCFolderRename", [] { return std::make_shared<VCFolderRename>(); }},
        {"VCFolderMove", [] { return std::make_shared<VCFolderMove>(); }},
        {"VCCollectionErase", [] { return std::make_shared<VCCollectionErase>(); }},
        {"VCFolderErase", [] { return std::make_shared<VCFolderErase>(); }},
        {"VCFileUpload", [] { return std::make_shared<VCFileUpload>(); }},
        {"VCFileMove", [] { return std::make_shared<VCFileMove>(); }},
        {"VCFileRename", [] { return std::make_shared<VCFileRename>(); }},
        {"VCFileDelete", [] { return std::make_shared<VCFileDelete>(); }},
        {"VCDocumentUnshare", [] { return std::make_shared<VCDocumentUnshare>(); }},
    };
    auto found = kinds.find(className);
    return found == kinds.end() ? nullptr : found->second();
}

// Encodes a whole list in one go. Saves normally put together bytes kept per command instead; this
// is the way for a list in which some command could not be encoded singly, and for the empty
// archive written when a removal fails.
std::string VFSCommandStore::encode(const VFSCommandList& commands)
{
    PlistArray array;
    for (const auto& command : commands) {
        // A marker read back would be replayed as a real move.
        if (command->isMoveOverMarker() || isKind<VCReleaseFile>(command)) {
            QV_LOG_WARN(kLogContextVFS, "Not archiving marker: {}", command->description());
            continue;
        }
        PlistDictionary coder;
        coder[kClassKey] = std::string(command->className());
        command->encode(coder);
        array.push_back(std::move(coder));
    }
    PlistDictionary root;
    root[kVersionKey] = std::int64_t{1};
    root[kRootKey] = std::move(array);
    return serializePropertyList(root, PlistFormat::Binary);
}

// Reads the commands back in archive order. Bytes that do not parse, or a root without the command
// array, give an empty list; an item with an unknown or absent class is dropped alone and the
// others are still read.
VFSCommandList VFSCommandStore::decode(const std::string& bytes)
{
    VFSCommandList commands;
    auto root = parsePropertyList(bytes);
    const PlistDictionary* dictionary = root ? plistDictionary(*root) : nullptr;
    const PlistValue* list = dictionary ? dictionary->find(kRootKey) : nullptr;
    const PlistArray* array = list ? plistArray(*list) : nullptr;
    if (!array)
        return commands;
    for (const auto& item : *array) {
        const PlistDictionary* coder = plistDictionary(item);
        auto className = coder ? CommandFields::decodeString(*coder, kClassKey) : std::nullopt;
        auto command = className ? makeCommand(*className) : nullptr;
        if (!command) {
            QV_LOG_WARN(kLogContextVFS, "Skipping archived command of unknown class: {}", className.value_or("(none)"));
            continue;
        }
        command->decode(*coder);
        commands.add(std::move(command));
    }
    return commands;
}

// One thing for the archive's thread to do, complete in itself so that the thread need not touch a
// command. It has three shapes: `remove` set, `bytes` holding the finished archive, or `items` to
// be assembled by `perform`.
struct VFSCommandStore::Request {
    std::uint64_t number = 0;
    double askedAt = 0;
    std::string path;
    bool remove = false;
    // In list order. The bytes are const and shared with `encodings_`, so the main thread may drop
    // its entry while the thread still writes them.
    std::vector<std::shared_ptr<const EncodedPlistDictionary>> items;
    std::optional<std::string> bytes;  // the whole archive, when a command has no kept bytes
};

// What became of one request. Each request yields exactly one of these, performed or replaced, and
// `noteOutcomes` relies on that to count `pendingRequests_` back down.
struct VFSCommandStore::Outcome {
    std::uint64_t number = 0;
    double askedAt = 0;
    bool remove = false;
    bool succeeded = false;  // written; or removed or found absent
    bool absent = false;     // a removal found no file
    bool replaced = false;   // never done: a newer request took its place first
};

// Shared by the store (main thread) and its thread.
struct VFSCommandStore::Writer {
    SerialQueue thread{"VFS-Archive"};
    VFSCommandStore* store = nullptr;  // main thread only; none once the store is gone
    std::mutex mutex;
    std::condition_variable settled;
    // Guarded by mutex:
    std::optional<Request> next;  // the latest asked for, not yet taken up
    bool running = false;         // a run of writes is queued or under way
    std::vector<Outcome> outcomes;
};

namespace {

VFSCommandStore::Outcome perform(const VFSCommandStore::Request& request);

}  // namespace

VFSCommandStore::VFSCommandStore(VFSCommandQueue& queue) : queue_(queue), writer_(std::make_shared<Writer>())
{
    // The way back for the block that a finished run posts to the main queue.
    writer_->store = this;
}

// The order matters: the thread works with a plain pointer to the writer, so its run must be over
// first. Clearing `store` then keeps a block still waiting on the main queue from calling into a
// store that is gone.
VFSCommandStore::~VFSCommandStore()
{
    waitForWrites();
    writer_->store = nullptr;
}

// None when the context has no path for the archive; saves then do nothing and `resume` loads
// nothing from disk.
std::optional<std::string> VFSCommandStore::archivePath() const
{
    auto path = ServiceRegistry::shared().context()->exeCommandsPath();
    if (!path)
        return std::nullopt;
    return path->string();
}

// Counts a save still under way as done. With the last confirmed save at 10 and a request asked at
// 12, this says 12 while the request is pending; if that write fails, it says 10 again once the
// outcome is noted.
std::optional<double> VFSCommandStore::lastSave() const
{
    if (pendingRequests_ > 0 && lastAsked_ && (!lastSave_ || *lastSave_ < *lastAsked_))
        return lastAsked_;
    return lastSave_;
}

// Asks for the archive to match `commands`, without waiting for the disk. A command is encoded
// when it has no entry in `encodings_`, and later saves reuse those bytes, so a long list that
// changes by one command costs one encoding.
void VFSCommandStore::persistExeCommands(const VFSCommandList& commands)
{
    auto path = archivePath();
    if (!path)
        return;
    // Brings `archiveGone_` and `removalAsked_` up to date before they are used below.
    noteOutcomes();
    Request request;
    request.path = *path;
    // A list of nothing but markers is not empty: it is written as an archive without items, not
    // removed.
    if (!commands.empty()) {
        QV_LOG_DEBUG(kLogContextVFS, "Persisting exe commands.");
        std::unordered_set<const VFSCommand*> present;
        bool whole = false;
        for (const auto& command : commands) {
            if (command->isMoveOverMarker() || isKind<VCReleaseFile>(command))
                continue;  // `encode` says so in the log
            present.insert(command.get());
            auto kept = encodings_.find(command.get());
            if (kept == encodings_.end()) {
                PlistDictionary coder;
                coder[kClassKey] = std::string(command->className());
                command->encode(coder);
                std::shared_ptr<const EncodedPlistDictionary> bytes;
                if (auto encoded = EncodedPlistDictionary::encode(coder))
                    bytes = std::make_shared<const EncodedPlistDictionary>(std::move(*encoded));
                kept = encodings_.emplace(command.get(), Encoding{command, std::move(bytes)}).first;
            }
            // A command that could not be encoded singly keeps an entry with null bytes, so each
            // save writes the whole archive through `encode` for as long as that command stays in
            // the list.
            if (!kept->second.bytes)
                whole = true;
            request.items.push_back(kept->second.bytes);
        }
        // Forgets the bytes of commands that have left the list, which would otherwise pile up
        // until the list is empty.
        std::erase_if(encodings_, [&](const auto& entry) { return !present.contains(entry.first); });
        if (whole) {
            request.items.clear();
            request.bytes = encode(commands);
        }
        // The archive will exist again. Were these left set, the next empty list would return
        // early below and leave finished commands on the disk to be replayed.
        removalAsked_ = false;
        archiveGone_ = false;
        ask(std::move(request));
        return;
    }
    encodings_.clear();
    // Only this store writes the archive: once it is known gone, an empty queue costs no look.
    if (archiveGone_ || removalAsked_)
        return;
    // Holds back further removals while this one is pending; if it fails as the latest request,
    // `noteOutcomes` clears the flag and the next empty save asks again.
    removalAsked_ = true;
    request.remove = true;
    ask(std::move(request));
}

// Hands a request to the thread, with at most one under way and one waiting. If request 1 is being
// written and 2 waits, asking for 3 gives 2 a `replaced` outcome and puts 3 in its place, so a
// burst of saves costs few writes.
void VFSCommandStore::ask(Request request)
{
    request.number = ++asked_;
    request.askedAt = mainQueue().now();
    lastAsked_ = request.askedAt;
    ++pendingRequests_;
    bool start = false;
    {
        std::lock_guard lock(writer_->mutex);
        // A request not yet taken up is replaced: the newer list is the one that counts.
        if (writer_->next)
            writer_->outcomes.push_back(Outcome{writer_->next->number, writer_->next->askedAt, writer_->next->remove,
                                                false, false, true});
        writer_->next = std::move(request);
        // Decided under the same lock that fills `next`: either the current run still finds the
        // request, or it has already cleared `running` and a new run is started here. No request
        // is left lying between the two.
        start = !writer_->running;
        writer_->running = true;
    }
    if (!start)
        return;
    Writer* writer = writer_.get();  // outlives the thread: the store waits for it before it goes
    // For the block posted to the main queue, which may run after the store and its writer are
    // gone.
    std::weak_ptr<Writer> weak = writer_;
    writer->thread.async([writer, weak] {
        for (;;) {
            Request taken;
            {
                std::lock_guard lock(writer->mutex);
                if (!writer->next) {
                    writer->running = false;
                    // Under the lock: once the store sees the run over it may go, and the writer
                    // with its condition, before a signal sent after the unlock.
                    writer->settled.notify_all();
                    break;
                }
                taken = std::move(*writer->next);
                writer->next.reset();
            }
            // Done without the lock, so the main thread can ask for the next save while the disk
            // is busy.
            Outcome outcome = perform(taken);
            {
                std::lock_guard lock(writer->mutex);
                // Recorded before the loop can end the run, so whoever sees `running` false finds
                // all outcomes in place.
                writer->outcomes.push_back(outcome);
            }
        }
        // Posted once a run, not once a write. If `waitForWrites` has collected the outcomes
        // meanwhile, the block finds none and does nothing.
        mainQueue().async([weak] {
            auto alive = weak.lock();
            if (alive && alive->store)
                alive->store->noteOutcomes();
        });
    });
}

// Blocks the caller until the current run, with the request waiting in it, is over, then takes in
// the outcomes. It returns at once when no run is going. It must not be called on the archive's
// own thread, which is the one that ends the run.
void VFSCommandStore::waitForWrites()
{
    {
        std::unique_lock lock(writer_->mutex);
        writer_->settled.wait(lock, [&] { return !writer_->running; });
    }
    noteOutcomes();
}

// Takes what the thread has finished into the store's own state. The outcomes are swapped out
// under the lock and worked through after it, so the thread is hardly held up; calling it with
// nothing new is harmless.
void VFSCommandStore::noteOutcomes()
{
    std::vector<Outcome> outcomes;
    {
        std::lock_guard lock(writer_->mutex);
        outcomes.swap(writer_->outcomes);
    }
    for (const auto& outcome : outcomes) {
        --pendingRequests_;
        if (outcome.replaced)
            continue;
        // Only the newest request says what the disk will hold in the end. If removal 4 is
        // followed by write 5, the outcome of 4 must not mark the archive as gone.
        const bool latest = outcome.number == asked_;
        if (latest)
            latestSucceeded_ = outcome.succeeded;
        if (!outcome.remove) {
            if (outcome.succeeded && (!lastSave_ || *lastSave_ < outcome.askedAt))
                lastSave_ = outcome.askedAt;
            continue;
        }
        // A removal that found no file changed nothing on the disk and so does not move the date.
        if (!outcome.absent && (!lastSave_ || *lastSave_ < outcome.askedAt))
            lastSave_ = outcome.askedAt;
        if (!latest)
            continue;
        // Both are cleared when the removal failed, so that the next save of an empty list tries
        // again.
        archiveGone_ = outcome.succeeded;
        removalAsked_ = outcome.succeeded;
    }
}

namespace {

// Carries out one request on the archive's thread. It works from the request alone and reports
// back through its return value; the store's members belong to the main thread.
VFSCommandStore::Outcome perform(const VFSCommandStore::Request& request)
{
    VFSCommandStore::Outcome outcome{request.number, request.askedAt, request.remove, false, false, false};
    if (!request.remove) {
        // Items that cannot be assembled become an empty string, which counts as a failure below
        // and leaves the previous archive untouched.
        std::string bytes = request.bytes ? *request.bytes
                                          : serializeBinaryPlistWithItems(PlistDictionary{{kVersionKey, std::int64_t{1}}},
                                                                          kRootKey, request.items)
                                                .value_or(std::string());
        Error error;
        outcome.succeeded = !bytes.empty() && writeFileAtomically(request.path, bytes, &error);
        if (outcome.succeeded) {
            WriteFailureNotice::succeeded(WriteFailureNotice::Kind::CommandArchive);
        } else {
            QV_LOG_ERROR(kLogContextVFS, "Error persisting exeCommands to disk: {}", error.description());
            WriteFailureNotice::failed(WriteFailureNotice::Kind::CommandArchive, error.message);
        }
        return outcome;
    }
    std::error_code code;
    if (!std::filesystem::exists(request.path, code)) {
        // `exists` leaves `code` clear when the file is simply not there. A set code means the
        // look itself failed: the outcome is then neither succeeded nor absent, and the removal is
        // asked for again.
        outcome.succeeded = !code;
        outcome.absent = !code;
        return outcome;
    }
    if (std::filesystem::remove(request.path, code)) {
        outcome.succeeded = true;
        QV_LOG_INFO(kLogContextVFS, "Deleted exeCommands.plist file.");
        return outcome;
    }
    QV_LOG_ERROR(kLogContextVFS, "Error deleting exeCommands.plist file: {}", code.message());
    // An old archive left in place would replay finished commands at the next start. The outcome
    // stays a failure even when the empty archive is written, so a later empty save tries the
    // removal again.
    if (writeFileAtomically(request.path, VFSCommandStore::encode(VFSCommandList())))
        QV_LOG_INFO(kLogContextVFS, "Since exeCommands.plist could not be deleted, empty set is written to it.");
    else
        QV_LOG_ERROR(kLogContextVFS, "Error persisting empty exeCommands set to exeCommands.plist.");
    return outcome;
}

}  // namespace

// Rebuilds the execution list at start. Pending writes are waited for so that the archive read is
// the latest one, and the flags are reset because nothing is known yet about the file. Archived
// commands come first, since the later steps add only what they do not find in the list.
void VFSCommandStore::resume(VFSCommandList& exeCommands)
{
    waitForWrites();
    archiveGone_ = false;
    removalAsked_ = false;
    resumePersistedCommands(exeCommands);
    resumeJournaledDeletes(exeCommands);
    resendUnsentContent(exeCommands);
    retryFailedUploadsNotAddedTo(exeCommands);
}

void VFSCommandStore::resumePersistedCommands(VFSCommandList& exeCommands)
{
    VFSCommandList archived;
    if (auto path = archivePath())
        if (auto bytes = readWholeFile(*path))
            archived = decode(*bytes);
    QV_LOG_INFO(kLogContextVFS, "Loading persisted commands: {}", archived.description());
    // Walks backwards and inserts at the front, which keeps the archive's order ahead of what the
    // list already holds: A, B, C read into a list with X gives A, B, C, X. Of two archived
    // commands that `contains` takes for the same, the later one stays.
    for (auto it = archived.items().rbegin(); it != archived.items().rend(); ++it) {
        const auto& command = *it;
        if (!command->entityMID()) {
            // Its tenant or record is gone; the queue would refuse it too.
            QV_LOG_WARN(kLogContextVFS, "Not resuming command without entity MID: {}", command->description());
            continue;
        }
        // An upload whose file is gone or has no path any more is dropped.
        if (isKind<VCFileUpload>(command)) {
            auto node = command->node();
            if (!node || node->path().value_or("").empty())
                continue;
        }
        if (exeCommands.contains(*command))
            continue;
        command->willAddToQueue();
        exeCommands.insert(command, 0);
    }
}

// Works in two passes. The first goes over the deletes already in the list, hiding their nodes
// again and noting them in the journal; it does the hiding even without a journal. The second
// makes new commands for journal entries that no command in the list covers.
void VFSCommandStore::resumeJournaledDeletes(VFSCommandList& exeCommands)
{
    auto* journal = queue_.deleteJournal();
    auto daoOf = [](const std::string& tenantID) {
        auto manager = TenantManager::forTenant(tenantID);
        return manager ? manager->dao() : nullptr;
    };
    // Also returns the DAO, so that a caller finding no file can look for a folder with the same
    // ID.
    auto fileOf = [&](const std::string& tenantID, const std::string& entityID) -> std::pair<std::shared_ptr<DAOTenant>, std::shared_ptr<DBFile>> {
        auto dao = daoOf(tenantID);
        return {dao, dao ? dao->file().findByID(entityID) : nullptr};
    };
    // An archived delete hides its file (or folder) again: the mark it set may not have been
    // saved before the end, and a file shown again would take the person's next save into the
    // delete.
    for (const auto& command : exeCommands) {
        const bool fileDelete = isKind<VCFileDelete>(command), folderErase = isKind<VCFolderErase>(command);
        if ((!fileDelete && !folderErase) || !command->entityID())
            continue;
        if (journal)
            journal->note({command->tenantID(), *command->entityID()});
        auto dao = daoOf(command->tenantID());
        std::shared_ptr<DBNode> node;
        if (dao)
            node = fileDelete ? std::shared_ptr<DBNode>(dao->file().findByID(*command->entityID()))
                              : std::shared_ptr<DBNode>(dao->folder().findByID(*command->entityID()));
        // Saves only when the mark was really lost, so an ordinary start writes nothing here.
        if (node && !node->markedForDeletion()) {
            node->setMarkedForDeletion(true);
            dao->save();
        }
    }
    if (!journal)
        return;
    // A command of any kind for the node counts, not just a delete.
    auto resumed = [&](const std::shared_ptr<DBNode>& node) {
        for (const auto& command : exeCommands)
            if (command->entityMID() == node->objectID())
                return true;
        return false;
    };
    // Files first: a folder's erase goes after the deletes of what was in it.
    std::vector<std::pair<std::string, std::shared_ptr<DBFolder>>> folders;
    // With a journal naming folder F and then file a inside it, the list gets the delete of a
    // before the erase of F. An entry that matches neither a file nor a folder is passed over.
    for (const auto& [tenantID, entityID] : journal->entries()) {
        auto [dao, file] = fileOf(tenantID, entityID);
        if (!file) {
            if (auto folder = dao ? dao->folder().findByID(entityID) : nullptr)
                folders.emplace_back(tenantID, folder);
            continue;
        }
        // What the analysis made of the delete (an upload of a safe-save, the delete itself) was
        // archived: that goes on instead.
        if (resumed(file))
            continue;
        QV_LOG_INFO(kLogContextVFS, "Deleting {} again: its delete on the drive was cut off before it was archived.",
                    X(file->filename()));
        file->setMarkedForDeletion(true);
        dao->save();
        auto remove = std::make_shared<VCFileDelete>(tenantID, file, file->path().value_or(""));
        remove->willAddToQueue();
        exeCommands.add(std::move(remove));
    }
    // A folder removed on the drive: without its erase it would come back, empty once the deletes
    // of its files went on.
    for (const auto& [tenantID, folder] : folders) {
        if (resumed(folder) || folder->timelineDeleted())
            continue;
        QV_LOG_INFO(kLogContextVFS, "Erasing folder {} again: its removal on the drive was cut off before it was archived.",
                    X(folder->filename()));
        folder->setMarkedForDeletion(true);
        if (auto dao = daoOf(tenantID))
            dao->save();
        auto erase = std::make_shared<VCFolderErase>(tenantID, *folder, true);
        erase->willAddToQueue();
        exeCommands.add(std::move(erase));
    }
}

// Queues uploads for documents whose download folder still bears the unsent mark. The marked
// folder names serve as document IDs and are looked up in each tenant; a document gets at most one
// upload, sent by its first suitable file.
void VFSCommandStore::resendUnsentContent(VFSCommandList& exeCommands)
{
    auto downloads = ServiceRegistry::shared().context()->downloadDirectoryURL();
    const auto marked = downloads ? UnsentContentMark::markedFolders(*downloads) : std::vector<std::string>();
    if (marked.empty())
        return;
    for (const auto& [tenantID, service] : ServiceRegistry::shared().tenants()) {
        auto manager = TenantManager::forTenant(tenantID);
        auto dao = manager ? manager->dao() : nullptr;
        if (!dao)
            continue;
        for (const auto& name : marked) {
            // A file without a document goes again anyway (`retryFilesUpload`); a conflict
            // waits for the user; bytes refused for good go again at their next save.
            auto document = dao->document().findByID(name);
            if (!document || document->hasConflict() || UnsentContentMark::refused(*downloads / name))
                continue;
            std::shared_ptr<DBFile> sender;
            // An upload of any of the document's files is enough to hold this one back, so the
            // loop goes on through all of them even after a sender is found.
            bool queued = false;
            for (const auto& file : document->files()) {
                if (!file)
                    continue;
                for (const auto& command : exeCommands)
                    if (isKind<VCFileUpload>(command) && command->entityMID() == file->objectID())
                        queued = true;
                std::error_code code;
                auto content = file->dataFileURL();
                // The file must be neither marked for deletion nor ignored, must have a path, and
                // must have its content on disk. Passing `code` makes a failed look count as no
                // file instead of throwing.
                if (!sender && !file->markedForDeletion() && !file->ignoredForUpload() &&
                    !file->shouldBeIgnoredForUpload() && !file->path().value_or("").empty() && content &&
                    std::filesystem::is_regular_file(*content, code))
                    sender = file;
            }
            if (queued || !sender)
                continue;
            QV_LOG_INFO(kLogContextVFS, "Sending {} again: its last saved bytes may not have reached the service.",
                        X(sender->filename()));
            auto upload = std::make_shared<VCFileUpload>(tenantID, sender);
            upload->willAddToQueue();
            exeCommands.add(std::move(upload));
        }
    }
}

// Takes the list only to see what is already queued; what is lacking goes to the tenant's data
// provider. Folders are asked for before files.
void VFSCommandStore::retryFailedUploadsNotAddedTo(const VFSCommandList& exeCommands)
{
    retryFoldersUpload(exeCommands);
    retryFilesUpload(exeCommands);
}

// Asks again for the creation of containers the DAO reports as having a new entity ID, unless a
// create command for them is in the list. Tenants without a DAO or a provider are passed over.
void VFSCommandStore::retryFoldersUpload(const VFSCommandList& exeCommands)
{
    for (const auto& [tenantID, service] : ServiceRegistry::shared().tenants()) {
        auto manager = TenantManager::forTenant(tenantID);
        auto dao = manager ? manager->dao() : nullptr;
        auto provider = queue_.dataProviderFor(tenantID);
        if (!dao || !provider)
            continue;
        for (const auto& container : dao->iFolder().containersWithNewEntityID()) {
            const ObjectID mid = container->objectID();
            bool queued = false;
            for (const auto& command : exeCommands)
                if ((isKind<VCCollectionCreate>(command) || isKind<VCFolderCreate>(command)) && command->entityMID() == mid)
                    queued = true;
            if (queued)
                continue;
            if (std::dynamic_pointer_cast<DBCollection>(container)) {
                provider->createCollection(container->filename(), mid);
                continue;
            }
            if (std::dynamic_pointer_cast<DBFolder>(container)) {
                if (container->ignoredForUpload())
                    continue;
                auto parent = container->parent();
                // The third argument tells whether the parent is a folder; a container without a
                // parent gives false and an empty parent ID.
                provider->createFolder(mid, container->filename(), std::dynamic_pointer_cast<DBFolder>(parent) != nullptr,
                                       parent ? parent->entityID() : std::string());
                continue;
            }
            QV_LOG_ERROR(kLogContextVFS, "{}: Unexpected container class: {}", kQVIllegalStateException, container->entityName());
        }
    }
}

// Asks again for the upload of regular files that have no document yet, leaving out those already
// queued, ignored, failed, marked for deletion or refused.
void VFSCommandStore::retryFilesUpload(const VFSCommandList& exeCommands)
{
    for (const auto& [tenantID, service] : ServiceRegistry::shared().tenants()) {
        auto manager = TenantManager::forTenant(tenantID);
        auto dao = manager ? manager->dao() : nullptr;
        auto provider = queue_.dataProviderFor(tenantID);
        if (!dao || !provider)
            continue;
        for (const auto& file : dao->file().regularWithoutDocument()) {
            // One the service refused goes again when the user writes it, not at every start.
            auto folder = file->dataDirectoryURL();
            // Without a data directory there is no refusal mark to look at, so that test does not
            // hold the file back.
            if (file->ignoredForUpload() || file->transferFailed() || file->markedForDeletion() ||
                (folder && UnsentContentMark::refused(*folder)))
                continue;
            auto data = file->dataFileURL();
            std::error_code code;
            // A look that fails counts as missing data too: the file is logged and left as it is,
            // not deleted.
            if (!data || !std::filesystem::exists(*data, code)) {
                QV_LOG_WARN(kLogContextVFS,
                            "File {} doesn't have data on disk nor it has assigned document. It should probably be deleted.",
                            X(file->filename()));
                continue;
            }
            const ObjectID mid = file->objectID();
            bool queued = false;
            for (const auto& command : exeCommands)
                if (isKind<VCFileUpload>(command) && command->entityMID() == mid)
                    queued = true;
            // A file without a path is left out here just as `resumePersistedCommands` drops its
            // archived upload.
            if (queued || file->path().value_or("").empty())
                continue;
            provider->upload(mid, false);
        }
    }
}

}  // namespace quorvia
