/*
 * Works out which file a release or upload command changes and keeps counts of such commands, so
 * that a question about a file or content folder is a map look-up rather than a walk over the
 * lists. Each command becomes an entry stored under its address, and its keys are counted in maps
 * by record, by entity identifier and by content name. Removal subtracts the stored entry instead
 * of computing it anew, so the counts balance even if the record has changed meanwhile. The maps
 * change together under the mutex.
 */
#include "CoreLib/VFS/VFSContentChanges.h"

#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/VFS/Commands/VCFileUpload.h"
#include "CoreLib/VFS/Commands/VCReleaseFile.h"

namespace quorvia {

void VFSContentChanges::setFileLookup(FileLookup lookup) { lookup_ = std::move(lookup); }

std::optional<VFSContentChanges::Entry> VFSContentChanges::entryOf(const VFSCommand& command, bool raw) const
{
    const bool upload = dynamic_cast<const VCFileUpload*>(&command) != nullptr;
    // Not analysed yet, a release counts as well; later only an upload of a known record does.
    if (!(upload || (raw && dynamic_cast<const VCReleaseFile*>(&command))))
        return std::nullopt;
    // An executing upload without a record identifier is left out, so the entries counted by
    // entity identifier come from raw commands alone.
    if (!raw && !command.entityMID())
        return std::nullopt;
    Entry entry{command.tenantID(), command.entityMID(), command.entityID().value_or(std::string()), {}};
    // The content folder is the document's, or the file's own while it has none; both names
    // count, as a file may become a document or stop being one while its change waits.
    if (!entry.fileEntityID.empty())
        entry.contentNames.push_back(entry.fileEntityID);
    auto file = lookup_ ? lookup_(command) : std::dynamic_pointer_cast<DBFile>(command.node());
    if (file) {
        if (file->entityID() != entry.fileEntityID)
            entry.contentNames.push_back(file->entityID());
        if (auto document = file->document())
            entry.contentNames.push_back(document->entityID());
    }
    return entry;
}

void VFSContentChanges::count(const Entry& entry, int by)
{
    auto change = [by](auto& map, const auto& key) {
        // A key is erased at zero because the queries test only for its presence: two uploads of
        // one file take it to 2, and it goes with the second removal.
        if ((map[key] += by) <= 0)
            map.erase(key);
    };
    if (entry.file)
        change(byFile_, std::pair(entry.tenantID, *entry.file));
    else
        change(byEntityID_, std::pair(entry.tenantID, entry.fileEntityID));
    for (const auto& name : entry.contentNames)
        change(byContent_, name);
}

void VFSContentChanges::replace(std::initializer_list<const VFSCommandList*> raw,
                                std::initializer_list<const VFSCommandList*> executing)
{
    // Entries are built before the lock is taken, so the look-up callback never runs under the
    // mutex and readers wait only for the swap.
    std::vector<std::pair<const VFSCommand*, Entry>> noted;
    for (const auto* list : raw)
        for (const auto& command : *list)
            if (auto entry = command ? entryOf(*command, true) : std::nullopt)
                noted.emplace_back(command.get(), std::move(*entry));
    for (const auto* list : executing)
        for (const auto& command : *list)
            if (auto entry = command ? entryOf(*command, false) : std::nullopt)
                noted.emplace_back(command.get(), std::move(*entry));
    std::lock_guard lock(mutex_);
    entries_.clear();
    byFile_.clear();
    byEntityID_.clear();
    byContent_.clear();
    for (auto& [command, entry] : noted) {
        // Counting comes first, as the move below empties the entry.
        count(entry, 1);
        entries_.insert_or_assign(command, std::move(entry));
    }
}

void VFSContentChanges::addRaw(const VFSCommandPtr& command)
{
    auto entry = command ? entryOf(*command, true) : std::nullopt;
    if (!entry)
        return;
    std::lock_guard lock(mutex_);
    // A command noted before gives back its old counts first, so adding it again leaves its keys
    // at 1, not 2.
    if (auto known = entries_.find(command.get()); known != entries_.end()) {
        count(known->second, -1);
        entries_.erase(known);
    }
    count(*entry, 1);
    entries_.emplace(command.get(), std::move(*entry));
}

void VFSContentChanges::remove(const VFSCommand& command)
{
    std::lock_guard lock(mutex_);
    auto known = entries_.find(&command);
    if (known == entries_.end())
        return;
    // The counts are taken back before the erase, which destroys the entry they are read from.
    count(known->second, -1);
    entries_.erase(known);
}

bool VFSContentChanges::waits(const std::string& tenantID, const std::optional<ObjectID>& file,
                              const std::string& fileEntityID)
{
    std::lock_guard lock(mutex_);
    // An entry is counted under its record or, lacking one, under its entity identifier, never
    // both, so both maps are asked.
    return (file && byFile_.contains({tenantID, *file})) || byEntityID_.contains({tenantID, fileEntityID});
}

bool VFSContentChanges::waitsIn(const std::string& contentName)
{
    std::lock_guard lock(mutex_);
    return byContent_.contains(contentName);
}

}  // namespace quorvia
