/*
 * Answers whether a rename or move of a record is still under way, from three sources behind one
 * mutex: the queue's changes, the renames counted in sent_ and, until queueStarted(), the journal,
 * read on the first question. Callbacks waiting for a rename sit in waiters_. The calls that can
 * take a change away, replace(), queueStarted() and renameSentEnded(), go on to wakeEnded(), which
 * posts the callbacks whose record is free to the main queue. A separate bounded table keeps the
 * notes on names sent over.
 */
#include "CoreLib/VFS/VFSNameChanges.h"

#include "CoreLib/VFS/Commands/VCCollectionRename.h"
#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFolderRename.h"
#include "Platform/MainQueue.h"

namespace quorvia {

namespace {

// Notes wait for one timeline entry each: a few at a time.
constexpr std::size_t kNamesSentOverKept = 256;

}  // namespace

void VFSNameChanges::setJournalReader(std::function<VFSCommandList()> reader)
{
    std::lock_guard lock(mutex_);
    journalReader_ = std::move(reader);
}

void VFSNameChanges::note(std::map<Key, bool>& into, const VFSCommand& command)
{
    if (!command.changesNameOrPlace() || !command.entityMID())
        return;
    const bool rename = dynamic_cast<const VCFileRename*>(&command) || dynamic_cast<const VCFolderRename*>(&command) ||
                        dynamic_cast<const VCCollectionRename*>(&command);
    // Several changes of one record share an entry, and the flag stays true once one of them is a
    // rename: a move gives false, a rename after it true, and a further move leaves it true.
    auto& renames = into[{command.tenantID(), *command.entityMID()}];
    renames = renames || rename;
}

void VFSNameChanges::replace(std::initializer_list<const VFSCommandList*> lists)
{
    std::map<Key, bool> queued;
    for (const auto* list : lists)
        for (const auto& command : *list)
            note(queued, *command);
    std::unique_lock lock(mutex_);
    queued_ = std::move(queued);
    wakeEnded(lock);
}

void VFSNameChanges::add(const VFSCommand& command)
{
    // An addition can only make more records wait, so no waiter is woken here.
    std::lock_guard lock(mutex_);
    note(queued_, command);
}

void VFSNameChanges::queueStarted()
{
    std::unique_lock lock(mutex_);
    started_ = true;
    // From here the journal holds nobody back. Changes taken over from it have to be in queued_
    // before this call, or their waiters would run too early.
    journaled_.reset();
    wakeEnded(lock);
}

void VFSNameChanges::renameSent(const std::string& tenantID, const ObjectID& node)
{
    std::lock_guard lock(mutex_);
    ++sent_[{tenantID, node}];
}

void VFSNameChanges::renameSentEnded(const std::string& tenantID, const ObjectID& node)
{
    std::unique_lock lock(mutex_);
    auto found = sent_.find({tenantID, node});
    if (found == sent_.end())
        return;
    // Renames of one record can overlap: after two starts the first end leaves 1 and the record
    // still waits, the second reaches 0. The key has to go then, because waitingLocked() asks only
    // whether it is present.
    if (--found->second <= 0)
        sent_.erase(found);
    wakeEnded(lock);
}

void VFSNameChanges::noteNameSentOver(const std::string& tenantID, const std::string& documentID, const NameSentOver& sent)
{
    std::lock_guard lock(mutex_);
    std::pair<std::string, std::string> key{tenantID, documentID};
    // A second note for the same document replaces the first but keeps its place in the order, so
    // a key stands in notedInOrder_ once and both containers drop it together.
    if (namesSentOver_.insert_or_assign(key, sent).second)
        notedInOrder_.push_back(std::move(key));
    while (notedInOrder_.size() > kNamesSentOverKept) {
        namesSentOver_.erase(notedInOrder_.front());
        notedInOrder_.pop_front();
    }
}

std::optional<NameSentOver> VFSNameChanges::nameSentOver(const std::string& tenantID, const std::string& documentID,
                                                         std::int64_t version)
{
    std::lock_guard lock(mutex_);
    auto found = namesSentOver_.find({tenantID, documentID});
    // Both bounds are exclusive: with checkedVersion 5 and answeredVersion 8, versions 6 and 7 get
    // the note, 5 and 8 do not.
    if (found == namesSentOver_.end() || version <= found->second.checkedVersion || version >= found->second.answeredVersion)
        return std::nullopt;
    return found->second;
}

bool VFSNameChanges::waitingLocked(const Key& key, bool renamesOnly)
{
    // These are renames without exception, so they count whatever renamesOnly says.
    if (sent_.contains(key))
        return true;
    auto found = [&](const std::map<Key, bool>& changes) {
        auto entry = changes.find(key);
        return entry != changes.end() && (entry->second || !renamesOnly);
    };
    if (found(queued_))
        return true;
    if (started_)
        return false;
    return journaled_ && found(*journaled_);
}

void VFSNameChanges::readJournalOnce()
{
    std::function<VFSCommandList()> reader;
    {
        std::lock_guard lock(mutex_);
        if (started_ || journaled_ || !journalReader_)
            return;
        reader = journalReader_;
    }
    // The file is read without the lock: the reader is the journal's, not ours.
    std::map<Key, bool> journaled;
    for (const auto& command : reader())
        note(journaled, *command);
    std::lock_guard lock(mutex_);
    // Another thread may have read the journal meanwhile, and the first result stays. If the queue
    // started in between, started_ makes waitingLocked() pass over this map.
    if (!journaled_)
        journaled_ = std::move(journaled);
}

bool VFSNameChanges::waiting(const std::string& tenantID, const ObjectID& node, bool renamesOnly)
{
    readJournalOnce();
    std::lock_guard lock(mutex_);
    return waitingLocked({tenantID, node}, renamesOnly);
}

void VFSNameChanges::whenRenameEnds(const std::string& tenantID, const ObjectID& node, std::function<void()> then)
{
    readJournalOnce();
    {
        // The check and the registration share one lock. Otherwise the rename could end between
        // them, and the callback would miss its wake-up.
        std::lock_guard lock(mutex_);
        Key key{tenantID, node};
        if (waitingLocked(key, true)) {
            waiters_.emplace(std::move(key), std::move(then));
            return;
        }
    }
    mainQueue().async(std::move(then));
}

void VFSNameChanges::wakeEnded(std::unique_lock<std::mutex>& lock)
{
    std::vector<std::function<void()>> ended;
    for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
        if (waitingLocked(waiter->first, true)) {
            ++waiter;
            continue;
        }
        ended.push_back(std::move(waiter->second));
        waiter = waiters_.erase(waiter);
    }
    // The caller gets its lock back released, so it must not touch the shared members after this
    // call.
    lock.unlock();
    for (auto& then : ended)
        mainQueue().async(std::move(then));
}

}  // namespace quorvia
