/*
 * Counts the saves under way for each file, keyed by device and inode, in one process-wide map
 * behind one mutex. A save calls begin and later end; the end that brings the count to zero runs
 * the callbacks that whenClosed queued meanwhile. A Watch keeps a file's entry in place and
 * remembers how many saves had begun, so a reader can tell afterwards whether another one came.
 */
#include "CoreLib/Persistence/SavesInProgress.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <vector>

namespace quorvia {

namespace {

struct Entry {
    int saving = 0;             // saves begun and not ended
    int watches = 0;            // watches that need `begun` kept
    std::uint64_t begun = 0;    // saves begun since the entry was made
    std::vector<std::function<void()>> whenClosed;  // run when `saving` comes back to 0
};

struct Saves {
    std::mutex mutex;
    std::map<SavesInProgress::FileIdentity, Entry> files;  // guarded by `mutex`

    static Saves& shared()
    {
        static Saves saves;
        return saves;
    }
    // With `mutex` held.
    void dropIfUnused(std::map<SavesInProgress::FileIdentity, Entry>::iterator entry)
    {
        // Erasing an entry that a watch still needs would restart `begun` at 0, and quiet() could
        // no longer compare. The iterator must not be used after this call.
        if (entry->second.saving <= 0 && entry->second.watches <= 0)
            files.erase(entry);
    }
};

std::optional<SavesInProgress::FileIdentity> identityFrom(const struct stat& status)
{
    if (!S_ISREG(status.st_mode))
        return std::nullopt;
    return SavesInProgress::FileIdentity{status.st_dev, status.st_ino};
}

}  // namespace

std::optional<SavesInProgress::FileIdentity> SavesInProgress::identityOf(int descriptor)
{
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0)
        return std::nullopt;
    return identityFrom(status);
}

std::optional<SavesInProgress::FileIdentity> SavesInProgress::identityOf(const std::filesystem::path& file)
{
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0)
        return std::nullopt;
    return identityFrom(status);
}

void SavesInProgress::begin(const FileIdentity& file)
{
    auto& saves = Saves::shared();
    std::lock_guard lock(saves.mutex);
    auto& entry = saves.files[file];
    ++entry.saving;
    // Never lowered by end(), so a save that begins and ends within one watch still shows: `begun`
    // went from 3 to 4 although `saving` is back at 0.
    ++entry.begun;
}

void SavesInProgress::end(const FileIdentity& file)
{
    std::vector<std::function<void()>> closed;
    {
        auto& saves = Saves::shared();
        std::lock_guard lock(saves.mutex);
        auto found = saves.files.find(file);
        if (found == saves.files.end())
            return;
        // With two saves open, the first end leaves 1 and the callbacks stay queued; the second
        // reaches 0 and takes them out before the entry may be erased.
        if (--found->second.saving <= 0)
            closed.swap(found->second.whenClosed);
        saves.dropIfUnused(found);
    }
    // Run after the lock is released, since a callback may call into this class again and
    // std::mutex is not recursive.
    for (auto& then : closed)
        then();
}

void SavesInProgress::whenClosed(const FileIdentity& file, std::function<void()> then)
{
    {
        auto& saves = Saves::shared();
        std::lock_guard lock(saves.mutex);
        auto found = saves.files.find(file);
        // The check and the queueing share one lock, so the last end() can't slip in between and
        // leave the callback waiting.
        if (found != saves.files.end() && found->second.saving > 0) {
            found->second.whenClosed.push_back(std::move(then));
            return;
        }
    }
    then();
}

bool SavesInProgress::inProgress(const FileIdentity& file)
{
    auto& saves = Saves::shared();
    std::lock_guard lock(saves.mutex);
    auto found = saves.files.find(file);
    return found != saves.files.end() && found->second.saving > 0;
}

SavesInProgress::Watch::Watch(const FileIdentity& file) : file_(file)
{
    auto& saves = Saves::shared();
    std::lock_guard lock(saves.mutex);
    auto& entry = saves.files[file];
    ++entry.watches;
    begunBefore_ = entry.begun;
    savingAtStart_ = entry.saving > 0;
}

SavesInProgress::Watch::~Watch()
{
    auto& saves = Saves::shared();
    std::lock_guard lock(saves.mutex);
    auto found = saves.files.find(file_);
    if (found == saves.files.end())
        return;
    --found->second.watches;
    saves.dropIfUnused(found);
}

bool SavesInProgress::Watch::quiet() const
{
    auto& saves = Saves::shared();
    std::lock_guard lock(saves.mutex);
    auto found = saves.files.find(file_);
    return !savingAtStart_ && found != saves.files.end() && found->second.saving == 0 &&
           found->second.begun == begunBefore_;
}

}  // namespace quorvia
