#pragma once

#include <memory>

namespace quorvia {

class DBFile;
class DBNode;
class DBTenant;

// What a change of sync status means beyond the mirror: the badges of the file-manager channel
// and the placeholder names on the drive. Made per tenant by the layer that may reach them, with
// its collaborators; whoever changes a status hands it to the records' rules, which keep only
// the state and tell it what they changed.
class StatusEffectsService {
public:
    virtual ~StatusEffectsService() = default;
    // The item's current status was just set: its badge is queued, and a file the drive shows
    // under its real name that lost its content takes its placeholder name.
    virtual void currentSyncStatusChanged(const std::shared_ptr<DBNode>& node) = 0;
    // The tenant folder's badge is queued.
    virtual void tenantStatusChanged(const std::shared_ptr<DBTenant>& tenant) = 0;
    // The file left its busy state: work held back while it was busy may go on.
    virtual void busyEnded(const std::shared_ptr<DBFile>& /*file*/) {}
};

// For a store no tenant's manager holds: the records' state changes alone.
class NoStatusEffects : public StatusEffectsService {
public:
    void currentSyncStatusChanged(const std::shared_ptr<DBNode>&) override {}
    void tenantStatusChanged(const std::shared_ptr<DBTenant>&) override {}
};

// The effects given, or none when there are none.
inline StatusEffectsService& effectsOrNone(const std::shared_ptr<StatusEffectsService>& effects)
{
    static NoStatusEffects none;
    return effects ? *effects : none;
}

}  // namespace quorvia
