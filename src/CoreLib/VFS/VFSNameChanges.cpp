#include "CoreLib/VFS/VFSNameChanges.h"

#include "CoreLib/VFS/Commands/VCFileRename.h"
#include "CoreLib/VFS/Commands/VCFolderRename.h"

namespace quorvia {

void VFSNameChanges::setJournalReader(std::function<VFSCommandList()> reader)
{
    std::lock_guard lock(mutex_);
    journalReader_ = std::move(reader);
}

void VFSNameChanges::note(std::map<Key, bool>& into, const VFSCommand& command)
{
    if (!command.changesNameOrPlace() || !command.entityMID())
        return;
    const bool rename = dynamic_cast<const VCFileRename*>(&command) || dynamic_cast<const VCFolderRename*>(&command);
    auto& renames = into[{command.tenantID(), *command.entityMID()}];
    renames = renames || rename;
}

void VFSNameChanges::replace(std::initializer_list<const VFSCommandList*> lists)
{
    std::map<Key, bool> queued;
    for (const auto* list : lists)
        for (const auto& command : *list)
            note(queued, *command);
    std::lock_guard lock(mutex_);
    queued_ = std::move(queued);
}

void VFSNameChanges::add(const VFSCommand& command)
{
    std::lock_guard lock(mutex_);
    note(queued_, command);
}

void VFSNameChanges::queueStarted()
{
    std::lock_guard lock(mutex_);
    started_ = true;
    journaled_.reset();
}

bool VFSNameChanges::waiting(const std::string& tenantID, const ObjectID& node, bool renamesOnly)
{
    std::lock_guard lock(mutex_);
    auto found = [&](const std::map<Key, bool>& changes) {
        auto entry = changes.find({tenantID, node});
        return entry != changes.end() && (entry->second || !renamesOnly);
    };
    if (found(queued_))
        return true;
    if (started_)
        return false;
    if (!journaled_) {
        journaled_.emplace();
        if (journalReader_)
            for (const auto& command : journalReader_())
                note(*journaled_, *command);
    }
    return found(*journaled_);
}

}  // namespace quorvia
