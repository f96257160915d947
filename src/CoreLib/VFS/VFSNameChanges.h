#pragma once

#include "CoreLib/Base/Services/VFSService.h"
#include "CoreLib/VFS/Commands/VFSCommandList.h"

#include "Platform/ObjectID.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvia {

// The files, folders and collections whose rename or move has not ended, made on the drive or
// sent by the client of its own: the reads, on the store's private context, and the timeline
// leave their name and place as the person made them, or a listing would put the service's
// older ones back until the change runs; an upload let go meanwhile carries the person's name.
// The queue keeps it to its lists on the main thread; until the queue has started, the journal
// of renames cut off by a kill counts as well. Beside it, per tenant, the names uploads carried
// over a newer one. Any thread.
class VFSNameChanges {
public:
    using Key = std::pair<std::string, ObjectID>;  // tenant, record

    // Reads the journaled renames and moves; asked once, the first time a question comes before
    // the queue has started.
    void setJournalReader(std::function<VFSCommandList()> reader);
    // What the queue's lists hold now (main thread).
    void replace(std::initializer_list<const VFSCommandList*> lists);
    void add(const VFSCommand& command);
    // The queue holds the journaled changes it is going to send: the journal counts no more.
    void queueStarted();

    // A rename the client sends of its own, counted until it ends.
    void renameSent(const std::string& tenantID, const ObjectID& node);
    void renameSentEnded(const std::string& tenantID, const ObjectID& node);
    void noteNameSentOver(const std::string& tenantID, const std::string& documentID, const NameSentOver& sent);
    // The note whose upload came after `version` and was let go before it.
    std::optional<NameSentOver> nameSentOver(const std::string& tenantID, const std::string& documentID,
                                             std::int64_t version);

    // A rename or move of the record waits or runs; with `renamesOnly`, a rename.
    bool waiting(const std::string& tenantID, const ObjectID& node, bool renamesOnly);
    // Runs `then` on the main thread once no rename of the record waits or runs: at once when
    // none does, else when the queue no longer holds one. Dropped with the index.
    void whenRenameEnds(const std::string& tenantID, const ObjectID& node, std::function<void()> then);

private:
    static void note(std::map<Key, bool>& into, const VFSCommand& command);
    // Before the queue has started, the journal is read once, outside the lock.
    void readJournalOnce();
    bool waitingLocked(const Key& key, bool renamesOnly);
    // Hands the waiters whose rename has ended to the main thread.
    void wakeEnded(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::map<Key, bool> queued_;  // whether a waiting change is a rename
    std::function<VFSCommandList()> journalReader_;
    std::optional<std::map<Key, bool>> journaled_;
    bool started_ = false;
    std::multimap<Key, std::function<void()>> waiters_;
    std::map<Key, int> sent_;  // renames the client sends of its own, by how many run
    // Notes on names sent over, by tenant and document; the oldest go first beyond a bound.
    std::map<std::pair<std::string, std::string>, NameSentOver> namesSentOver_;
    std::deque<std::pair<std::string, std::string>> notedInOrder_;
};

}  // namespace quorvia
