#pragma once

#include "CoreLib/VFS/Commands/VFSCommandList.h"

#include "Platform/ObjectID.h"

#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvia {

// The files, folders and collections whose rename or move made on the drive has not ended: the reads, on
// the store's private context, and the timeline leave their name and place as the person made
// them, or a listing would put the service's older ones back until the change runs; an upload
// let go meanwhile carries the person's name. The queue keeps it to its lists on the main
// thread; until the queue has started, the journal of renames cut off by a kill counts as well.
// Any thread.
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
};

}  // namespace quorvia
